// The load buttons' file chooser on a real X server, in a desktop session of
// the test's own (with_session_bus.sh), started as Morva starts it: the
// desktop portal's chooser where the session offers one, Qt's own dialog
// where it offers nothing. Choosing puts the full path into the box,
// cancelling empties it, and neither leaves anything in the user's home or
// configuration, data and cache folders.
//
// MORVA_CHOOSER says which chooser the session offers: "portal" (its window
// is the portal backend's, in a process of its own) or "qt" (a QFileDialog
// of this process).
#include "tests/support/ui.h"

#include "res/resource.h"

#include <QDateTime>
#include <QDirIterator>
#include <QLibraryInfo>
#include <QProcess>

#include <unistd.h>

using namespace uitest;

namespace {

// Every entry under the user's home and its configuration, data and cache
// folders, with each file's size and time of change: what a chooser could
// leave behind.
QStringList UserFolders()
{
    QStringList entries;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        const QString folder = qEnvironmentVariable(name);
        if (folder.isEmpty()) {
            continue;
        }
        entries << QStringLiteral("%1 %2").arg(QLatin1String(name), QFileInfo::exists(folder)
                                                                        ? QStringLiteral("is")
                                                                        : QStringLiteral("is not"));
        QDirIterator it(folder,
                        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo info(it.next());
            entries << QStringLiteral("%1 %2 %3")
                           .arg(info.filePath(), QString::number(info.isDir() ? -1 : info.size()),
                                info.lastModified().toString(Qt::ISODateWithMs));
        }
    }
    entries.sort();
    return entries;
}

// What is in after and not in before ("+ entry"), and the other way round
// ("- entry"), one a line; empty when they are the same.
QString Changes(const QStringList& before, const QStringList& after)
{
    QStringList changes;
    for (const QString& entry : after) {
        if (!before.contains(entry)) {
            changes << QStringLiteral("+ ") + entry;
        }
    }
    for (const QString& entry : before) {
        if (!after.contains(entry)) {
            changes << QStringLiteral("- ") + entry;
        }
    }
    return changes.join(QLatin1Char('\n'));
}

// Runs xdotool; its standard output.
QString Xdotool(const QStringList& arguments)
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    tool.waitForFinished(10000);
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

// Qt's own dialog on the screen. A QFileDialog that has handed over to a
// native or portal chooser counts as shown too, but is kept off the screen.
QFileDialog* ShownQtDialog()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* fileDialog = qobject_cast<QFileDialog*>(w);
        if (fileDialog && fileDialog->isVisible() &&
            !fileDialog->testAttribute(Qt::WA_DontShowOnScreen)) {
            return fileDialog;
        }
    }
    return nullptr;
}

// The portal's chooser: a visible window of the GTK backend's process.
QString ShownPortalWindow()
{
    return Xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                    QStringLiteral("--classname"), QStringLiteral("^xdg-desktop-portal-gtk$")})
        .section(QLatin1Char('\n'), 0, 0);
}

}  // namespace

class ChooserTest : public QObject {
    Q_OBJECT

    const QString m_expected = qEnvironmentVariable("MORVA_CHOOSER");

    // Answers Qt's own dialog at once: what is wrong with its settings, or
    // empty.
    QString AnswerQtDialog(QFileDialog* qtDialog, const CMorvaDlg& dlg, const QString& path) const
    {
        QString problem;
        if (m_expected != QLatin1String("qt")) {
            problem = QStringLiteral("Qt's own dialog showed, not the portal's");
        } else if (qtDialog->windowTitle() != QStringLiteral("Open") ||
                   qtDialog->nameFilters() != QStringList{QStringLiteral("Txt files (*.txt)")} ||
                   qtDialog->defaultSuffix() != QStringLiteral("txt") ||
                   qtDialog->acceptMode() != QFileDialog::AcceptOpen ||
                   qtDialog->parentWidget() != &dlg) {
            problem =
                QStringLiteral("Qt's dialog has other settings: '%1', %2, %3")
                    .arg(qtDialog->windowTitle(), qtDialog->nameFilters().join(QLatin1Char('|')),
                         qtDialog->defaultSuffix());
        }
        auto* edit = qtDialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (path.isEmpty() || edit == nullptr) {
            qtDialog->reject();
            return edit == nullptr ? QStringLiteral("Qt's dialog has no file name box") : problem;
        }
        edit->setText(path);
        QTest::keyClick(edit, Qt::Key_Return);
        return problem;
    }

    // The name of the process that owns a window, from its _NET_WM_PID;
    // empty while that is not known: a window can show before its process
    // has said who it is, and the last chooser's stays a moment after its
    // process has let go of it.
    static QByteArray OwnerOf(const QString& window, QString* pid)
    {
        *pid = Xdotool({QStringLiteral("getwindowpid"), window});
        if (pid->isEmpty()) {
            return QByteArray();
        }
        QFile comm(QStringLiteral("/proc/%1/comm").arg(*pid));
        if (!comm.open(QIODevice::ReadOnly)) {
            return QByteArray();
        }
        return comm.readAll().trimmed();
    }

    // The portal's window belongs to the backend's process, not to Morva's,
    // and bears the title Morva gave it: what is wrong, or empty.
    static QString PortalWindowProblem(const QString& window)
    {
        QString pid;
        const QByteArray owner = OwnerOf(window, &pid);
        if (pid == QString::number(::getpid()) || !owner.startsWith("xdg-desktop-por")) {
            return QStringLiteral("the chooser's window is of process %1 (%2)")
                .arg(pid, QString::fromUtf8(owner));
        }
        const QString title = Xdotool({QStringLiteral("getwindowname"), window});
        if (title != QStringLiteral("Open")) {
            return QStringLiteral("the portal's chooser is titled '%1'").arg(title);
        }
        return QString();
    }

