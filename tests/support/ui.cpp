/*
 * Operates the Qt dialog from inside its event loop, where a test blocked in a modal window can
 * still act. Watcher polls for new message boxes and file dialogs and passes each to a handler,
 * EndAfter puts a time limit on a modal run, and LoopTurns measures how long the loop goes without
 * a turn. The remaining functions mostly wrap the morva::test helpers in Qt types; the file and
 * cipher wrappers turn exceptions into false or an empty result.
 */
#include "tests/support/ui.h"

#include <exception>

namespace uitest {

// The dialog's own texts, as the program's documentation gives them.
const QString kMissingEncrypt = QStringLiteral("Nie podales rzadnych argumentow");
const QString kMissingDecrypt = QStringLiteral("Nie podales zadnych argumentow");
const QString kFirstEmpty = QStringLiteral("Blad! Plik z danymi do szyfrowania jest pusty");
const QString kSecondNotEmpty =
    QStringLiteral("Blad! Plik, do ktorego maja zostac zapisane zdeszyfrowane dane nie jest pusty");

const std::vector<std::pair<int, QString>> kButtonCaptions = {
    {IDCANCEL, QStringLiteral("Cancel")},
    {IDC_LOAD_FIRST, QStringLiteral("Zaladuj pierwszy plik")},
    {IDC_LOAD_SECOND, QStringLiteral("Zaladuj drugi plik")},
    {IDC_ENCRYPT, QStringLiteral("Szyfruj")},
    {IDC_DECRYPT, QStringLiteral("Deszyfruj")},
    {IDOK, QStringLiteral("OK")},
};

Watcher::Watcher(QWidget* dialog, Handler handler) : m_dialog(dialog), m_handler(std::move(handler))
{
    connect(&m_timer, &QTimer::timeout, this, &Watcher::Poll);
    // A modal window's nested loop still delivers timers, so polling goes on while the test's own
    // call waits in it.
    m_timer.start(5);
}

void Watcher::PressOk(QWidget* widget)
{
    if (auto* box = qobject_cast<QMessageBox*>(widget)) {
        if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
            ok->click();
        }
    }
}

void Watcher::AcceptBoxes(const Seen& seen)
{
    // Becomes null if the box is deleted before the queued click runs.
    QPointer<QWidget> widget = seen.widget;
    // Deferred to a later turn of the loop, so the box does not close while Poll is still working
    // with it.
    QTimer::singleShot(0, [widget] {
        if (widget) {
            PressOk(widget);
        }
    });
}

void Watcher::Poll()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* w : windows) {
        const bool interesting = qobject_cast<QMessageBox*>(w) || qobject_cast<QFileDialog*>(w);
        // A hidden window is skipped without being marked, so a later poll reports it once it is
        // shown.
        if (!interesting || !w->isVisible() || m_handled.contains(w)) {
            continue;
        }
        // Marked before the handler runs: a handler that spins the event loop lets Poll run again,
        // and the same window would be reported twice.
        m_handled.insert(w);
        // A later window may get the same address and would be ignored if the old pointer stayed
        // in the set.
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
        // Counts message boxes only, and not this window: with two on screen the second one seen
        // gets 1.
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

// Sends the click to the native window at the button's place instead of to the button, so Qt's own
// dispatch applies, including blocking by a modal window. The window must have been shown, or it
// has no handle. A 100 by 30 button at (20, 40) in its window has its centre at (49, 14) and is
// clicked at (69, 54).
void ClickAsUser(QWidget* button)
{
    QWidget* top = button->window();
    QWindow* handle = top->windowHandle();
    QTest::mouseClick(handle, Qt::LeftButton, Qt::NoModifier,
                      button->mapTo(top, button->rect().center()));
}

QLineEdit* Box(const CMorvaDlg& dlg, int id)
{
    // The cast gives null when the control is of another type, so callers check the result.
    return qobject_cast<QLineEdit*>(dlg.GetDlgItem(id));
}

QAbstractButton* Button(const CMorvaDlg& dlg, int id)
{
    return qobject_cast<QAbstractButton*>(dlg.GetDlgItem(id));
}

// Takes a disabled encrypt button as the sign of a run. A missing button counts as no run.
bool RunWorks(const CMorvaDlg& dlg)
{
    const QAbstractButton* encrypt = Button(dlg, IDC_ENCRYPT);
    return encrypt && !encrypt->isEnabled();
}

CProgressWindow* ShownProgress(const CMorvaDlg& dlg)
{
    for (CProgressWindow* window : dlg.findChildren<CProgressWindow*>()) {
        // findChildren also returns hidden windows, so one that is merely kept by the dialog does
        // not count.
        if (window->isVisible()) {
            return window;
        }
    }
    return nullptr;
}

void EndAfter(QDialog& dlg, int ms)
{
    // With dlg as context the timer is dropped if the dialog is destroyed first, so the captured
    // reference cannot outlive it.
    QTimer::singleShot(ms, &dlg, [&dlg] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                // Boxes close before the dialog: their nested loops must return before the
                // dialog's own exec can.
                box->done(0);
            }
        }
        // Differs from Accepted (1) and Rejected (0), so the caller can recognise a run that was
        // cut off.
        dlg.done(-1);
    });
}

