// Shared pieces of the window tests: a private home for each test program, a
// watcher that answers the message boxes and file dialogs the dialog shows,
// and small helpers around files and the openssl command line.
#pragma once

#include "ui/framework.h"
#include "ui/morvadlg.h"

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace uitest {

// The dialog's own texts, as the program's documentation gives them.
inline const QString kMissingEncrypt = QStringLiteral("Nie podales rzadnych argumentow");
inline const QString kMissingDecrypt = QStringLiteral("Nie podales zadnych argumentow");
inline const QString kFirstEmpty = QStringLiteral("Blad! Plik z danymi do szyfrowania jest pusty");
inline const QString kSecondNotEmpty =
    QStringLiteral("Blad! Plik, do ktorego maja zostac zapisane zdeszyfrowane dane nie jest pusty");

// The RC4 key of the password "abc" (platform notes' vector).
inline const QString kAbcKey = QStringLiteral("70350f6027bce3713f6b76473084309b");

// What the watcher saw of one box or file dialog when it appeared.
struct Seen {
    QPointer<QWidget> widget;
    QString title;
    QString text;         // message boxes only
    QMessageBox::StandardButtons buttons;  // message boxes only
    bool owned = false;   // its parent is the dialog under test
    Qt::WindowModality modality = Qt::NonModal;
    int otherBoxesVisible = 0;  // other message boxes still on screen then
};

// Polls the top-level widgets and hands each message box or file dialog that
// has just become visible to the handler, once. The handler must not block:
// it answers through QTimer::singleShot or direct calls that return at once.
class Watcher : public QObject {
public:
    using Handler = std::function<void(const Seen&)>;

    explicit Watcher(QWidget* dialog, Handler handler = {}) : m_dialog(dialog), m_handler(std::move(handler))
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
    QTest::mouseClick(handle, Qt::LeftButton, Qt::NoModifier, button->mapTo(top, button->rect().center()));
}

inline QLineEdit* Box(const CMorvaDlg& dlg, int id) { return qobject_cast<QLineEdit*>(dlg.GetDlgItem(id)); }
inline QAbstractButton* Button(const CMorvaDlg& dlg, int id)
{
    return qobject_cast<QAbstractButton*>(dlg.GetDlgItem(id));
}

inline bool WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Some bytes that cross the engine's 1000-byte blocks.
inline QByteArray SamplePlaintext(int size = 2501)
{
    QByteArray bytes;
    bytes.reserve(size);
    for (int i = 0; i < size; ++i) {
        bytes.append(static_cast<char>((i * 37 + i / 7) & 0xFF));
    }
    return bytes;
}

// RC4 of a file under a hex key, made by the openssl command line.
inline bool OpensslRc4(const QString& keyHex, const QString& in, const QString& out)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("enc"), QStringLiteral("-rc4"), QStringLiteral("-K"), keyHex,
                   QStringLiteral("-nosalt"), QStringLiteral("-provider"), QStringLiteral("legacy"),
                   QStringLiteral("-provider"), QStringLiteral("default"), QStringLiteral("-in"), in,
                   QStringLiteral("-out"), out});
    return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit &&
           openssl.exitCode() == 0;
}

// Gives the test program a home of its own before anything can reach the key
// store or write settings, and an application object to load the icon from.
class Environment {
public:
    Environment()
    {
        const QString root = m_home.path();
        qputenv("HOME", root.toUtf8());
        qputenv("XDG_DATA_HOME", (root + QStringLiteral("/data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toUtf8());
        qputenv("XDG_CACHE_HOME", (root + QStringLiteral("/cache")).toUtf8());
        qputenv("XDG_RUNTIME_DIR", (root + QStringLiteral("/runtime")).toUtf8());
        QDir(root).mkpath(QStringLiteral("runtime"));
        QFile::setPermissions(root + QStringLiteral("/runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

private:
    QTemporaryDir m_home;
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
#define MORVA_UI_TEST_MAIN(TestClass)                                   \
    int main(int argc, char** argv)                                     \
    {                                                                   \
        uitest::Environment environment;                                \
        QApplication application(argc, argv);                           \
        QCoreApplication::setApplicationName(QStringLiteral("Morva"));  \
        QGuiApplication::setQuitOnLastWindowClosed(false);              \
        uitest::AppObject().emplace();                                  \
        int result = 0;                                                 \
        {                                                               \
            TestClass test;                                             \
            result = QTest::qExec(&test, argc, argv);                   \
        }                                                               \
        uitest::AppObject().reset();                                    \
        return result;                                                  \
    }
