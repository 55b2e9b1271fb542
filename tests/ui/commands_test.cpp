// The encrypt and decrypt commands, the boxes after runs, the file choosing
// and one run end to end, all through the dialog's widgets.
#include "tests/support/ui.h"

#include "res/resource.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/types.h>

using uitest::Box;
using uitest::Button;
using uitest::EncryptLog;
using uitest::kFirstEmpty;
using uitest::kMissingDecrypt;
using uitest::kMissingEncrypt;
using uitest::kSecondNotEmpty;
using uitest::PasswordKey;
using uitest::ReadBytes;
using uitest::Report;
using uitest::Seen;
using uitest::SourceNotOpenLog;
using uitest::TempDir;
using uitest::Watcher;
using uitest::WriteBytes;

using morva::test::Routine;
using morva::test::SourceOpenFailure;

namespace {

// Test data carries the command as a plain int, because the enum is not registered with Qt's
// meta-type system; the tests turn it back with Command(command).
enum Command { Encrypt, Decrypt };

}  // namespace

// Each test builds its own dialog, so no widget state passes from one test to the next. The m_dir
// folder is shared by the whole class, but the only names taken from it are ones that must never
// come to exist; tests that write files make a local TempDir.
class TestCommands : public QObject {
    Q_OBJECT

    TempDir m_dir;
    QString P(const QString& name) const { return m_dir.filePath(name); }

    // The press and release go straight to the button, and the call returns only once the command
    // has ended, warnings included. A watcher that answers boxes must therefore be in place before
    // Click. A window blocked by another would still take this click, which is why the
    // nested-command test uses ClickAsUser.
    void Click(CMorvaDlg& dlg, Command command)
    {
        QTest::mouseClick(Button(dlg, command == Encrypt ? IDC_ENCRYPT : IDC_DECRYPT),
                          Qt::LeftButton);
    }

private slots:
    // Three ways of leaving a path out, each under both commands, give six rows. The expected text
    // depends on the command alone, not on which box is empty.
    void missingInput_data()
    {
        QTest::addColumn<int>("command");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("text");
        const struct {
            const char* name;
            bool first;
            bool second;
        } cases[] = {{"both boxes empty", false, false},
                     {"only the first path", true, false},
                     {"only the second path", false, true}};
        for (const auto& c : cases) {
            // No file of these names is written, so if one exists after the command, the command
            // must have created it.
            const QString first = c.first ? QStringLiteral("never-first.txt") : QString();
            const QString second = c.second ? QStringLiteral("never-second.txt") : QString();
            QTest::newRow(qPrintable(QStringLiteral("encrypt, %1").arg(QLatin1String(c.name))))
                << int(Encrypt) << first << second << kMissingEncrypt;
            QTest::newRow(qPrintable(QStringLiteral("decrypt, %1").arg(QLatin1String(c.name))))
                << int(Decrypt) << first << second << kMissingDecrypt;
        }
    }
    void missingInput()
    {
        QFETCH(int, command);
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, text);
        CMorvaDlg dlg;
        dlg.show();
        // An empty name goes into the box as it is; passed through P it would become a path built
        // on the folder, and the input check would no longer see an empty box.
        Box(dlg, IDC_FIRST_PATH)->setText(first.isEmpty() ? first : P(first));
        Box(dlg, IDC_SECOND_PATH)->setText(second.isEmpty() ? second : P(second));
        // Marker texts rather than empty boxes, so that a command that clears a box is caught as
        // well as one that writes to it.
        Box(dlg, IDC_LOG)->setText(QStringLiteral("log before"));
        Box(dlg, IDC_ERRORS)->setText(QStringLiteral("errors before"));

        Watcher watcher(&dlg, &Watcher::AcceptBoxes);
        Click(dlg, Command(command));

