// A long run beside the window on the platform's own windows: the worker
// thread, the texts it hands to the window's thread, the window's busy state
// while it works, the progress window and the cancel, and the close requests
// that come meanwhile.
#include "ui/framework.h"

#include "platform/run_watch.h"

#include <algorithm>
#include <system_error>

namespace {

// Messages and timers of the window that a run uses.
constexpr UINT kTextsMessage = WM_APP + 0x40;  // texts wait in the queue
constexpr UINT kEndedMessage = WM_APP + 0x41;  // the routine has returned
constexpr UINT_PTR kProgressDueTimer = 0x4D01;
constexpr UINT_PTR kProgressTickTimer = 0x4D02;

// A run shorter than this shows no progress window: it would only flash.
constexpr UINT kProgressDelayMs = 500;
constexpr UINT kProgressPeriodMs = 100;

constexpr wchar_t kProgressClass[] = L"MorvaProgress";
constexpr wchar_t kCancelCaption[] = L"Przerwij";
constexpr wchar_t kAskToCancel[] = L"Praca nad plikiem jeszcze trwa. Przerwac ja i zamknac okno?";
constexpr wchar_t kYes[] = L"Tak";
constexpr wchar_t kNo[] = L"Nie";

// The progress window's controls.
constexpr int kNameId = 100;
constexpr int kBarId = 101;

// The name of a file for the progress window: what follows its last folder.
WString NameOf(const WString& path)
{
    const WString::size_type slash = path.find_last_of(L"\\/:");
    const WString name = slash == WString::npos ? path : path.substr(slash + 1);
    return name.empty() ? path : name;
}

// The question's yes and no buttons get the program's own words: the
// platform's message box names them in the system's language.
thread_local HHOOK t_questionHook = nullptr;

LRESULT CALLBACK NameTheButtons(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HCBT_ACTIVATE) {
        const auto box = reinterpret_cast<HWND>(wParam);
        SetDlgItemTextW(box, IDYES, kYes);
        SetDlgItemTextW(box, IDNO, kNo);
        UnhookWindowsHookEx(t_questionHook);
        t_questionHook = nullptr;
        return 0;
    }
    return CallNextHookEx(t_questionHook, code, wParam, lParam);
}

}  // namespace

// What the window's thread and the run's thread share. The watch lives on the
// run's thread, so it is reached only under the lock, and only while the
// routine runs; its last figures stay here.
struct CLongRun::Shared {
    HWND window = nullptr;
    std::mutex m;
    morva::platform::RunWatch* watch = nullptr;
    bool cancelled = false;
    std::uint64_t read = 0;
    std::int64_t size = -1;
    std::deque<std::pair<CEdit*, WString>> texts;
};

CLongRun::CLongRun(CDialogEx* window) : m_window(window) { m_window->m_pLongRun = this; }

CLongRun::~CLongRun()
{
    // Only a window destroyed with a run still working gets here with one:
    // the run must not outlive the boxes it writes.
    if (m_thread.joinable()) {
        Cancel();
        m_thread.join();
    }
    if (m_progress != nullptr) {
        DestroyWindow(m_progress);
    }
    if (m_window->m_pLongRun == this) {
        m_window->m_pLongRun = nullptr;
    }
}

void CLongRun::Run(const WString& source, const std::function<void()>& routine)
{
    // A command that goes on after a nested one finds that one's run still
    // working.
    WaitForEnd();
    if (m_closing) {
        return;
    }
    m_shared = std::make_shared<Shared>();
    m_shared->window = m_window->GetSafeHwnd();
    m_sourceName = NameOf(source);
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
            const std::lock_guard lock(shared->m);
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
        const std::lock_guard lock(shared->m);
        shared->read = watch.BytesRead();
        shared->size = watch.SourceSize();
        shared->watch = nullptr;
    }
    // After every text the routine queued, so those reach their boxes first.
    PostMessageW(shared->window, kEndedMessage, 0, 0);
}

CLongRun::Shared*& CLongRun::ThisThreadsRun()
{
    thread_local Shared* run = nullptr;
    return run;
}

