// Shared pieces of the window tests: a private home for each test program, a
// watcher that answers the message boxes and file dialogs the dialog shows,
// and thin Qt adapters over the helpers and oracles that every suite shares
// (tests/support/).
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
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace uitest {

// The dialog's own texts, as the program's documentation gives them.
inline const QString kMissingEncrypt = QStringLiteral("Nie podales rzadnych argumentow");
inline const QString kMissingDecrypt = QStringLiteral("Nie podales zadnych argumentow");
inline const QString kFirstEmpty = QStringLiteral("Blad! Plik z danymi do szyfrowania jest pusty");
inline const QString kSecondNotEmpty =
    QStringLiteral("Blad! Plik, do ktorego maja zostac zapisane zdeszyfrowane dane nie jest pusty");

// The captions of the dialog's buttons, by control id.
inline const std::vector<std::pair<int, QString>> kButtonCaptions = {
    {IDCANCEL, QStringLiteral("Cancel")},
    {IDC_LOAD_FIRST, QStringLiteral("Zaladuj pierwszy plik")},
    {IDC_LOAD_SECOND, QStringLiteral("Zaladuj drugi plik")},
    {IDC_ENCRYPT, QStringLiteral("Szyfruj")},
    {IDC_DECRYPT, QStringLiteral("Deszyfruj")},
    {IDOK, QStringLiteral("OK")},
};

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

    explicit Watcher(QWidget* dialog, Handler handler = {})
        : m_dialog(dialog), m_handler(std::move(handler))
    {
        connect(&m_timer, &QTimer::timeout, this, &Watcher::Poll);
        m_timer.start(5);
    }

    void SetHandler(Handler handler) { m_handler = std::move(handler); }
    const std::vector<Seen>& Events() const { return m_events; }
    void Clear() { m_events.clear(); }

    // Closes a message box with its OK button, the way a user does.
    static void PressOk(QWidget* widget)
    {
        if (auto* box = qobject_cast<QMessageBox*>(widget)) {
            if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
                ok->click();
            }
        }
    }

    // A handler that closes every message box with OK.
    static void AcceptBoxes(const Seen& seen)
    {
        QPointer<QWidget> widget = seen.widget;
        QTimer::singleShot(0, [widget] {
            if (widget) {
                PressOk(widget);
            }
        });
    }

private:
    void Poll()
    {
        const QWidgetList windows = QApplication::topLevelWidgets();
        for (QWidget* w : windows) {
            const bool interesting = qobject_cast<QMessageBox*>(w) || qobject_cast<QFileDialog*>(w);
            if (!interesting || !w->isVisible() || m_handled.contains(w)) {
                continue;
            }
            m_handled.insert(w);
            connect(w, &QObject::destroyed, this, [this, w] { m_handled.remove(w); });
            Seen seen;
            seen.widget = w;
            seen.title = w->windowTitle();
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                seen.text = box->text();
                seen.buttons = box->standardButtons();
            }
            seen.owned = m_dialog && w->parentWidget() == m_dialog;
            seen.modality = w->windowModality();
            for (QWidget* other : windows) {
                if (other != w && other->isVisible() && qobject_cast<QMessageBox*>(other)) {
                    ++seen.otherBoxesVisible;
                }
            }
            m_events.push_back(seen);
            if (m_handler) {
                m_handler(seen);
            }
        }
    }

    QPointer<QWidget> m_dialog;
    Handler m_handler;
    QTimer m_timer;
    QSet<QWidget*> m_handled;
    std::vector<Seen> m_events;
};

// A click delivered the way the window system delivers one, so that a window
// blocked by a modal one does not get it.
inline void ClickAsUser(QWidget* button)
{
    QWidget* top = button->window();
    QWindow* handle = top->windowHandle();
    QTest::mouseClick(handle, Qt::LeftButton, Qt::NoModifier,
                      button->mapTo(top, button->rect().center()));
}

inline QLineEdit* Box(const CMorvaDlg& dlg, int id)
{
    return qobject_cast<QLineEdit*>(dlg.GetDlgItem(id));
}
inline QAbstractButton* Button(const CMorvaDlg& dlg, int id)
{
    return qobject_cast<QAbstractButton*>(dlg.GetDlgItem(id));
}

// ---- A run beside the window -------------------------------------------

// A run works: the commands wait, under the busy cursor.
inline bool RunWorks(const CMorvaDlg& dlg)
{
    const QAbstractButton* encrypt = Button(dlg, IDC_ENCRYPT);
    return encrypt && !encrypt->isEnabled();
}

// The dialog's progress window while it shows, or null.
inline CProgressWindow* ShownProgress(const CMorvaDlg& dlg)
{
    for (CProgressWindow* window : dlg.findChildren<CProgressWindow*>()) {
        if (window->isVisible()) {
            return window;
        }
    }
    return nullptr;
}

// A dialog test that waits in the dialog's own loop fails instead of hanging:
// after ms, every message box still waiting is closed and the dialog ends
// with -1 (closing it may first ask about a run that works, hence the boxes).
inline void EndAfter(QDialog& dlg, int ms)
{
    QTimer::singleShot(ms, &dlg, [&dlg] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                box->done(0);
            }
        }
        dlg.done(-1);
    });
}

