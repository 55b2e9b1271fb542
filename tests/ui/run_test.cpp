// A run beside the window: the window keeps turning its event loop while the
// engine works, the engine's texts reach the boxes in order on the window's
// thread, the progress window, cancelling a run, and the requests to close
// the dialog while one works. A run works for as long as a test needs: the
// file layer holds it in the middle of its source (HeldRead).
#include "tests/support/ui.h"

#include "platform/testing/testing.h"
#include "res/resource.h"

#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace uitest;
using morva::test::Mode;
using morva::testing::Op;
using morva::testing::OpenCount;
using morva::testing::OpenObjects;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// The source of the runs: a thousand of the engine's 1000-byte blocks.
constexpr qint64 kSourceSize = 1000 * 1000;
// A run is held at its read of block 501, with half of the source read; once
// let go, a run cancelled meanwhile ends at its next read, with the blocks up
// to the held one written.
constexpr unsigned kHeldRead = 501;
constexpr int kHalfRead = 50;  // percent
constexpr qint64 kWrittenWhenCancelled = kHeldRead * 1000;
constexpr DWORD kOperationAborted = 995;  // ERROR_OPERATION_ABORTED

// The engine's run held in the middle of its source: its kHeldRead-th read
// waits inside the file layer, as on a slow device, until Release. It goes at
// the latest when this goes, or after 10 s, so that a failed check never
// leaves the engine waiting and the test with it.
class HeldRead {
public:
    HeldRead()
    {
        morva::testing::HoldNth(Op::ReadFile, kHeldRead);
        m_limit = std::thread([this] {
            std::unique_lock lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_done; });
            morva::testing::Release(Op::ReadFile);
        });
    }
    ~HeldRead()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        m_limit.join();
    }
    HeldRead(const HeldRead&) = delete;
    HeldRead& operator=(const HeldRead&) = delete;

    // Whether the run waits there now.
    static bool Held() { return morva::testing::WaitUntilHeld(Op::ReadFile, {}); }
    static void Release() { morva::testing::Release(Op::ReadFile); }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    std::thread m_limit;
};

enum Command { Encrypt, Decrypt };

QString Name(Command command)
{
    return command == Encrypt ? QStringLiteral("encrypt") : QStringLiteral("decrypt");
}

}  // namespace

class TestRun : public QObject {
    Q_OBJECT

    TempDir m_dir;
    QString m_source;  // kSourceSize zero bytes
    QString P(const QString& name) const { return m_dir.filePath(name); }

    static void Fill(CMorvaDlg& dlg, const QString& first, const QString& second,
                     const QString& password = QStringLiteral("abc"))
    {
        Box(dlg, IDC_FIRST_PATH)->setText(first);
        Box(dlg, IDC_SECOND_PATH)->setText(second);
        Box(dlg, IDC_PASSWORD)->setText(password);
    }

    // Whether the file holds what openssl makes of as many zero bytes under
    // the password.
    bool IsOpensslOfZeros(const QString& path, const QString& password = QStringLiteral("abc"))
    {
        const QString zeros = P(QStringLiteral("zeros"));
        const QString expected = P(QStringLiteral("zeros.expected"));
        const bool made = MakeSparse(zeros, QFileInfo(path).size()) &&
                          OpensslRc4(PasswordKey(password), zeros, expected);
        const bool same = made && SameBytes(path, expected);
        QFile::remove(zeros);
        QFile::remove(expected);
        return same;
    }