// Handles the window's messages, and those of the windows it owns, until no
// run works.
void CLongRun::WaitForEnd()
{
    MSG msg;
    while (m_working) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1) {
            // The program is asked to end: the outer loop gets the request
            // once the run has ended.
            Cancel();
            if (got == 0) {
                while (m_working && GetMessageW(&msg, nullptr, 0, 0) > 0) {
                    TranslateMessage(&msg);
                    DispatchMessageW(&msg);
                }
                PostQuitMessage(0);
            }
            return;
        }
        const HWND dialog = m_window->GetSafeHwnd();
        if ((m_progress != nullptr && IsDialogMessageW(m_progress, &msg)) ||
            (dialog != nullptr && IsDialogMessageW(dialog, &msg))) {
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

bool CLongRun::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result)
{
    switch (message) {
    case kTextsMessage: DrainTexts(); return true;
    case kEndedMessage: Ended(); return true;
    case WM_TIMER:
        if (wParam == kProgressDueTimer) {
            KillTimer(m_window->GetSafeHwnd(), kProgressDueTimer);
            ShowProgress();
            return true;
        }
        if (wParam == kProgressTickTimer) {
            UpdateProgress();
            return true;
        }
        return false;
    case WM_SETCURSOR:
        // The window answers, but its commands wait: busy, not wait.
        if (m_busy && LOWORD(lParam) == HTCLIENT) {
            SetCursor(LoadCursorW(nullptr, IDC_APPSTARTING));
            result = TRUE;
            return true;
        }
        return false;
    default: return false;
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
    if (m_progress != nullptr) {
        // The user may have clicked into it: the keyboard goes back to the
        // window it came from.
        if (GetActiveWindow() == m_progress) {
            SetActiveWindow(m_window->GetSafeHwnd());
        }
        DestroyWindow(m_progress);
        m_progress = nullptr;
        m_bar = nullptr;
    }
    EndBusy();
    m_working = false;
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
        const std::lock_guard lock(shared->m);
        shared->texts.emplace_back(&edit, text);
    }
    PostMessageW(shared->window, kTextsMessage, 0, 0);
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
            const std::lock_guard lock(m_shared->m);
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
    const std::lock_guard lock(m_shared->m);
    m_shared->cancelled = true;
    if (m_shared->watch != nullptr) {
        m_shared->watch->Cancel();
    }
}

void CLongRun::BeginBusy()
{
    const HWND dialog = m_window->GetSafeHwnd();
    m_busy = true;
    m_disabled.clear();
    m_focusBefore = GetFocus();
    // A button about to be disabled passes the focus on first, so that the
    // keyboard still reaches the window; it gets it back at the end unless
    // the user has moved it meanwhile.
    for (int id : m_busyControls) {
        if (GetDlgItem(dialog, id) == m_focusBefore) {
            SendMessageW(dialog, WM_NEXTDLGCTL, 0, FALSE);
        }
    }
    for (int id : m_busyControls) {
        HWND control = GetDlgItem(dialog, id);
        if (control != nullptr && IsWindowEnabled(control)) {
            EnableWindow(control, FALSE);
            m_disabled.push_back(control);
        }
    }
    m_focusMovedTo = GetFocus() != m_focusBefore ? GetFocus() : nullptr;
    // The cursor over the window changes now, not at its next move.
    POINT at;
    if (GetCursorPos(&at)) {
        if (HWND under = WindowFromPoint(at); under == dialog || IsChild(dialog, under)) {
            SetCursor(LoadCursorW(nullptr, IDC_APPSTARTING));
        }
    }
    SetTimer(dialog, kProgressDueTimer, kProgressDelayMs, nullptr);
}

void CLongRun::EndBusy()
{
    const HWND dialog = m_window->GetSafeHwnd();
    KillTimer(dialog, kProgressDueTimer);
    KillTimer(dialog, kProgressTickTimer);
    m_busy = false;
    for (HWND control : m_disabled) {
        EnableWindow(control, TRUE);
    }
    m_disabled.clear();
    if (m_focusMovedTo != nullptr && GetFocus() == m_focusMovedTo && m_focusBefore != nullptr &&
        IsWindowEnabled(m_focusBefore)) {
        SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(m_focusBefore), TRUE);
    }
    m_focusBefore = m_focusMovedTo = nullptr;
    // The window's own cursor again, for the control under it.
    POINT at;
    if (GetCursorPos(&at)) {
        if (HWND under = WindowFromPoint(at); under == dialog || IsChild(dialog, under)) {
            SendMessageW(under, WM_SETCURSOR, reinterpret_cast<WPARAM>(under),
                         MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
        }
    }
}

