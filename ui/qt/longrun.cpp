// A long run beside the window on Qt: the worker thread, the texts it hands to
// the window's thread, the window's busy state while it works, the progress
// window and the cancel, and the close requests that come meanwhile.
#include "ui/framework.h"

#include "platform/run_watch.h"

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

namespace {

// A run shorter than this shows no progress window: it would only flash.
constexpr int kProgressDelayMs = 500;
constexpr int kProgressPeriodMs = 100;
constexpr int kProgressWidth = 360;

const char kCancelCaption[] = "Przerwij";
const char kAskToCancel[] = "Praca nad plikiem jeszcze trwa. Przerwac ja i zamknac okno?";
const char kYes[] = "Tak";
const char kNo[] = "Nie";

}  // namespace

// What the window's thread and the run's thread share. The watch lives on the
// run's thread, so it is reached only under the lock, and only while the
// routine runs; its last figures stay here.
struct CLongRun::Shared {
    CLongRun* owner = nullptr;
    std::mutex m;
    morva::platform::RunWatch* watch = nullptr;
    bool cancelled = false;
    Figures last;
    std::deque<std::pair<CEdit*, WString>> texts;
};

CProgressWindow::CProgressWindow(QWidget* owner, const QString& sourceName,
                                 std::function<void()> cancel)
    : QDialog(owner), m_cancel(std::move(cancel))
{
    setObjectName(QStringLiteral("progress"));
    setWindowTitle(owner ? owner->windowTitle() : QCoreApplication::applicationName());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    // The window that owns it stays usable, its texts can still be copied,
    // and what the user is typing there keeps the keyboard.
    setWindowModality(Qt::NonModal);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFont(QApplication::font());

    m_name = new QLabel(this);
    m_name->setObjectName(QStringLiteral("source"));
    m_name->setText(fontMetrics().elidedText(sourceName, Qt::ElideMiddle, kProgressWidth));
    m_name->setToolTip(sourceName);
    m_bar = new QProgressBar(this);
    m_bar->setRange(0, 100);
    m_bar->setValue(0);
    m_bar->setFormat(QStringLiteral("%p%"));
    m_bar->setMinimumWidth(kProgressWidth);
    m_button = new QPushButton(QString::fromLatin1(kCancelCaption), this);
    m_button->setAutoDefault(false);
    connect(m_button, &QPushButton::clicked, this, [this] { reject(); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_button);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_name);
    layout->addWidget(m_bar);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void CProgressWindow::SetPercent(int percent) { m_bar->setValue(std::clamp(percent, 0, 100)); }

void CProgressWindow::Finish()
{
    m_finished = true;
    QDialog::done(QDialog::Accepted);
}

void CProgressWindow::done(int result)
{
    if (m_finished) {
        QDialog::done(result);
        return;
    }
    // Closing the window asks for what its button does; it stays until the
    // run has ended, which is soon.
    m_button->setEnabled(false);
    if (m_cancel) {
        m_cancel();
    }
}

CLongRun::CLongRun(CDialogEx* window) : m_window(window)
{
    m_window->m_pLongRun = this;
    m_progressDue.setSingleShot(true);
    m_progressDue.setTimerType(Qt::PreciseTimer);
    connect(&m_progressDue, &QTimer::timeout, this, &CLongRun::ShowProgress);
    connect(&m_progressTick, &QTimer::timeout, this, &CLongRun::UpdateProgress);
}

CLongRun::~CLongRun()
{
    // Only a window destroyed with a run still working gets here with one:
    // the run must not outlive the boxes it writes.
    if (m_thread.joinable()) {
        Cancel();
        m_thread.join();
    }
    if (m_busy) {
        QApplication::restoreOverrideCursor();
    }
    delete m_progress;
    if (m_window->m_pLongRun == this) {
        m_window->m_pLongRun = nullptr;
    }
}

void CLongRun::SetBusyControls(std::vector<int> ids) { m_busyControls = std::move(ids); }

void CLongRun::Run(const WString& source, std::function<void()> routine)
{
    QPointer<CLongRun> alive(this);
    // A command that goes on after a nested one (the user started it while
    // this one's warning waited) finds that one's run still working.
    while (alive && m_working) {
        WaitForEnd();
    }
    if (!alive) {
        return;
    }
    if (m_closing) {
        if (!m_window->isVisible()) {
            return;
        }
        m_closing = false;
    }

    m_shared = std::make_shared<Shared>();
    m_shared->owner = this;
    const QString path = ToQString(source);
    const QString name = QFileInfo(path).fileName();
    m_sourceName = name.isEmpty() ? path : name;
    m_working = true;
    BeginBusy();
    try {
        m_thread = std::thread(&CLongRun::Work, m_shared, routine);
    } catch (const std::system_error&) {
        // No thread to be had: the routine runs on the window's thread, which
        // then does not answer until it ends, and its texts follow as usual.
        Work(m_shared, routine);
    }
    WaitForEnd();
}

void CLongRun::Work(const std::shared_ptr<Shared>& shared, const std::function<void()>& routine)
{
    {
        morva::platform::RunWatch watch;
        {
            const std::lock_guard<std::mutex> lock(shared->m);
            shared->watch = &watch;
            if (shared->cancelled) {
                watch.Cancel();
            }
        }
        Shared*& current = ThisThreadsRun();
        Shared* const previous = current;
        current = shared.get();
        routine();
        current = previous;
        const std::lock_guard<std::mutex> lock(shared->m);
        shared->last = Figures{watch.BytesRead(), watch.SourceSize()};
        shared->watch = nullptr;
    }
    // After every text the routine queued, so those reach their boxes first.
    CLongRun* const owner = shared->owner;
    QMetaObject::invokeMethod(
        owner, [owner] { owner->Ended(); }, Qt::QueuedConnection);
}

CLongRun::Shared*& CLongRun::ThisThreadsRun()
{
    thread_local Shared* run = nullptr;
    return run;
}

void CLongRun::WaitForEnd()
{
    if (!m_working) {
        return;
    }
    QEventLoop loop;
    m_waiting.push_back(&loop);
    QPointer<CLongRun> alive(this);
    loop.exec();
    if (alive) {
        m_waiting.erase(std::remove(m_waiting.begin(), m_waiting.end(), &loop), m_waiting.end());
    }
}

void CLongRun::Ended()
{
    if (!m_working) {
        return;
    }
    DrainTexts();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    UpdateProgress();
    if (m_progress) {
        // The user may have clicked into it: the keyboard goes back to the
        // window it came from.
        if (m_progress->isActiveWindow()) {
            m_window->activateWindow();
        }
        m_progress->Finish();
        m_progress->deleteLater();
    }
    EndBusy();
    m_working = false;
    for (QEventLoop* loop : m_waiting) {
        loop->quit();
    }
    if (m_closeAfterRun) {
        const std::function<void()> close = std::move(m_closeAfterRun);
        m_closeAfterRun = nullptr;
        close();
    }
}

bool CLongRun::QueueText(CEdit& edit, const WString& text)
{
    Shared* const shared = ThisThreadsRun();
    if (shared == nullptr) {
        return false;
    }
    {
        const std::lock_guard<std::mutex> lock(shared->m);
        shared->texts.emplace_back(&edit, text);
    }
    CLongRun* const owner = shared->owner;
    QMetaObject::invokeMethod(
        owner, [owner] { owner->DrainTexts(); }, Qt::QueuedConnection);
    return true;
}

void CLongRun::DrainTexts()
{
    // The queue of the run that works; a drain asked for by an earlier run
    // finds it empty.
    if (!m_shared) {
        return;
    }
    for (;;) {
        std::pair<CEdit*, WString> next;
        {
            const std::lock_guard<std::mutex> lock(m_shared->m);
            if (m_shared->texts.empty()) {
                return;
            }
            next = std::move(m_shared->texts.front());
            m_shared->texts.pop_front();
        }
        next.first->SetWindowText(next.second);
    }
}

void CLongRun::Cancel()
{
    if (!m_shared || !m_working) {
        return;
    }
    const std::lock_guard<std::mutex> lock(m_shared->m);
    m_shared->cancelled = true;
    if (m_shared->watch != nullptr) {
        m_shared->watch->Cancel();
    }
}

CLongRun::Figures CLongRun::Progress() const
{
    if (!m_shared) {
        return Figures{};
    }
    const std::lock_guard<std::mutex> lock(m_shared->m);
    if (m_shared->watch != nullptr) {
        return Figures{m_shared->watch->BytesRead(), m_shared->watch->SourceSize()};
    }
    return m_shared->last;
}

void CLongRun::BeginBusy()
{
    m_busy = true;
    m_disabled.clear();
    // The window's own focus widget: the one that has the keyboard, or will
    // when the window is active again.
    m_focusBefore = m_window->focusWidget();
    for (int id : m_busyControls) {
        QWidget* control = m_window->GetDlgItem(id);
        if (control && control->isEnabled()) {
            control->setEnabled(false);
            m_disabled.push_back(control);
        }
    }
    // A disabled button passes its focus on; it gets it back at the end
    // unless the user has moved it meanwhile.
    m_focusMoved = m_focusBefore && m_window->focusWidget() != m_focusBefore;
    m_focusMovedTo = m_window->focusWidget();
    // The window answers, but its commands wait: busy, not wait.
    QApplication::setOverrideCursor(QCursor(Qt::BusyCursor));
    m_progressDue.start(kProgressDelayMs);
}

void CLongRun::EndBusy()
{
    m_progressDue.stop();
    m_progressTick.stop();
    if (m_busy) {
        QApplication::restoreOverrideCursor();
        m_busy = false;
    }
    for (const QPointer<QWidget>& control : m_disabled) {
        if (control) {
            control->setEnabled(true);
        }
    }
    m_disabled.clear();
    if (m_focusMoved && m_focusBefore && m_focusBefore->isEnabled() &&
        m_window->focusWidget() == m_focusMovedTo) {
        m_focusBefore->setFocus(Qt::OtherFocusReason);
    }
    m_focusMoved = false;
}

void CLongRun::ShowProgress()
{
    if (!m_working || m_progress) {
        return;
    }
    m_progress = new CProgressWindow(m_window, m_sourceName, [this] { Cancel(); });
    UpdateProgress();
    m_progress->show();
    m_progressTick.start(kProgressPeriodMs);
}

void CLongRun::UpdateProgress()
{
    if (!m_progress) {
        return;
    }
    const Figures figures = Progress();
    int percent = 0;
    if (figures.size > 0) {
        const std::uint64_t size = static_cast<std::uint64_t>(figures.size);
        percent = static_cast<int>(std::min<std::uint64_t>(figures.read, size) * 100 / size);
    }
    m_progress->SetPercent(percent);
}

bool CLongRun::DeferClose(std::function<void()> close)
{
    if (!m_working) {
        return false;
    }
    if (m_asking || m_closeAfterRun) {
        return true;
    }
    m_asking = true;
    QPointer<CLongRun> alive(this);
    const bool cancel = AskToCancel();
    if (!alive) {
        return true;
    }
    m_asking = false;
    if (!cancel) {
        return true;
    }
    m_closing = true;
    if (!m_working) {
        // It ended while the question waited: close now.
        return false;
    }
    m_closeAfterRun = std::move(close);
    Cancel();
    return true;
}

bool CLongRun::AskToCancel()
{
    QMessageBox box(QMessageBox::Question, QCoreApplication::applicationName(),
                    QString::fromLatin1(kAskToCancel), QMessageBox::Yes | QMessageBox::No,
                    m_window);
    box.setFont(QApplication::font());
    box.button(QMessageBox::Yes)->setText(QString::fromLatin1(kYes));
    box.button(QMessageBox::No)->setText(QString::fromLatin1(kNo));
    // Enter and Escape both keep the run going.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}
