// Bad input through the dialog: for each case, what the user is shown (the
// command's own message, the warnings, the log and error boxes) and what
// became of every file. The engine's side of these cases is covered through
// morva-cli; here it is the dialog's part that matters: its input check, its
// size probe, which must neither wait on a FIFO nor read a device, and names
// that only a box can carry, such as one with a lone surrogate.
#include "tests/support/ui.h"

#include "res/resource.h"

#include <QClipboard>
#include <QFileInfo>
#include <QInputMethodEvent>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

using namespace uitest;
using morva::test::FileEntry;
using morva::test::ListTree;
using morva::test::Routine;
using morva::test::SourceOpenFailure;

namespace {

// Codes of the platform, as the reports print them.
constexpr unsigned kFileNotFound = 2;          // ERROR_FILE_NOT_FOUND
constexpr unsigned kAccessDenied = 5;          // ERROR_ACCESS_DENIED
constexpr unsigned kSharingViolation = 32;     // ERROR_SHARING_VIOLATION
constexpr unsigned kInvalidName = 123;         // ERROR_INVALID_NAME
constexpr unsigned kOutOfMemory = 0x8007000E;  // E_OUTOFMEMORY

const QString kLogBefore = QStringLiteral("log before");
const QString kErrorsBefore = QStringLiteral("errors before");

enum Command { Encrypt, Decrypt };
// How the paths get into their boxes: typed key by key, committed by an
// input method (the way characters without a key are typed), or pasted.
enum Entry { Typed, InputMethod, Pasted };

struct Outcome {
    QString log;
    QString errors;
};

Routine RoutineOf(Command command)
{
    return command == Encrypt ? Routine::Encipher : Routine::Decipher;
}

Outcome SourceRefused(Command command, const QString& source, unsigned code)
{
    return {SourceNotOpenLog(source), Report(Q(SourceOpenFailure(RoutineOf(command))), code)};
}

Outcome DestinationRefused(Command command, const QString& source, unsigned code)
{
    return {SourceOpenLog(RoutineOf(command), source),
            Report(QStringLiteral("Error opening destination file!\n"), code)};
}

}  // namespace

class TestBadInput : public QObject {
    Q_OBJECT

    TempDir m_dir;
    QString m_previousDir;
    QByteArray m_plain = SamplePlaintext();
    QByteArray m_passwordFile;  // m_plain in password mode, password "abc"

    QString P(const QString& name) const { return m_dir.filePath(name); }

