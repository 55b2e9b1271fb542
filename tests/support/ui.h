// Shared pieces of the window tests, a library that each of them links
// (ui.cpp): a private home for each test program, a watcher that answers the
// message boxes and file dialogs the dialog shows, and thin Qt adapters over
// the helpers and oracles that every suite shares (tests/support/).
#pragma once

#include "res/resource.h"
#include "tests/support/engine_texts.h"
#include "tests/support/openssl.h"
#include "tests/support/support.h"
#include "ui/framework.h"
#include "ui/morvadlg.h"

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace uitest {

// The dialog's own texts, as the program's documentation gives them.
extern const QString kMissingEncrypt;
extern const QString kMissingDecrypt;
extern const QString kFirstEmpty;
extern const QString kSecondNotEmpty;

// The captions of the dialog's buttons, by control id.
extern const std::vector<std::pair<int, QString>> kButtonCaptions;

// What the watcher saw of one box or file dialog when it appeared.
struct Seen {
    QPointer<QWidget> widget;
    QString title;
    QString text;                          // message boxes only
    QMessageBox::StandardButtons buttons;  // message boxes only
    bool owned = false;                    // its parent is the dialog under test
    Qt::WindowModality modality = Qt::NonModal;
    int otherBoxesVisible = 0;  // other message boxes still on screen then
};

// Polls the top-level widgets and hands each message box or file dialog that
// has just become visible to the handler, once. The handler must not block:
// it answers through QTimer::singleShot or direct calls that return at once.
class Watcher : public QObject {
public:
    using Handler = std::function<void(const Seen&)>;

    explicit Watcher(QWidget* dialog, Handler handler = {});

    void SetHandler(Handler handler) { m_handler = std::move(handler); }
    const std::vector<Seen>& Events() const { return m_events; }
    void Clear() { m_events.clear(); }

    // Closes a message box with its OK button, the way a user does.
    static void PressOk(QWidget* widget);

    // A handler that closes every message box with OK.
    static void AcceptBoxes(const Seen& seen);

private:
    void Poll();

    QPointer<QWidget> m_dialog;
    Handler m_handler;
    QTimer m_timer;
    QSet<QWidget*> m_handled;
    std::vector<Seen> m_events;
};

// A click delivered the way the window system delivers one, so that a window
// blocked by a modal one does not get it.
void ClickAsUser(QWidget* button);

QLineEdit* Box(const CMorvaDlg& dlg, int id);
QAbstractButton* Button(const CMorvaDlg& dlg, int id);

// ---- A run beside the window -------------------------------------------

// A run works: the commands wait, under the busy cursor.
bool RunWorks(const CMorvaDlg& dlg);

// The dialog's progress window while it shows, or null.
CProgressWindow* ShownProgress(const CMorvaDlg& dlg);

// A dialog test that waits in the dialog's own loop fails instead of hanging:
// after ms, every message box still waiting is closed and the dialog ends
// with -1 (closing it may first ask about a run that works, hence the boxes).
void EndAfter(QDialog& dlg, int ms);

// Calls back when the widget is hidden: to see how things stood when the
// dialog went.
class OnHide : public QObject {
public:
    OnHide(QWidget* widget, std::function<void()> onHide);
    bool eventFilter(QObject*, QEvent* event) override;

private:
    std::function<void()> m_onHide;
};

// Times the turns of the window thread's event loop: a timer of the given
// period, and the longest time between two of its firings (or between
// Start and the first, or the last and Stop) while it measures.
class LoopTurns : public QObject {
public:
    explicit LoopTurns(int periodMs = 10);
    // Called at each firing while measuring.
    void OnTurn(std::function<void()> onTurn) { m_onTurn = std::move(onTurn); }
    void Start();
    void Stop();
    int Turns() const { return m_turns; }
    double LongestGapMs() const { return m_longest / 1e6; }

private:
    void Note();
    void Turn();

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
    int m_turns = 0;
    bool m_measuring = false;
    std::function<void()> m_onTurn;
};

// ---- Adapters to tests/support ------------------------------------------

QString Q(const std::string& utf8);
morva::test::path PathOf(const QString& path);
morva::test::Bytes BytesOf(const QByteArray& bytes);
QByteArray QBytes(const morva::test::Bytes& bytes);

// A temporary folder of the shared support, with Qt's paths.
class TempDir : public morva::test::TempDir {
public:
    bool isValid() const;
    QString path() const;
    QString filePath(const QString& name) const;
};

bool WriteBytes(const QString& path, const QByteArray& bytes);

// Empty when the file cannot be read.
QByteArray ReadBytes(const QString& path);

// A file of size zero bytes that takes no room on the disk, to read a large
// source fast.
bool MakeSparse(const QString& path, qint64 size);

// Some bytes that cross the engine's 1000-byte blocks.
QByteArray SamplePlaintext(int size = 2501);

// The RC4 key of a password, as the openssl command line computes it.
QString PasswordKey(const QString& password);

// RC4 of a file under a hex key, made by the openssl command line.
bool OpensslRc4(const QString& keyHex, const QString& in, const QString& out);

// The engine's texts with the names put in by Qt, so that a name no UTF-8
// carries (a lone surrogate) goes in as it is.
QString EncryptLog(const QString& source, const QString& destination);
QString DecryptLog(const QString& source, const QString& destination);
QString SourceOpenLog(morva::test::Routine routine, const QString& source);
QString SourceNotOpenLog(const QString& source);
QString Report(const QString& message, DWORD code);

// Gives the test program a home of its own before anything can reach the key
// store or write settings, and an application object to load the icon from.
class Environment {
public:
    Environment();

private:
    TempDir m_home;
    morva::test::KeyStoreHome m_keyStore{m_home.Path()};
};

// The application object of a window test, from which the dialog loads its
// icon. A test may end it for a while, to see a dialog without an icon.
std::optional<CAppObject>& AppObject();

}  // namespace uitest

// main() of a window test: private home first, then the application, the
// application object and the test object.
#define MORVA_UI_TEST_MAIN(TestClass)                                                              \
    int main(int argc, char** argv)                                                                \
    {                                                                                              \
        uitest::Environment environment;                                                           \
        QApplication application(argc, argv);                                                      \
        QCoreApplication::setApplicationName(QStringLiteral("Morva"));                             \
        QGuiApplication::setQuitOnLastWindowClosed(false);                                         \
        uitest::AppObject().emplace();                                                             \
        int result = 0;                                                                            \
        {                                                                                          \
            TestClass test;                                                                        \
            result = QTest::qExec(&test, argc, argv);                                              \
        }                                                                                          \
        uitest::AppObject().reset();                                                               \
        return result;                                                                             \
    }