// Calls back when the widget is hidden: to see how things stood when the
// dialog went.
class OnHide : public QObject {
public:
    OnHide(QWidget* widget, std::function<void()> onHide) : m_onHide(std::move(onHide))
    {
        widget->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Hide) {
            m_onHide();
        }
        return false;
    }

private:
    std::function<void()> m_onHide;
};

// Times the turns of the window thread's event loop: a timer of the given
// period, and the longest time between two of its firings (or between
// Start and the first, or the last and Stop) while it measures.
class LoopTurns : public QObject {
public:
    explicit LoopTurns(int periodMs = 10)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] { Turn(); });
        m_timer.start(periodMs);
    }
    // Called at each firing while measuring.
    void OnTurn(std::function<void()> onTurn) { m_onTurn = std::move(onTurn); }
    void Start()
    {
        m_clock.start();
        m_last = 0;
        m_longest = 0;
        m_turns = 0;
        m_measuring = true;
    }
    void Stop()
    {
        Note();
        m_measuring = false;
    }
    int Turns() const { return m_turns; }
    double LongestGapMs() const { return m_longest / 1e6; }

private:
    void Note()
    {
        const qint64 now = m_clock.nsecsElapsed();
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    }
    void Turn()
    {
        if (!m_measuring) {
            return;
        }
        Note();
        ++m_turns;
        if (m_onTurn) {
            m_onTurn();
        }
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
    int m_turns = 0;
    bool m_measuring = false;
    std::function<void()> m_onTurn;
};

// ---- Adapters to tests/support ------------------------------------------

inline QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }
inline morva::test::path PathOf(const QString& path)
{
    return morva::test::path(path.toStdString());
}
inline morva::test::Bytes BytesOf(const QByteArray& bytes)
{
    return morva::test::Bytes(bytes.begin(), bytes.end());
}
inline QByteArray QBytes(const morva::test::Bytes& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

// A temporary folder of the shared support, with Qt's paths.
class TempDir : public morva::test::TempDir {
public:
    bool isValid() const { return QFileInfo(path()).isDir(); }
    QString path() const { return QString::fromStdString(Path().string()); }
    QString filePath(const QString& name) const { return QDir(path()).filePath(name); }
};

inline bool WriteBytes(const QString& path, const QByteArray& bytes)
{
    try {
        morva::test::WriteAll(PathOf(path), BytesOf(bytes));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Empty when the file cannot be read.
inline QByteArray ReadBytes(const QString& path)
{
    try {
        return QBytes(morva::test::ReadAll(PathOf(path)));
    } catch (const std::exception&) {
        return QByteArray();
    }
}

// A file of size zero bytes that takes no room on the disk, to read a large
// source fast.
inline bool MakeSparse(const QString& path, qint64 size)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.resize(size);
}

// Some bytes that cross the engine's 1000-byte blocks.
inline QByteArray SamplePlaintext(int size = 2501)
{
    return QBytes(morva::test::Pattern(static_cast<std::size_t>(size)));
}

// The RC4 key of a password, as the openssl command line computes it.
inline QString PasswordKey(const QString& password)
{
    return Q(morva::test::PasswordKeyHex(password.toStdString()));
}

// RC4 of a file under a hex key, made by the openssl command line.
inline bool OpensslRc4(const QString& keyHex, const QString& in, const QString& out)
{
    try {
        morva::test::OpensslRc4File(keyHex.toStdString(), PathOf(in), PathOf(out));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The engine's texts with the names put in by Qt, so that a name no UTF-8
// carries (a lone surrogate) goes in as it is.
inline QString EncryptLog(const QString& source, const QString& destination)
{
    return Q(morva::test::EncryptLog(morva::test::Mode::Password, "%1", "%2"))
        .arg(source, destination);
}
inline QString DecryptLog(const QString& source, const QString& destination)
{
    return Q(morva::test::DecryptLog("%1", "%2")).arg(source, destination);
}
inline QString SourceOpenLog(morva::test::Routine routine, const QString& source)
{
    return Q(morva::test::SourceOpenLog(routine, "%1")).arg(source);
}
inline QString SourceNotOpenLog(const QString& source)
{
    return Q(morva::test::SourceNotOpenLog("%1")).arg(source);
}
inline QString Report(const QString& message, DWORD code)
{
    return Q(morva::test::Report(message.toStdString(), code));
}

// Gives the test program a home of its own before anything can reach the key
// store or write settings, and an application object to load the icon from.
class Environment {
public:
    Environment()
    {
        // HOME and XDG_DATA_HOME by the shared key store's rules.
        const QString root = m_home.path();
        qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toUtf8());
        qputenv("XDG_CACHE_HOME", (root + QStringLiteral("/cache")).toUtf8());
        qputenv("XDG_RUNTIME_DIR", (root + QStringLiteral("/runtime")).toUtf8());
        QDir(root).mkpath(QStringLiteral("runtime"));
        QFile::setPermissions(root + QStringLiteral("/runtime"), QFileDevice::ReadOwner |
                                                                     QFileDevice::WriteOwner |
                                                                     QFileDevice::ExeOwner);
    }

private:
    TempDir m_home;
    morva::test::KeyStoreHome m_keyStore{m_home.Path()};
};

// The application object of a window test, from which the dialog loads its
// icon. A test may end it for a while, to see a dialog without an icon.
inline std::optional<CAppObject>& AppObject()
{
    static std::optional<CAppObject> object;
    return object;
}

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