    static void Enter(QLineEdit* box, const QString& text, Entry entry)
    {
        box->setFocus();
        if (text.isEmpty()) {
            return;
        }
        switch (entry) {
        case Typed: QTest::keyClicks(box, text); break;
        case InputMethod: {
            QInputMethodEvent commit;
            commit.setCommitString(text);
            QApplication::sendEvent(box, &commit);
            break;
        }
        case Pasted:
            QApplication::clipboard()->setText(text);
            QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
            break;
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Relative names, such as a path of blanks, land in the test folder.
        m_previousDir = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir.path()));
        // A run that read /dev/zero would write until the disk is full before
        // any watchdog ends it: no file of this program may pass 16 MiB, and
        // a write beyond fails instead of killing the test.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16u << 20, 16u << 20};
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);

        TempDir work;
        QVERIFY(WriteBytes(work.filePath(QStringLiteral("plain")), m_plain));
        QVERIFY(OpensslRc4(PasswordKey(QStringLiteral("abc")),
                           work.filePath(QStringLiteral("plain")),
                           work.filePath(QStringLiteral("pw"))));
        m_passwordFile = ReadBytes(work.filePath(QStringLiteral("pw")));
        QCOMPARE(m_passwordFile.size(), m_plain.size());
        // Read without a password, its first four bytes are a key-blob length
        // far beyond any key's.
        QVERIFY(morva::test::Le32(BytesOf(m_passwordFile)) > MAX_KEY_BLOB_LENGTH);
    }

    void cleanupTestCase() { QDir::setCurrent(m_previousDir); }

    // Each row starts from the same folder: a plain file, a password-mode
    // file, a folder holding a file, and a FIFO.
    void init()
    {
        QDir dir(m_dir.path());
        const QDir::Filters all =
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
        for (const QString& name : dir.entryList(all)) {
            const QString path = dir.filePath(name);
            if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink()) {
                QVERIFY(QDir(path).removeRecursively());
            } else {
                QVERIFY(QFile::remove(path));
            }
        }
        QVERIFY(WriteBytes(P(QStringLiteral("plain.txt")), m_plain));
        QVERIFY(WriteBytes(P(QStringLiteral("pw.bin")), m_passwordFile));
        QVERIFY(dir.mkdir(QStringLiteral("folder")));
        QVERIFY(WriteBytes(P(QStringLiteral("folder/inner")), QByteArrayLiteral("inner")));
        QCOMPARE(::mkfifo(QFile::encodeName(P(QStringLiteral("fifo"))).constData(), 0600), 0);
    }

    void badInput_data()
    {
        QTest::addColumn<int>("command");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("entry");
        QTest::addColumn<QString>("message");  // the dialog's own, or empty
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<QString>("log");  // before the log box lowers it
        QTest::addColumn<QString>("errors");
        QTest::addColumn<QString>("created");  // a file the run made, empty

        const QString plain = P(QStringLiteral("plain.txt"));
        const QString out = P(QStringLiteral("out.txt"));
        const QString abc = QStringLiteral("abc");
        const QString blanks = QStringLiteral("   ");
        const QString loneHigh = P(QStringLiteral("a")) + QChar(0xD800) + QStringLiteral("b.txt");
        const QString loneLow = P(QStringLiteral("c")) + QChar(0xDC00);
        const QStringList none;
        const QStringList firstEmpty{kFirstEmpty};

        for (const Command c : {Encrypt, Decrypt}) {
            const auto row = [c](const QString& what) {
                const QLatin1String name(c == Encrypt ? "encrypt" : "decrypt");
                return &QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(name, what)));
            };
            const auto refusedSource = [&](const char* what, const QString& first, unsigned code,
                                           int entry = Typed) {
                const Outcome o = SourceRefused(c, first, code);
                *row(QLatin1String(what)) << int(c) << first << out << abc << entry << QString()
                                          << firstEmpty << o.log << o.errors << QString();
            };
            const auto refusedDestination = [&](const char* what, const QString& second,
                                                unsigned code, int entry = Typed) {
                const Outcome o = DestinationRefused(c, plain, code);
                *row(QLatin1String(what)) << int(c) << plain << second << abc << entry << QString()
                                          << none << o.log << o.errors << QString();
            };

            // The input check stops the command; the other file is untouched.
            *row(QStringLiteral("empty first path"))
                << int(c) << QString() << plain << abc << int(Typed)
                << (c == Encrypt ? kMissingEncrypt : kMissingDecrypt) << none << kLogBefore
                << kErrorsBefore << QString();
            // Blanks pass the input check and reach the engine unchanged.
            refusedSource("a path of blanks as the first file", blanks, kInvalidName);
            refusedDestination("a path of blanks as the second file", blanks, kInvalidName);
            refusedSource("a missing first file", P(QStringLiteral("missing.txt")), kFileNotFound);
            // Not regular files: measured as empty without waiting, refused
            // at their open.
            refusedSource("a folder as the first file", P(QStringLiteral("folder")), kAccessDenied);
            refusedDestination("a folder as the second file", P(QStringLiteral("folder")),
                               kAccessDenied);
            refusedSource("a FIFO as the first file", P(QStringLiteral("fifo")), kAccessDenied);
            refusedDestination("a FIFO as the second file", P(QStringLiteral("fifo")),
                               kAccessDenied);
            refusedSource("/dev/zero as the first file", QStringLiteral("/dev/zero"),
                          kAccessDenied);
            refusedDestination("/dev/full as the second file", QStringLiteral("/dev/full"),
                               kAccessDenied);
            // No key types a lone surrogate, but an input method or the
            // clipboard puts one into a box, and on into the engine.
            refusedSource("a lone surrogate typed into the first box", loneHigh, kInvalidName,
                          InputMethod);
            refusedDestination("a lone surrogate pasted into the second box", loneLow, kInvalidName,
                               Pasted);
            {
                // The second file has content, so the warning comes first;
                // then the engine refuses to write what it reads.
                const Outcome o = DestinationRefused(c, plain, kSharingViolation);
                *row(QStringLiteral("the same file in both boxes"))
                    << int(c) << plain << plain << abc << int(Typed) << QString()
                    << QStringList{kSecondNotEmpty} << o.log << o.errors << QString();
            }
        }
        // An empty password box means key-blob mode, which takes the first
        // four bytes of a password-mode file as the length of a key blob.
        QTest::newRow("decrypt, a password-mode file with an empty password box")
            << int(Decrypt) << P(QStringLiteral("pw.bin")) << out << QString() << int(Typed)
            << QString() << none << DecryptLog(P(QStringLiteral("pw.bin")), out)
            << Report(QStringLiteral("Memory allocation error.\n"), kOutOfMemory)
            << QStringLiteral("out.txt");
    }
    void badInput()
    {
        QFETCH(int, command);
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, password);
        QFETCH(int, entry);
        QFETCH(QString, message);
        QFETCH(QStringList, warnings);
        QFETCH(QString, log);
        QFETCH(QString, errors);
        QFETCH(QString, created);

        morva::test::Listing expected = ListTree(m_dir.Path());
        if (!created.isEmpty()) {
            expected[created.toStdString()] = FileEntry({});
        }

        CMorvaDlg dlg;
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        Box(dlg, IDC_LOG)->setText(kLogBefore);
        Box(dlg, IDC_ERRORS)->setText(kErrorsBefore);
        Enter(Box(dlg, IDC_FIRST_PATH), first, Entry(entry));
        Enter(Box(dlg, IDC_SECOND_PATH), second, Entry(entry));
        Enter(Box(dlg, IDC_PASSWORD), password, Entry(entry));
        // The boxes hold exactly what was entered, lone surrogates included.
        QCOMPARE(Box(dlg, IDC_FIRST_PATH)->text(), first);
        QCOMPARE(Box(dlg, IDC_SECOND_PATH)->text(), second);
        QCOMPARE(Box(dlg, IDC_PASSWORD)->text(), password);

        Watcher watcher(&dlg, &Watcher::AcceptBoxes);
        QTest::mouseClick(Button(dlg, command == Encrypt ? IDC_ENCRYPT : IDC_DECRYPT),
                          Qt::LeftButton);

        QStringList messages;
        QStringList shownWarnings;
        for (const Seen& seen : watcher.Events()) {
            QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
            if (seen.owned) {
                messages << seen.text;
            } else {
                QCOMPARE(seen.title, QStringLiteral("dane"));
                shownWarnings << seen.text;
            }
        }
        QCOMPARE(messages, message.isEmpty() ? QStringList() : QStringList{message});
        QCOMPARE(shownWarnings, warnings);
        QCOMPARE(Box(dlg, IDC_LOG)->text(), log.toLower());
        QCOMPARE(Box(dlg, IDC_ERRORS)->text(), errors);
        // Nothing else was made, nothing went away, no byte changed.
        QCOMPARE(ListTree(m_dir.Path()), expected);
    }
};

MORVA_UI_TEST_MAIN(TestBadInput)
#include "bad_input_test.moc"