        // This also guards front() below: QCOMPARE leaves the test when the count is not 1, so an
        // empty list is not read.
        QCOMPARE(watcher.Events().size(), std::size_t(1));
        const Seen& seen = watcher.Events().front();
        QCOMPARE(seen.text, text);
        // This box bears the application's name, is owned by the dialog and is modal. The warnings
        // about the files differ in all three points, as warnings() checks.
        QCOMPARE(seen.title, QCoreApplication::applicationName());
        QVERIFY(seen.owned);
        QVERIFY(seen.modality != Qt::NonModal);
        // Nothing was measured, run or created.
        QCOMPARE(Box(dlg, IDC_LOG)->text(), QStringLiteral("log before"));
        QCOMPARE(Box(dlg, IDC_ERRORS)->text(), QStringLiteral("errors before"));
        QVERIFY(!QFile::exists(P(QStringLiteral("never-first.txt"))));
        QVERIFY(!QFile::exists(P(QStringLiteral("never-second.txt"))));
    }

    // Both path boxes of a new dialog are empty, so Encrypt stops at the input check. The box is
    // examined inside the watcher's callback, since its buttons, icon and modal state have to be
    // read from the live widget.
    void missingInputBoxHasOnlyOk()
    {
        CMorvaDlg dlg;
        dlg.show();
        // A failed QVERIFY or QCOMPARE in the lambda returns from the lambda only. The flag is set
        // after the last check, so it stays false if the box never came or if a check before it
        // failed.
        bool checked = false;
        Watcher watcher(&dlg, [&](const Seen& seen) {
            // Answered first, so a failed check below cannot leave it waiting.
            Watcher::AcceptBoxes(seen);
            auto* box = qobject_cast<QMessageBox*>(seen.widget.data());
            QVERIFY(box);
            QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
            QCOMPARE(box->icon(), QMessageBox::NoIcon);
            // The dialog cannot be used while its own box waits.
            QVERIFY(QApplication::activeModalWidget() == box);
            checked = true;
        });
        Click(dlg, Encrypt);
        QVERIFY(checked);
    }

    // Nine pairs of file states under two commands make 18 rows. The words name what warnings()
    // creates at each path, and the expected list is in the order of showing, so {"empty",
    // "content"} must give the first-file warning and then the second-file one.
    void warnings_data()
    {
        QTest::addColumn<int>("command");
        QTest::addColumn<QString>("first");   // "missing", "empty", "content", "readonly", "folder"
        QTest::addColumn<QString>("second");  // "missing", "empty", "content", "readonly"
        QTest::addColumn<QStringList>("expected");
        const struct {
            const char* name;
            const char* first;
            const char* second;
            QStringList expected;
        } cases[] = {
            {"first missing", "missing", "missing", {kFirstEmpty}},
            {"first empty", "empty", "missing", {kFirstEmpty}},
            {"first a folder", "folder", "missing", {kFirstEmpty}},
            {"nothing to warn of", "content", "missing", {}},
            {"second empty", "content", "empty", {}},
            {"second with content", "content", "content", {kSecondNotEmpty}},
            {"both warnings, first-file warning first",
             "empty",
             "content",
             {kFirstEmpty, kSecondNotEmpty}},
            // Measured with read access only: a read-only file is not empty.
            {"first read-only with content", "readonly", "missing", {}},
            {"second read-only with content", "content", "readonly", {kSecondNotEmpty}},
        };
        for (const auto& c : cases) {
            for (int command : {int(Encrypt), int(Decrypt)}) {
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(
                    command == Encrypt ? QStringLiteral("encrypt") : QStringLiteral("decrypt"),
                    QLatin1String(c.name))))
                    << command << QString::fromLatin1(c.first) << QString::fromLatin1(c.second)
                    << c.expected;
            }
        }
    }
    // Prepares the two files, runs the command while the watcher accepts each box, and then
    // compares the collected texts as one list. A missing, extra or swapped warning fails that
    // single comparison.
    void warnings()
    {
        QFETCH(int, command);
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QStringList, expected);
        TempDir dir;
        // Returns the path whatever the kind. For "missing" no branch matches, so the dialog gets
        // a path with nothing behind it.
        const auto make = [&](const QString& kind, const QString& name) {
            const QString path = dir.filePath(name);
            if (kind == QLatin1String("empty")) {
                WriteBytes(path, QByteArray());
            } else if (kind == QLatin1String("content") || kind == QLatin1String("readonly")) {
                WriteBytes(path, QByteArrayLiteral("some text"));
                if (kind == QLatin1String("readonly")) {
                    QFile::setPermissions(path, QFileDevice::ReadOwner);
                }
            } else if (kind == QLatin1String("folder")) {
                QDir(dir.path()).mkdir(name);
            }
            return path;
        };
        const QString firstPath = make(first, QStringLiteral("first.txt"));
        const QString secondPath = make(second, QStringLiteral("second.txt"));

        CMorvaDlg dlg;
        dlg.show();
        Box(dlg, IDC_FIRST_PATH)->setText(firstPath);
        Box(dlg, IDC_SECOND_PATH)->setText(secondPath);
        Box(dlg, IDC_PASSWORD)->setText(QStringLiteral("pw"));
        // Text put here beforehand shows that the run replaces the log: if it only added to it,
        // the startsWith check at the end would fail.
        Box(dlg, IDC_LOG)->setText(QStringLiteral("log before"));

        Watcher watcher(&dlg, &Watcher::AcceptBoxes);
        Click(dlg, Command(command));

        QStringList texts;
        for (const Seen& seen : watcher.Events()) {
            texts << seen.text;
            // The title is this fixed word, not the application name used by the missing-input
            // box.
            QCOMPARE(seen.title, QStringLiteral("dane"));
            QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
            QVERIFY(!seen.owned);
            // The box may have been deleted by now, which leaves the guarded pointer null, so its
            // parent can be checked only if it is still there. The values copied when it was seen,
            // such as title and modality, stay readable either way.
            QVERIFY(!seen.widget || seen.widget->parentWidget() == nullptr);
            // Being non-modal and without an owner, a warning leaves the dialog usable while it
            // waits. The nested-command test depends on this.
            QCOMPARE(seen.modality, Qt::NonModal);
            // One at a time: the second shows after the first has closed.
            QCOMPARE(seen.otherBoxesVisible, 0);
        }
        QCOMPARE(texts, expected);
        // The run went on after the warnings: the log box holds its log,
        // which starts at the source open.
        const bool opens = first != QLatin1String("missing") && first != QLatin1String("folder");
        // An empty source still opens, so only "missing" and "folder" lead to the not-open log.
        // For the other kinds the opening lines depend on the command, because each has its own
        // routine.
        const QString opening =
            !opens ? SourceNotOpenLog(firstPath)
                   : uitest::SourceOpenLog(
                         command == Encrypt ? Routine::Encipher : Routine::Decipher, firstPath);
        const QString log = Box(dlg, IDC_LOG)->text();
        // The box shows the log in lower case, paths included, so the expected text is lowered
        // too. Only the beginning is compared, because what follows depends on how the rest of the
        // run goes in each row. On failure the whole log is printed.
        QVERIFY2(log.startsWith(opening.toLower()), qPrintable(log));
    }

    // An outer encryption of an empty file stops at its warning. While that waits, a second
    // encryption with other paths runs to its end, and only then is the warning closed and the
    // outer one continues. This pins down that a command reads its path boxes before it warns, and
    // that two commands can overlap without mixing their paths.
    void nestedCommandWhileAWarningWaits()
    {
        TempDir dir;
        const QString empty = dir.filePath(QStringLiteral("empty.txt"));
        const QString plain = dir.filePath(QStringLiteral("plain.txt"));
        const QString outerOut = dir.filePath(QStringLiteral("outer.out"));
        const QString innerOut = dir.filePath(QStringLiteral("inner.out"));
        const QString expected = dir.filePath(QStringLiteral("expected.out"));
        QVERIFY(WriteBytes(empty, QByteArray()));
        QVERIFY(WriteBytes(plain, uitest::SamplePlaintext()));
        // The expected bytes come from OpenSSL's RC4, not from the program under test, so an error
        // in the program's cipher cannot also hide in the expectation.
        QVERIFY(uitest::OpensslRc4(PasswordKey(QStringLiteral("abc")), plain, expected));

        CMorvaDlg dlg;
        bool innerRanFirst = false;
        bool closedByClick = false;
        bool watchdog = false;
        int warnings = 0;
        Watcher watcher(&dlg, [&](const Seen& seen) {
            if (seen.text != kFirstEmpty) {
                Watcher::AcceptBoxes(seen);
                return;
            }
            // Must end at 1: the nested run has a source with content and a destination that does
            // not exist yet, so it has nothing to warn of.
            ++warnings;
            // The box can be deleted before the timer fires or during the click on OK. The guarded
            // pointer then turns null, where a plain one would dangle.
            QPointer<QWidget> box = seen.widget;
            // Put off until the event loop runs again, so the watcher's callback has returned and
            // the warning is really waiting. The box is captured by value because this local is
            // gone by then; the other captures are references to locals of the test, which outlive
            // dlg.exec().
            QTimer::singleShot(0, &dlg, [&, box] {
                // The outer command has read its boxes; new ones go to the
                // nested command, started by a click the window system
                // delivers only to a window that is not blocked.
                Box(dlg, IDC_FIRST_PATH)->setText(plain);
                Box(dlg, IDC_SECOND_PATH)->setText(innerOut);
                uitest::ClickAsUser(Button(dlg, IDC_ENCRYPT));
                // The inner file being there while the outer one is not shows that the nested
                // command finished while the outer one still stood at its warning.
                innerRanFirst = QFile::exists(innerOut) && !QFile::exists(outerOut);
                if (box) {
                    // The warning itself must take the user's click too.
                    uitest::ClickAsUser(
                        qobject_cast<QMessageBox*>(box.data())->button(QMessageBox::Ok));
                    // A box deleted by its own closing counts as closed, just as a hidden one
                    // does.
                    closedByClick = !box || !box->isVisible();
                }
            });
        });
        // Fires once dlg.exec() runs its loop. The outer command takes place entirely within
        // ClickAsUser, with the nested one inside it, so accept() is reached only after both have
        // ended.
        QTimer::singleShot(0, &dlg, [&] {
            Box(dlg, IDC_FIRST_PATH)->setText(empty);
            Box(dlg, IDC_SECOND_PATH)->setText(outerOut);
            Box(dlg, IDC_PASSWORD)->setText(QStringLiteral("abc"));
            uitest::ClickAsUser(Button(dlg, IDC_ENCRYPT));
            dlg.accept();
        });
        QTimer::singleShot(5000, &dlg, [&] {
            // A warning that a blocked click could not close would hold the
            // run forever: close everything, so the test fails instead.
            watchdog = true;
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* box = qobject_cast<QMessageBox*>(w)) {
                    box->done(0);
                }
            }
            // The flag is needed besides this result. Once the boxes are closed the outer command
            // can return and reach dlg.accept(), which replaces -1 with Accepted before exec()
            // returns.
            dlg.done(-1);
        });
        QCOMPARE(dlg.exec(), int(QDialog::Accepted));

        QVERIFY(!watchdog);
        QCOMPARE(warnings, 1);
        QVERIFY(innerRanFirst);
        QVERIFY(closedByClick);
        // The nested run used the paths set during the warning and the password already in its
        // box, so its output must match OpenSSL's for the same key and text.
        QCOMPARE(ReadBytes(innerOut), ReadBytes(expected));
        // The outer command went on with its own paths once the warning closed.
        QVERIFY(QFile::exists(outerOut));
        // RC4 output is as long as its input, so an empty source gives a file of 0 bytes.
        QCOMPARE(QFileInfo(outerOut).size(), 0);
        // The outer run ended last, so its log has replaced that of the nested run.
        QCOMPARE(Box(dlg, IDC_LOG)->text(), EncryptLog(empty, outerOut).toLower());
    }

    // Relative names are used so that the blanks stand at the very start and end of the text in
    // the boxes. In an absolute path the leading blanks would sit in the middle, where trimming
    // the text would not touch them.
    void blanksPassUntrimmed()
    {
        TempDir dir;
        // The current folder belongs to the whole process, so the old one is kept here and set
        // again in the last step.
        const QString here = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        const QString password = QStringLiteral(" p w ");
        QVERIFY(WriteBytes(QStringLiteral("  plain  "), uitest::SamplePlaintext(1500)));
        QVERIFY(uitest::OpensslRc4(PasswordKey(password), QStringLiteral("  plain  "),
                                   QStringLiteral("expected")));

        CMorvaDlg dlg;
        dlg.show();
        Watcher watcher(&dlg, &Watcher::AcceptBoxes);

        // A box of blanks passes the input check and reaches the run as it is.
        Box(dlg, IDC_FIRST_PATH)->setText(QStringLiteral("   "));
        Box(dlg, IDC_SECOND_PATH)->setText(QStringLiteral(" out "));
        Click(dlg, Encrypt);
        // The one box is the warning about the first file, not the missing-input box: three blanks
        // count as a path, and no file bears that name.
        QCOMPARE(watcher.Events().size(), std::size_t(1));
        QCOMPARE(watcher.Events().front().text, kFirstEmpty);
        QCOMPARE(Box(dlg, IDC_LOG)->text(), SourceNotOpenLog(QStringLiteral("   ")).toLower());

        // Blanks around names and in the password are kept too.
        watcher.Clear();
        Box(dlg, IDC_FIRST_PATH)->setText(QStringLiteral("  plain  "));
        Box(dlg, IDC_PASSWORD)->setText(password);
        Click(dlg, Encrypt);
        // No warning is due now: the source has 1500 bytes, and the destination holds nothing yet.
        // The count starts from zero because of the Clear above.
        QCOMPARE(watcher.Events().size(), std::size_t(0));
        QCOMPARE(ReadBytes(QStringLiteral(" out ")), ReadBytes(QStringLiteral("expected")));
        // A file of this name would mean that the blanks around the second path had been trimmed.
        QVERIFY(!QFile::exists(QStringLiteral("out")));
        QVERIFY(QDir::setCurrent(here));
    }

    // The four commands share one dialog, and each step checks what it changed against what the
    // previous step left in the boxes. Their order matters, so a new step in the middle shifts
    // what the later ones may expect.
    void boxesAfterRuns()
    {
        TempDir dir;
        // Capitals in the names show what the log box lowers and the error
        // box keeps.
        const QString plain = dir.filePath(QStringLiteral("Plain.TXT"));
        const QString missing = dir.filePath(QStringLiteral("Missing.TXT"));
        const QString out = dir.filePath(QStringLiteral("Out.BIN"));
        QVERIFY(WriteBytes(plain, uitest::SamplePlaintext(10)));

        CMorvaDlg dlg;
        dlg.show();
        Watcher watcher(&dlg, &Watcher::AcceptBoxes);
        Box(dlg, IDC_PASSWORD)->setText(QStringLiteral("abc"));

        // A failed encryption: its one log line lowered, its report as made.
        Box(dlg, IDC_FIRST_PATH)->setText(missing);
        Box(dlg, IDC_SECOND_PATH)->setText(out);
        Click(dlg, Encrypt);
        const QString report =
            Report(uitest::Q(SourceOpenFailure(Routine::Encipher)), ERROR_FILE_NOT_FOUND);
        // The name "Missing.TXT" appears here in small letters, since the log box lowers
        // everything, while the error box below must equal the report exactly.
        QCOMPARE(Box(dlg, IDC_LOG)->text(), SourceNotOpenLog(missing).toLower());
        QCOMPARE(Box(dlg, IDC_ERRORS)->text(), report);

        // A run that succeeds replaces the log and leaves the report standing.
        Box(dlg, IDC_FIRST_PATH)->setText(plain);
        Click(dlg, Encrypt);
        QCOMPARE(Box(dlg, IDC_LOG)->text(), EncryptLog(plain, out).toLower());
        QCOMPARE(Box(dlg, IDC_ERRORS)->text(), report);

        // A command stopped by the input check changes neither box.
        Box(dlg, IDC_SECOND_PATH)->clear();
        // The second path is empty, so Decrypt ends at the missing-input box, which the watcher
        // accepts. Nothing runs, and the texts of the earlier runs have to survive.
        Click(dlg, Decrypt);
        QCOMPARE(Box(dlg, IDC_LOG)->text(), EncryptLog(plain, out).toLower());
        QCOMPARE(Box(dlg, IDC_ERRORS)->text(), report);

        // A later report replaces the earlier one.
        Box(dlg, IDC_SECOND_PATH)->setText(plain);
        // One file now serves as source and destination, and opening the destination is refused
        // with a sharing violation. The file has 10 bytes, so the warning about a second file with
        // content also comes up, and the watcher accepts it.
        Click(dlg, Encrypt);
        QCOMPARE(
            Box(dlg, IDC_ERRORS)->text(),
            Report(QStringLiteral("Error opening destination file!\n"), ERROR_SHARING_VIOLATION));
    }

    // What has no size to report, a missing file, a folder or a FIFO, must give 0, the same as an
    // empty file. The command can thus warn about all of them with one check.
    void measureFileSize_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("size");
        QTest::newRow("missing") << "missing" << qint64(0);
        QTest::newRow("empty") << "empty" << qint64(0);
        QTest::newRow("five bytes") << "five" << qint64(5);
        QTest::newRow("read-only with content") << "readonly" << qint64(5);
        QTest::newRow("a folder") << "folder" << qint64(0);
        QTest::newRow("a FIFO, without waiting for a writer") << "fifo" << qint64(0);
        // This is 2147483649, which a signed 32-bit number would hold as -2147483647.
        QTest::newRow("2 GiB and a byte, not negative") << "sparse" << (qint64(1) << 31) + 1;
        // This is 4294967296, whose low 32 bits are all zero, so a size cut to 32 bits would look
        // like an empty file.
        QTest::newRow("4 GiB, not 0") << "sparse" << (qint64(1) << 32);
    }
    void measureFileSize()
    {
        QFETCH(QString, kind);
        QFETCH(qint64, size);
        TempDir dir;
        const QString path = dir.filePath(QStringLiteral("probe"));
        if (kind == QLatin1String("empty")) {
            QVERIFY(WriteBytes(path, QByteArray()));
        } else if (kind == QLatin1String("five") || kind == QLatin1String("readonly")) {
            QVERIFY(WriteBytes(path, QByteArrayLiteral("12345")));
            if (kind == QLatin1String("readonly")) {
                QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner));
            }
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("probe")));
        } else if (kind == QLatin1String("fifo")) {
            // Opening a FIFO for reading normally blocks until some process opens it for writing,
            // and nobody does so here. The probe has to return without that.
            QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (kind == QLatin1String("sparse")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Growing the file this way writes no data, so on a file system that supports holes
            // the 4 GiB row takes hardly any disk space or time.
            QVERIFY(file.resize(size));
        }
        // Kept in a named variable so that the pointer from c_str() stays valid during the call.
        const WString wide = ToWString(path);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(MeasureFileSize(wide.c_str()), std::int64_t(size));
        QVERIFY(clock.elapsed() < 2000);
        // The probe changes nothing.
        if (kind == QLatin1String("five") || kind == QLatin1String("readonly")) {
            QCOMPARE(ReadBytes(path), QByteArrayLiteral("12345"));
        }
        // Whatever was there must still be there, and a missing path must not have been created by
        // the probe.
        QCOMPARE(QFileInfo::exists(path), kind != QLatin1String("missing"));
    }

    // Each button opens a file dialog that the watcher answers with the current value of answer,
    // so that value has to be set before each click. The four steps share one dialog and build on
    // each other's box contents.
    void fileChoosing()
    {
        TempDir dir;
        QVERIFY(WriteBytes(dir.filePath(QStringLiteral("chosen.txt")), QByteArrayLiteral("x")));
        CMorvaDlg dlg;
        dlg.show();
        Box(dlg, IDC_FIRST_PATH)->setText(QStringLiteral("first before"));
        Box(dlg, IDC_SECOND_PATH)->setText(QStringLiteral("second before"));

        // The name to type into the next file dialog, or empty to cancel it.
        QString answer;
        int dialogs = 0;
        Watcher watcher(&dlg, [&](const Seen& seen) {
            auto* fileDialog = qobject_cast<QFileDialog*>(seen.widget.data());
            if (!fileDialog) {
                Watcher::AcceptBoxes(seen);
                return;
            }
            ++dialogs;
            // Answered first, so a failed check below cannot leave it waiting.
            QPointer<QFileDialog> target = fileDialog;
            // The name is copied now and handed to the timer by value, so the delayed step does
            // not depend on what answer holds later.
            const QString name = answer;
            // The keys are sent from a timer, when the file dialog runs its own loop, and not
            // while it is still being shown. If the dialog has gone by then, there is nothing to
            // answer.
            QTimer::singleShot(0, &dlg, [target, name, &dir] {
                if (!target) {
                    return;
                }
                if (name.isEmpty()) {
                    target->reject();
                    return;
                }
                // The bare name typed below is resolved against this folder, so the result lies in
                // the test's own directory.
                target->setDirectory(dir.path());
                // This is the object name of the input line in Qt's own widget-based file dialog.
                // A native dialog of the desktop has no such child, so the test relies on Qt's
                // being used.
                auto* edit = target->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                edit->setFocus();
                QTest::keyClicks(edit, name);
                QTest::keyClick(edit, Qt::Key_Return);
            });
            QCOMPARE(fileDialog->nameFilters(), QStringList{QStringLiteral("Txt files (*.txt)")});
            QCOMPARE(fileDialog->defaultSuffix(), QStringLiteral("txt"));
            QCOMPARE(fileDialog->acceptMode(), QFileDialog::AcceptOpen);
            QVERIFY(seen.owned);
            QVERIFY(QApplication::activeModalWidget() == fileDialog);
            auto* nameEdit = fileDialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(nameEdit);
            // The dialog opens without a suggested name, even though the path box already holds
            // text such as "first before".
            QVERIFY(nameEdit->text().isEmpty());
        });

        // A chosen file fills only its own box.
        answer = QStringLiteral("chosen.txt");
        QTest::mouseClick(Button(dlg, IDC_LOAD_FIRST), Qt::LeftButton);
        QCOMPARE(Box(dlg, IDC_FIRST_PATH)->text(), dir.filePath(QStringLiteral("chosen.txt")));
        QCOMPARE(Box(dlg, IDC_SECOND_PATH)->text(), QStringLiteral("second before"));

        // The second button takes a name that does not exist yet, with the
        // default suffix added.
        answer = QStringLiteral("new-output");
        // Typed without an extension, "new-output" comes back as "new-output.txt". That a name
        // with no file behind it is taken at all shows that the dialog does not insist on an
        // existing file.
        QTest::mouseClick(Button(dlg, IDC_LOAD_SECOND), Qt::LeftButton);
        QCOMPARE(Box(dlg, IDC_SECOND_PATH)->text(), dir.filePath(QStringLiteral("new-output.txt")));
        QCOMPARE(Box(dlg, IDC_FIRST_PATH)->text(), dir.filePath(QStringLiteral("chosen.txt")));
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("new-output.txt"))));

        // A cancelled dialog empties its box.
        answer.clear();
        // Cancelling does not keep the earlier path: the box held the path of chosen.txt and must
        // now be empty, while the other box stays as it was.
        QTest::mouseClick(Button(dlg, IDC_LOAD_FIRST), Qt::LeftButton);
        QCOMPARE(Box(dlg, IDC_FIRST_PATH)->text(), QString());
        QCOMPARE(Box(dlg, IDC_SECOND_PATH)->text(), dir.filePath(QStringLiteral("new-output.txt")));
        QTest::mouseClick(Button(dlg, IDC_LOAD_SECOND), Qt::LeftButton);
        QCOMPARE(Box(dlg, IDC_SECOND_PATH)->text(), QString());
        // Four clicks, four dialogs: none was skipped and none opened twice.
        QCOMPARE(dialogs, 4);
    }

    // Drives a whole round trip by keyboard and mouse. The ciphertext is compared with OpenSSL's
    // and the decrypted file with the original, so two errors that cancel each other out would
    // still be noticed.
    void endToEnd()
    {
        TempDir dir;
        const QString plain = dir.filePath(QStringLiteral("plain.txt"));
        const QString cipher = dir.filePath(QStringLiteral("cipher.txt"));
        const QString back = dir.filePath(QStringLiteral("back.txt"));
        const QString expected = dir.filePath(QStringLiteral("expected.bin"));
        QVERIFY(WriteBytes(plain, uitest::SamplePlaintext(4321)));
        QVERIFY(uitest::OpensslRc4(PasswordKey(QStringLiteral("abc")), plain, expected));

        CMorvaDlg dlg;
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        Watcher watcher(&dlg, &Watcher::AcceptBoxes);
        // Selects and deletes the old text first, because the path boxes are filled twice and the
        // second path would otherwise be added to the first. On an empty box the Delete key does
        // nothing.
        const auto type = [&](int id, const QString& text) {
            QLineEdit* box = Box(dlg, id);
            box->setFocus();
            box->selectAll();
            QTest::keyClick(box, Qt::Key_Delete);
            QTest::keyClicks(box, text);
        };
        type(IDC_FIRST_PATH, plain);
        type(IDC_SECOND_PATH, cipher);
        type(IDC_PASSWORD, QStringLiteral("abc"));
        QTest::mouseClick(Button(dlg, IDC_ENCRYPT), Qt::LeftButton);
        QCOMPARE(ReadBytes(cipher), ReadBytes(expected));

        // Only the paths are typed again; the password stays in its box from the encryption, and
        // decrypting needs the same one.
        type(IDC_FIRST_PATH, cipher);
        type(IDC_SECOND_PATH, back);
        QTest::mouseClick(Button(dlg, IDC_DECRYPT), Qt::LeftButton);
        QCOMPARE(ReadBytes(back), ReadBytes(plain));
        // Both sources have content and both destinations are new files, so neither a warning nor
        // a missing-input box may appear in either run.
        QCOMPARE(watcher.Events().size(), std::size_t(0));
        QCOMPARE(Box(dlg, IDC_ERRORS)->text(), QString());
    }
};

// The test class is declared in a .cpp file, so the code that moc generates for its Q_OBJECT has
// to be included at the end of this same file.
MORVA_UI_TEST_MAIN(TestCommands)
#include "commands_test.moc"