    // Types into the portal's window as a user does, where the focus is:
    // Escape, or the full path into its location box and Return.
    static void TypeIntoPortal(const QString& window, const QString& path)
    {
        const QString pause = QStringLiteral("0.5");
        Xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window,
                 QStringLiteral("sleep"), pause});
        if (path.isEmpty()) {
            Xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
            return;
        }
        Xdotool({QStringLiteral("key"), QStringLiteral("ctrl+l"), QStringLiteral("sleep"), pause,
                 QStringLiteral("key"), QStringLiteral("ctrl+a")});
        Xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), path});
        Xdotool({QStringLiteral("sleep"), pause, QStringLiteral("key"), QStringLiteral("Return")});
    }

    // Presses a load button and answers the chooser that opens: types path
    // into it, or cancels it when path is empty. What went wrong on the way,
    // or empty.
    QString Choose(CMorvaDlg& dlg, int button, const QString& path)
    {
        // A busy machine may show the portal's window before it takes keys:
        // the keys go again while it stays, a few times.
        constexpr int kAttempts = 5;
        constexpr qint64 kAttemptMs = 5000;
        QString problem;
        QString portalWindow;
        int attempts = 0;
        QElapsedTimer waited;
        waited.start();
        QElapsedTimer sinceAttempt;
        QTimer poll;
        poll.setInterval(50);
        connect(&poll, &QTimer::timeout, &dlg, [&] {
            if (!portalWindow.isEmpty()) {
                if (sinceAttempt.elapsed() < kAttemptMs || ShownPortalWindow() != portalWindow) {
                    return;
                }
                if (attempts == kAttempts) {
                    poll.stop();
                    problem = QStringLiteral("the portal's chooser stayed after %1 answers")
                                  .arg(attempts);
                    return;
                }
                ++attempts;
                sinceAttempt.restart();
                if (attempts == kAttempts && !path.isEmpty()) {
                    // Cancelled, so that the test goes on to say so.
                    problem =
                        QStringLiteral("the portal's chooser did not take the path in %1 tries")
                            .arg(attempts - 1);
                    TypeIntoPortal(portalWindow, QString());
                    return;
                }
                TypeIntoPortal(portalWindow, path);
                return;
            }
            if (QFileDialog* qtDialog = ShownQtDialog()) {
                poll.stop();
                problem = AnswerQtDialog(qtDialog, dlg, path);
                return;
            }
            if (m_expected == QLatin1String("portal")) {
                portalWindow = ShownPortalWindow();
                // One whose process is not known yet is looked at again at
                // the next poll, so that the checks below judge a
                // window that has one.
                QString pid;
                if (!portalWindow.isEmpty() && OwnerOf(portalWindow, &pid).isEmpty()) {
                    portalWindow.clear();
                }
            }
            if (!portalWindow.isEmpty()) {
                problem = PortalWindowProblem(portalWindow);
                ++attempts;
                sinceAttempt.start();
                TypeIntoPortal(portalWindow, path);
            } else if (waited.elapsed() > 20000) {
                poll.stop();
                problem = QStringLiteral("no chooser showed within 20 s");
            }
        });
        poll.start();
        Button(dlg, button)->click();
        poll.stop();
        return problem;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_expected == QLatin1String("portal") || m_expected == QLatin1String("qt"),
                 "MORVA_CHOOSER is neither portal nor qt");
        if (m_expected == QLatin1String("portal")) {
            const QString theme = QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                                  QStringLiteral("/platformthemes/libqxdgdesktopportal.so");
            if (!QFileInfo::exists(theme)) {
                QSKIP("Qt's portal theme is not installed (bash scripts/deps.sh test installs it)");
            }
        }
    }

    void choosingAndCancellingLeaveNothing()
    {
        TempDir dir;
        const QString chosen = dir.filePath(QStringLiteral("chosen file.txt"));
        QVERIFY(WriteBytes(chosen, QByteArrayLiteral("x")));
        CMorvaDlg dlg;
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        Box(dlg, IDC_FIRST_PATH)->setText(QStringLiteral("first before"));
        Box(dlg, IDC_SECOND_PATH)->setText(QStringLiteral("second before"));
        const QStringList before = UserFolders();

        // Cancelled: the box of that button is emptied, the other kept.
        QCOMPARE(Choose(dlg, IDC_LOAD_FIRST, QString()), QString());
        QCOMPARE(Box(dlg, IDC_FIRST_PATH)->text(), QString());
        QCOMPARE(Box(dlg, IDC_SECOND_PATH)->text(), QStringLiteral("second before"));
        QCOMPARE(Changes(before, UserFolders()), QString());

        // Chosen: its full path, as the chooser gives it, goes into the box.
        QCOMPARE(Choose(dlg, IDC_LOAD_SECOND, chosen), QString());
        QCOMPARE(Box(dlg, IDC_SECOND_PATH)->text(), chosen);
        QCOMPARE(Box(dlg, IDC_FIRST_PATH)->text(), QString());
        QCOMPARE(Changes(before, UserFolders()), QString());
    }
};

// As Morva starts: the chooser's preference before the application is made.
int main(int argc, char** argv)
{
    Environment environment;
    PreferDesktopFileChooser();
    QApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Morva"));
    QGuiApplication::setQuitOnLastWindowClosed(false);
    AppObject().emplace();
    int result = 0;
    {
        ChooserTest test;
        result = QTest::qExec(&test, argc, argv);
    }
    AppObject().reset();
    return result;
}

#include "chooser_test.moc"