    // Compares two large files a piece at a time.
    static bool SameBytes(const QString& a, const QString& b)
    {
        QFile fa(a);
        QFile fb(b);
        if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) ||
            fa.size() != fb.size()) {
            return false;
        }
        while (!fa.atEnd()) {
            if (fa.read(kMiB) != fb.read(kMiB)) {
                return false;
            }
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_source = P(QStringLiteral("source.bin"));
        QVERIFY(MakeSparse(m_source, kSourceSize));
    }

    void cleanup()
    {
        morva::testing::ResetFaults();
        HeldRead::Release();
        for (const QString& name : QDir(m_dir.path()).entryList(QDir::Files)) {
            if (P(name) != m_source) {
                QFile::remove(P(name));
            }
        }
    }

    void windowAnswersWhileARunWorks()
    {
        const QString out = P(QStringLiteral("source.out"));
        CMorvaDlg dlg;
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        Fill(dlg, m_source, out);
        Box(dlg, IDC_ERRORS)->setText(QStringLiteral("errors before"));
        HeldRead held;

        // At every turn of the loop during the run: what the dialog lets the
        // user do, and whether the engine is held in the middle of its work,
        // with both files open and the output not yet whole.
        LoopTurns turns;
        int busyTurns = 0;
        int heldTurns = 0;
        QStringList faults;
        turns.OnTurn([&] {
            if (!RunWorks(dlg)) {
                return;
            }
            ++busyTurns;
            for (int id : {IDC_LOAD_FIRST, IDC_LOAD_SECOND, IDC_DECRYPT}) {
                if (Button(dlg, id)->isEnabled()) {
                    faults << QStringLiteral("button %1 enabled").arg(id);
                }
            }
            for (int id : {IDOK, IDCANCEL}) {
                if (!Button(dlg, id)->isEnabled()) {
                    faults << QStringLiteral("button %1 disabled").arg(id);
                }
            }
            const QCursor* cursor = QApplication::overrideCursor();
            if (!cursor || cursor->shape() != Qt::BusyCursor) {
                faults << QStringLiteral("no busy cursor");
            }
            if (!HeldRead::Held()) {
                return;
            }
            ++heldTurns;
            if (OpenCount().files != 2) {
                faults << QStringLiteral("%1 files open").arg(OpenCount().files);
            }
            if (QFileInfo(out).size() >= kSourceSize) {
                faults << QStringLiteral("the output whole");
            }
            if (heldTurns == 3) {
                HeldRead::Release();
            }
        });

        turns.Start();
        QTest::mouseClick(Button(dlg, IDC_ENCRYPT), Qt::LeftButton);
        turns.Stop();
        std::printf("a run held halfway: the event loop turned %d times, its longest gap %.1f ms\n",
                    turns.Turns(), turns.LongestGapMs());

        faults.removeDuplicates();
        QCOMPARE(faults, QStringList());
        QVERIFY2(heldTurns >= 3, qPrintable(QString::number(heldTurns)));
        QVERIFY(busyTurns >= heldTurns);
        // Afterwards everything is as it was, the clicked button has its focus
        // back, and the boxes hold what the same run always left in them.
        QVERIFY(!RunWorks(dlg));
        for (int id : {IDC_LOAD_FIRST, IDC_LOAD_SECOND, IDC_ENCRYPT, IDC_DECRYPT}) {
            QVERIFY(Button(dlg, id)->isEnabled());
        }
        QVERIFY(!QApplication::overrideCursor());
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Button(dlg, IDC_ENCRYPT)));
        QCOMPARE(Box(dlg, IDC_LOG)->text(), EncryptLog(m_source, out).toLower());
        QCOMPARE(Box(dlg, IDC_ERRORS)->text(), QStringLiteral("errors before"));
        QCOMPARE(QFileInfo(out).size(), kSourceSize);
        QVERIFY(IsOpensslOfZeros(out));
        QCOMPARE(OpenCount(), OpenObjects{});
    }

    void textsReachTheBoxesInOrderBeforeTheRunEnds()
    {
        // A read that fails and a provider release that fails: two reports
        // into the error box, then the log into the log box.
        const QString plain = P(QStringLiteral("plain.txt"));
        const QString out = P(QStringLiteral("out.txt"));
        QVERIFY(WriteBytes(plain, SamplePlaintext()));
        CMorvaDlg dlg;
        dlg.show();
        Fill(dlg, plain, out);

        QStringList seen;
        bool clickReturned = false;
        for (int id : {IDC_LOG, IDC_ERRORS}) {
            // Direct, so that a text set on another thread is seen there.
            connect(
                Box(dlg, id), &QLineEdit::textChanged, &dlg,
                [&, id](const QString& text) {
                    QStringList where;
                    if (QThread::currentThread() != dlg.thread()) {
                        where << QStringLiteral("off the window's thread");
                    }
                    if (clickReturned || !RunWorks(dlg)) {
                        where << QStringLiteral("after the run");
                    }
                    seen << QStringLiteral("%1: %2 %3")
                                .arg(id)
                                .arg(text, where.join(QLatin1Char(' ')));
                },
                Qt::DirectConnection);
        }
        morva::testing::FailNth(morva::testing::Op::ReadFile, 2, ERROR_IO_DEVICE);
        morva::testing::FailNth(morva::testing::Op::CryptReleaseContext, 1, NTE_FAIL);
        QTest::mouseClick(Button(dlg, IDC_ENCRYPT), Qt::LeftButton);
        clickReturned = true;

        const auto line = [](int id, const QString& text) {
            return QStringLiteral("%1: %2 ").arg(id).arg(text);
        };
        QCOMPARE(seen, QStringList({
                           line(IDC_ERRORS, Report(QStringLiteral("Error reading plaintext!\n"),
                                                   ERROR_IO_DEVICE)),
                           line(IDC_ERRORS, Report(QStringLiteral("Error during "
                                                                  "CryptReleaseContext!\n"),
                                                   NTE_FAIL)),
                           line(IDC_LOG, EncryptLog(plain, out).toLower()),
                       }));
        // A short run shows no progress window.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(dlg.findChildren<CProgressWindow*>().isEmpty());
        QCOMPARE(OpenCount(), OpenObjects{});
    }

    void progressWindow()
    {
        const QString out = P(QStringLiteral("source.out"));
        CMorvaDlg dlg;
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        Fill(dlg, m_source, out);
        HeldRead held;

        // The run is let go once the window shows it held halfway.
        QPointer<CProgressWindow> window;
        QList<int> values;
        qint64 shownAfterMs = -1;
        bool halfShown = false;
        QElapsedTimer clock;
        LoopTurns turns(5);
        turns.OnTurn([&] {
            if (!window) {
                window = ShownProgress(dlg);
                if (!window) {
                    return;
                }
                shownAfterMs = clock.elapsed();
                auto* bar = window->findChild<QProgressBar*>();
                values << bar->value();
                connect(bar, &QProgressBar::valueChanged, bar, [&](int value) { values << value; });
            }
            if (!halfShown && HeldRead::Held() &&
                window->findChild<QProgressBar*>()->value() == kHalfRead) {
                halfShown = true;
                HeldRead::Release();
            }
        });
        clock.start();
        turns.Start();
        QTest::mouseClick(Button(dlg, IDC_ENCRYPT), Qt::LeftButton);
        turns.Stop();
        QVERIFY2(window, "no progress window while a run was held");
        QVERIFY2(halfShown, "the progress window never showed the run halfway");

        // It showed after about half a second, owned by the dialog, without
        // blocking it.
        QVERIFY2(shownAfterMs >= 500, qPrintable(QString::number(shownAfterMs)));
        QCOMPARE(window->parentWidget(), &dlg);
        QVERIFY(window->isWindow());
        QCOMPARE(window->windowModality(), Qt::NonModal);
        QCOMPARE(window->windowTitle(), QStringLiteral("Morva"));
        QCOMPARE(window->findChild<QLabel*>(QStringLiteral("source"))->text(),
                 QStringLiteral("source.bin"));
        const QList<QPushButton*> buttons = window->findChildren<QPushButton*>();
        QCOMPARE(buttons.size(), 1);
        QCOMPARE(buttons.front()->text(), QStringLiteral("Przerwij"));
        // The figure grew through the middle of the source to its end.
        QStringList shown;
        for (int value : values) {
            shown << QString::number(value);
        }
        QVERIFY2(std::is_sorted(values.begin(), values.end()), qPrintable(shown.join(' ')));
        QVERIFY2(values.contains(kHalfRead), qPrintable(shown.join(' ')));
        QCOMPARE(values.back(), 100);
        // And it went at the end.
        QVERIFY(!window->isVisible());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!window);
        QCOMPARE(QFileInfo(out).size(), kSourceSize);
        QCOMPARE(Box(dlg, IDC_LOG)->text(), EncryptLog(m_source, out).toLower());
    }

    void cancel_data()
    {
        QTest::addColumn<int>("command");
        QTest::addColumn<QString>("report");
        QTest::addColumn<QString>("how");  // "button", "close", "escape"
        QTest::addColumn<bool>("checkOutput");
        QTest::newRow("encrypt, Przerwij")
            << int(Encrypt) << QStringLiteral("Error reading plaintext!\n")
            << QStringLiteral("button") << true;
        QTest::newRow("decrypt, Przerwij")
            << int(Decrypt) << QStringLiteral("Error reading from source file!\n")
            << QStringLiteral("button") << true;
        // Closing the progress window is its button too.
        QTest::newRow("encrypt, the progress window closed")
            << int(Encrypt) << QStringLiteral("Error reading plaintext!\n")
            << QStringLiteral("close") << false;
        QTest::newRow("decrypt, Escape in the progress window")
            << int(Decrypt) << QStringLiteral("Error reading from source file!\n")
            << QStringLiteral("escape") << false;
    }
    void cancel()
    {
        QFETCH(int, command);
        QFETCH(QString, report);
        QFETCH(QString, how);
        QFETCH(bool, checkOutput);
        const QString out = P(QStringLiteral("source.out"));
        CMorvaDlg dlg;
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        Fill(dlg, m_source, out);
        HeldRead held;

        // Once the progress window shows the run held halfway, the user stops
        // it, and the run is let go.
        QElapsedTimer clock;
        qint64 stoppedAt = -1;
        LoopTurns turns(5);
        turns.OnTurn([&] {
            CProgressWindow* window = ShownProgress(dlg);
            if (stoppedAt >= 0 || !window || !HeldRead::Held()) {
                return;
            }
            stoppedAt = clock.nsecsElapsed();
            if (how == QLatin1String("button")) {
                ClickAsUser(window->findChild<QPushButton*>());
            } else if (how == QLatin1String("close")) {
                window->close();
            } else {
                QTest::keyClick(window, Qt::Key_Escape);
            }
            HeldRead::Release();
        });
        clock.start();
        turns.Start();
        QTest::mouseClick(Button(dlg, command == Encrypt ? IDC_ENCRYPT : IDC_DECRYPT),
                          Qt::LeftButton);
        const qint64 endedAt = clock.nsecsElapsed();
        turns.Stop();
        QVERIFY2(stoppedAt >= 0, "the run ended before it could be stopped");
        std::printf("%s: stopped %.1f ms after the request\n", qPrintable(Name(Command(command))),
                    (endedAt - stoppedAt) / 1e6);

        // The engine's own read-failure report with the code of an aborted
        // operation, its log as far as it got, and nothing left open.
        QCOMPARE(Box(dlg, IDC_ERRORS)->text(), Report(report, kOperationAborted));
        QVERIFY(Box(dlg, IDC_ERRORS)->text().contains(QStringLiteral("Error number 3e3.")));
        const QString log =
            command == Encrypt ? EncryptLog(m_source, out) : DecryptLog(m_source, out);
        QCOMPARE(Box(dlg, IDC_LOG)->text(), log.toLower());
        QCOMPARE(OpenCount(), OpenObjects{});
        // The destination holds what was written: the start of the output, up
        // to the block that was being read.
        QCOMPARE(QFileInfo(out).size(), kWrittenWhenCancelled);
        if (checkOutput) {
            QVERIFY(IsOpensslOfZeros(out));
        }

        // The dialog is usable at once for the next run.
        QVERIFY(!RunWorks(dlg));
        QVERIFY(!QApplication::overrideCursor());
        const QString plain = P(QStringLiteral("plain.txt"));
        const QString next = P(QStringLiteral("next.out"));
        const QString expected = P(QStringLiteral("expected.out"));
        QVERIFY(WriteBytes(plain, SamplePlaintext()));
        QVERIFY(OpensslRc4(PasswordKey(QStringLiteral("abc")), plain, expected));
        Fill(dlg, plain, next);
        QTest::mouseClick(Button(dlg, IDC_ENCRYPT), Qt::LeftButton);
        QCOMPARE(ReadBytes(next), ReadBytes(expected));
        QCOMPARE(Box(dlg, IDC_LOG)->text(), EncryptLog(plain, next).toLower());
    }

    void closeWhileARunWorks_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<bool>("yes");
        QTest::addColumn<int>("result");  // of the dialog, after a yes
        QTest::newRow("title-bar close, kept on") << QStringLiteral("close") << false << 0;
        QTest::newRow("title-bar close, cancelled")
            << QStringLiteral("close") << true << int(QDialog::Rejected);
        QTest::newRow("Escape, kept on") << QStringLiteral("escape") << false << 0;
        QTest::newRow("Enter, cancelled")
            << QStringLiteral("enter") << true << int(QDialog::Accepted);
        QTest::newRow("Cancel, cancelled")
            << QStringLiteral("cancel") << true << int(QDialog::Rejected);
        QTest::newRow("OK, kept on") << QStringLiteral("ok") << false << 0;
    }
    void closeWhileARunWorks()
    {
        QFETCH(QString, request);
        QFETCH(bool, yes);
        QFETCH(int, result);
        const QString out = P(QStringLiteral("source.out"));
        CMorvaDlg dlg;
        HeldRead held;

        // What the user is asked, and how things stood when the dialog went.
        std::vector<Seen> asked;
        bool asking = false;
        bool runWorkedAtHide = true;
        OpenObjects openAtHide{1, 1, 1, 1};
        QString errorsAtHide;
        Watcher watcher(&dlg, [&](const Seen& seen) {
            asked.push_back(seen);
            QPointer<QWidget> widget = seen.widget;
            QTimer::singleShot(0, &dlg, [widget, yes] {
                if (auto* box = qobject_cast<QMessageBox*>(widget.data())) {
                    ClickAsUser(box->button(yes ? QMessageBox::Yes : QMessageBox::No));
                }
            });
        });
        OnHide onHide(&dlg, [&] {
            runWorkedAtHide = RunWorks(dlg);
            openAtHide = OpenCount();
            errorsAtHide = Box(dlg, IDC_ERRORS)->text();
        });

        // The request comes while the run is held; the run is let go once it
        // has been answered.
        LoopTurns turns(2);
        turns.OnTurn([&] {
            if (asking || !RunWorks(dlg) || !HeldRead::Held()) {
                return;
            }
            asking = true;
            if (request == QLatin1String("close")) {
                dlg.close();
            } else if (request == QLatin1String("escape")) {
                QTest::keyClick(&dlg, Qt::Key_Escape);
            } else if (request == QLatin1String("enter")) {
                QTest::keyClick(Box(dlg, IDC_FIRST_PATH), Qt::Key_Return);
            } else {
                ClickAsUser(Button(dlg, request == QLatin1String("ok") ? IDOK : IDCANCEL));
            }
            HeldRead::Release();
        });
        bool keptOpen = false;
        QTimer::singleShot(0, &dlg, [&] {
            QVERIFY(QTest::qWaitForWindowActive(&dlg));
            Fill(dlg, m_source, out);
            turns.Start();
            ClickAsUser(Button(dlg, IDC_ENCRYPT));
            keptOpen = dlg.isVisible();
            // A dialog kept open ends normally now that nothing works.
            if (keptOpen) {
                dlg.done(7);
            }
        });
        EndAfter(dlg, 60000);
        const int ended = dlg.exec();
        turns.Stop();

        QVERIFY(asking);
        QCOMPARE(asked.size(), std::size_t(1));
        QCOMPARE(asked.front().text,
                 QStringLiteral("Praca nad plikiem jeszcze trwa. Przerwac ja i zamknac okno?"));
        QVERIFY(asked.front().owned);
        QCOMPARE(asked.front().buttons, QMessageBox::Yes | QMessageBox::No);
        auto* box = qobject_cast<QMessageBox*>(asked.front().widget.data());
        if (box) {
            QCOMPARE(box->button(QMessageBox::Yes)->text(), QStringLiteral("Tak"));
            QCOMPARE(box->button(QMessageBox::No)->text(), QStringLiteral("Nie"));
        }
        // The dialog never went while the engine worked.
        QVERIFY(!runWorkedAtHide);
        QCOMPARE(openAtHide, OpenObjects{});
        if (yes) {
            QCOMPARE(ended, result);
            QVERIFY(!keptOpen);
            QCOMPARE(errorsAtHide,
                     Report(QStringLiteral("Error reading plaintext!\n"), kOperationAborted));
            QCOMPARE(QFileInfo(out).size(), kWrittenWhenCancelled);
        } else {
            QCOMPARE(ended, 7);
            QVERIFY(keptOpen);
            QCOMPARE(errorsAtHide, QString());
            QCOMPARE(QFileInfo(out).size(), kSourceSize);
        }
        QCOMPARE(Box(dlg, IDC_LOG)->text(), EncryptLog(m_source, out).toLower());
    }

    void nestedCommandWaitsForTheRunBeforeItsOwn()
    {
        // The outer command's warning waits; the user starts a long run and
        // closes the warning while it is held. The outer command goes on only
        // once that run has ended.
        const QString empty = P(QStringLiteral("empty.txt"));
        const QString outerOut = P(QStringLiteral("outer.out"));
        const QString innerOut = P(QStringLiteral("inner.out"));
        QVERIFY(WriteBytes(empty, QByteArray()));

        CMorvaDlg dlg;
        HeldRead held;
        QPointer<QWidget> warning;
        int warnings = 0;
        Watcher watcher(&dlg, [&](const Seen& seen) {
            ++warnings;
            warning = seen.widget;
            QTimer::singleShot(0, &dlg, [&] {
                Fill(dlg, m_source, innerOut);
                ClickAsUser(Button(dlg, IDC_ENCRYPT));
            });
        });
        // While the inner run is held: the warning is closed, and a few turns
        // later the run is let go.
        int innerTurns = 0;
        int turnsAfterWarning = 0;
        bool outerRanEarly = false;
        LoopTurns turns(2);
        turns.OnTurn([&] {
            if (!RunWorks(dlg) || !HeldRead::Held()) {
                return;
            }
            ++innerTurns;
            outerRanEarly = outerRanEarly || QFile::exists(outerOut);
            if (warning && warning->isVisible()) {
                ClickAsUser(qobject_cast<QMessageBox*>(warning.data())->button(QMessageBox::Ok));
            } else if (++turnsAfterWarning == 3) {
                HeldRead::Release();
            }
        });
        QTimer::singleShot(0, &dlg, [&] {
            Fill(dlg, empty, outerOut);
            turns.Start();
            ClickAsUser(Button(dlg, IDC_ENCRYPT));
            dlg.accept();
        });
        EndAfter(dlg, 60000);
        QCOMPARE(dlg.exec(), int(QDialog::Accepted));
        turns.Stop();

        QCOMPARE(warnings, 1);
        QVERIFY(innerTurns > 0);
        QVERIFY(turnsAfterWarning >= 3);
        QVERIFY(!warning || !warning->isVisible());
        QVERIFY(!outerRanEarly);
        QCOMPARE(QFileInfo(innerOut).size(), kSourceSize);
        // The outer command went on with its own paths, last.
        QVERIFY(QFile::exists(outerOut));
        QCOMPARE(QFileInfo(outerOut).size(), 0);
        QCOMPARE(Box(dlg, IDC_LOG)->text(), EncryptLog(empty, outerOut).toLower());
    }

    void aCommandThatGoesOnOnceTheDialogHasClosedStartsNoRun()
    {
        // The outer command's warning waits, a nested run works, and the user
        // closes the dialog, cancelling that run. Once the warning is closed
        // too, the outer command goes on, but a closed dialog starts nothing.
        const QString empty = P(QStringLiteral("empty.txt"));
        const QString outerOut = P(QStringLiteral("outer.out"));
        const QString innerOut = P(QStringLiteral("inner.out"));
        QVERIFY(WriteBytes(empty, QByteArray()));

        CMorvaDlg dlg;
        HeldRead held;
        bool hiddenAfterInnerRun = false;
        Watcher watcher(&dlg, [&](const Seen& seen) {
            QPointer<QWidget> widget = seen.widget;
            if (seen.text == kFirstEmpty) {
                QTimer::singleShot(0, &dlg, [&, widget] {
                    Fill(dlg, m_source, innerOut);
                    ClickAsUser(Button(dlg, IDC_ENCRYPT));
                    hiddenAfterInnerRun = !dlg.isVisible();
                    if (auto* box = qobject_cast<QMessageBox*>(widget.data())) {
                        ClickAsUser(box->button(QMessageBox::Ok));
                    }
                });
            } else if (auto* box = qobject_cast<QMessageBox*>(widget.data())) {
                QTimer::singleShot(0, box, [box] { ClickAsUser(box->button(QMessageBox::Yes)); });
            }
        });
        // The dialog is closed while the inner run is held, which is let go
        // once the question is answered.
        bool closed = false;
        LoopTurns turns(2);
        turns.OnTurn([&] {
            if (!closed && RunWorks(dlg) && HeldRead::Held()) {
                closed = true;
                dlg.close();
                HeldRead::Release();
            }
        });
        QTimer::singleShot(0, &dlg, [&] {
            Fill(dlg, empty, outerOut);
            turns.Start();
            ClickAsUser(Button(dlg, IDC_ENCRYPT));
        });
        EndAfter(dlg, 60000);
        QCOMPARE(dlg.exec(), int(QDialog::Rejected));
        turns.Stop();

        QVERIFY(closed);
        QVERIFY(hiddenAfterInnerRun);
        QCOMPARE(QFileInfo(innerOut).size(), kWrittenWhenCancelled);
        QCOMPARE(Box(dlg, IDC_ERRORS)->text(),
                 Report(QStringLiteral("Error reading plaintext!\n"), kOperationAborted));
        QVERIFY(!QFile::exists(outerOut));
        QCOMPARE(Box(dlg, IDC_LOG)->text(), EncryptLog(m_source, innerOut).toLower());
    }
};

MORVA_UI_TEST_MAIN(TestRun)
#include "run_test.moc"