// The progress window: a window of its own, owned by the dialog, laid out in
// the dialog's units and font.
void CLongRun::ShowProgress()
{
    if (!m_working || m_progress != nullptr) {
        return;
    }
    const HWND dialog = m_window->GetSafeHwnd();
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW cls{};
    if (!GetClassInfoExW(instance, kProgressClass, &cls)) {
        cls.cbSize = sizeof cls;
        cls.lpfnWndProc = &CLongRun::ProgressProc;
        cls.hInstance = instance;
        cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        cls.lpszClassName = kProgressClass;
        RegisterClassExW(&cls);
    }
    // Dialog units: a margin of 7, the name and the bar 200 wide, the button
    // 50 by 14 at the right.
    RECT r = {0, 0, 214, 62};
    MapDialogRect(dialog, &r);
    const int width = r.right;
    const int height = r.bottom;
    RECT unit = {7, 7, 57, 21};
    MapDialogRect(dialog, &unit);
    const int margin = unit.left;
    const int buttonW = unit.right - unit.left;
    const int buttonH = unit.bottom - unit.top;

    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    RECT frame = {0, 0, width, height};
    AdjustWindowRectEx(&frame, style, FALSE, WS_EX_DLGMODALFRAME);
    RECT owner;
    GetWindowRect(dialog, &owner);
    const int frameW = frame.right - frame.left;
    const int frameH = frame.bottom - frame.top;
    const int x = owner.left + (owner.right - owner.left - frameW) / 2;
    const int y = owner.top + (owner.bottom - owner.top - frameH) / 2;

    wchar_t title[256] = {};
    GetWindowTextW(dialog, title, 256);
    m_progress = CreateWindowExW(WS_EX_DLGMODALFRAME, kProgressClass, title, style, x, y, frameW,
                                 frameH, dialog, nullptr, instance, this);
    if (m_progress == nullptr) {
        return;
    }
    const auto font = static_cast<WPARAM>(SendMessageW(dialog, WM_GETFONT, 0, 0));
    const int textH = buttonH * 3 / 4;
    HWND name =
        CreateWindowExW(0, L"STATIC", m_sourceName.c_str(),
                        WS_CHILD | WS_VISIBLE | SS_LEFT | SS_ENDELLIPSIS | SS_NOPREFIX, margin,
                        margin, width - 2 * margin, textH, m_progress,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(kNameId)), instance, nullptr);
    m_bar = CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE | PBS_SMOOTH, margin,
                            margin + textH + margin / 2, width - 2 * margin, buttonH * 3 / 4,
                            m_progress, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kBarId)),
                            instance, nullptr);
    HWND button = CreateWindowExW(
        0, L"BUTTON", kCancelCaption, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON,
        width - margin - buttonW, height - margin - buttonH, buttonW, buttonH, m_progress,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDCANCEL)), instance, nullptr);
    for (HWND control : {name, m_bar, button}) {
        SendMessageW(control, WM_SETFONT, font, FALSE);
    }
    SendMessageW(m_bar, PBM_SETRANGE32, 0, 100);
    UpdateProgress();
    // The window that owns it stays usable, and what the user is typing there
    // keeps the keyboard.
    ShowWindow(m_progress, SW_SHOWNOACTIVATE);
    SetTimer(dialog, kProgressTickTimer, kProgressPeriodMs, nullptr);
}

void CLongRun::UpdateProgress()
{
    if (m_bar == nullptr || !m_shared) {
        return;
    }
    std::uint64_t read = 0;
    std::int64_t size = -1;
    {
        const std::lock_guard lock(m_shared->m);
        if (m_shared->watch != nullptr) {
            read = m_shared->watch->BytesRead();
            size = m_shared->watch->SourceSize();
        } else {
            read = m_shared->read;
            size = m_shared->size;
        }
    }
    int percent = 0;
    if (size > 0) {
        const auto total = static_cast<std::uint64_t>(size);
        percent = static_cast<int>(std::min(read, total) * 100 / total);
    }
    SendMessageW(m_bar, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
}

LRESULT CALLBACK CLongRun::ProgressProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<CLongRun*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    // "Przerwij", Escape and the close button all cancel; the window stays
    // until the run has ended, which is soon.
    const bool cancel =
        (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) || message == WM_CLOSE;
    if (cancel && self != nullptr) {
        EnableWindow(GetDlgItem(hWnd, IDCANCEL), FALSE);
        self->Cancel();
        return 0;
    }
    return DefWindowProcW(hWnd, message, wParam, lParam);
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
    const bool cancel = AskToCancel();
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

// The question, owned by the window; Enter keeps the run going.
bool CLongRun::AskToCancel()
{
    t_questionHook = SetWindowsHookExW(WH_CBT, &NameTheButtons, nullptr, GetCurrentThreadId());
    const int answer =
        m_window->MessageBox(kAskToCancel, nullptr, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    if (t_questionHook != nullptr) {
        UnhookWindowsHookEx(t_questionHook);
        t_questionHook = nullptr;
    }
    return answer == IDYES;
}