OnHide::OnHide(QWidget* widget, std::function<void()> onHide) : m_onHide(std::move(onHide))
{
    widget->installEventFilter(this);
}

bool OnHide::eventFilter(QObject*, QEvent* event)
{
    if (event->type() == QEvent::Hide) {
        m_onHide();
    }
    // Lets the event go on to the widget; true would swallow it.
    return false;
}

LoopTurns::LoopTurns(int periodMs)
{
    // The default coarse timer may fire some 5% off its period, which would blur the gaps
    // measured.
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] { Turn(); });
    m_timer.start(periodMs);
}

void LoopTurns::Start()
{
    m_clock.start();
    m_last = 0;
    m_longest = 0;
    m_turns = 0;
    m_measuring = true;
}

void LoopTurns::Stop()
{
    // Counts the stretch since the last turn too, or a loop that was stuck up to the end would go
    // unnoticed.
    Note();
    m_measuring = false;
}

void LoopTurns::Note()
{
    const qint64 now = m_clock.nsecsElapsed();
    // With turns at 10 and 20 ms and Stop at 95 ms, the gaps are 10, 10 and 75 ms, and m_longest
    // ends at 75,000,000 ns.
    m_longest = std::max(m_longest, now - m_last);
    m_last = now;
}

void LoopTurns::Turn()
{
    // The timer runs from construction on; ticks outside Start and Stop are dropped.
    if (!m_measuring) {
        return;
    }
    Note();
    ++m_turns;
    if (m_onTurn) {
        // Called after Note, so the time the callback takes falls into the next gap.
        m_onTurn();
    }
}

QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }

morva::test::path PathOf(const QString& path) { return morva::test::path(path.toStdString()); }

morva::test::Bytes BytesOf(const QByteArray& bytes)
{
    return morva::test::Bytes(bytes.begin(), bytes.end());
}

QByteArray QBytes(const morva::test::Bytes& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

bool TempDir::isValid() const { return QFileInfo(path()).isDir(); }

QString TempDir::path() const { return QString::fromStdString(Path().string()); }

QString TempDir::filePath(const QString& name) const { return QDir(path()).filePath(name); }

bool WriteBytes(const QString& path, const QByteArray& bytes)
{
    try {
        morva::test::WriteAll(PathOf(path), BytesOf(bytes));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

QByteArray ReadBytes(const QString& path)
{
    try {
        return QBytes(morva::test::ReadAll(PathOf(path)));
    } catch (const std::exception&) {
        // A file that cannot be read gives the same result as an empty one.
        return QByteArray();
    }
}

bool MakeSparse(const QString& path, qint64 size)
{
    QFile file(path);
    // Truncating drops old content, and resize then sets the length without writing data. The file
    // reads as zeros, and file systems with sparse files store no blocks for it.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.resize(size);
}

QByteArray SamplePlaintext(int size)
{
    return QBytes(morva::test::Pattern(static_cast<std::size_t>(size)));
}

QString PasswordKey(const QString& password)
{
    return Q(morva::test::PasswordKeyHex(password.toStdString()));
}

bool OpensslRc4(const QString& keyHex, const QString& in, const QString& out)
{
    try {
        morva::test::OpensslRc4File(keyHex.toStdString(), PathOf(in), PathOf(out));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

QString EncryptLog(const QString& source, const QString& destination)
{
    // The log is made with placeholders for the paths, then both are filled in one pass, so a
    // source path that itself contains %2 stays as it is.
    return Q(morva::test::EncryptLog(morva::test::Mode::Password, "%1", "%2"))
        .arg(source, destination);
}

QString DecryptLog(const QString& source, const QString& destination)
{
    return Q(morva::test::DecryptLog("%1", "%2")).arg(source, destination);
}

QString SourceOpenLog(morva::test::Routine routine, const QString& source)
{
    return Q(morva::test::SourceOpenLog(routine, "%1")).arg(source);
}

QString SourceNotOpenLog(const QString& source)
{
    return Q(morva::test::SourceNotOpenLog("%1")).arg(source);
}

QString Report(const QString& message, DWORD code)
{
    return Q(morva::test::Report(message.toStdString(), code));
}

Environment::Environment()
{
    // HOME and XDG_DATA_HOME by the shared key store's rules.
    const QString root = m_home.path();
    qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_CACHE_HOME", (root + QStringLiteral("/cache")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", (root + QStringLiteral("/runtime")).toUtf8());
    QDir(root).mkpath(QStringLiteral("runtime"));
    // The XDG rules want the runtime folder open to its owner alone.
    QFile::setPermissions(root + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

std::optional<CAppObject>& AppObject()
{
    // Created empty on the first call and shared by all callers, who decide when the object inside
    // is made and destroyed.
    static std::optional<CAppObject> object;
    return object;
}

}  // namespace uitest
