// The framework's roles on the platform's own windows: the application
// object's start-up and icon, a window's message box, the modal dialog made
// from a template, the edit-control object with its dropped files, and the
// message boxes of the commands.
#include "ui/framework.h"

#include <shellapi.h>

#include <cassert>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A dialog's object while DialogBoxParamW makes its window: the messages
// before WM_INITDIALOG carry no pointer to it yet.
thread_local CDialogEx* t_creating = nullptr;

// The name of the program, the title of its message boxes.
constexpr wchar_t kAppName[] = L"Morva";

}  // namespace

bool CAppObject::InitInstance()
{
    if ((m_restartFlags & RESTART_SUPPORT_RESTART) != 0) {
        // The same program, without arguments, as it was started.
        RegisterApplicationRestart(nullptr, 0);
    }
    return true;
}

void CAppObject::SetRegistryKey(LPCWSTR key) { m_registryKey = key != nullptr ? key : L""; }

HICON CAppObject::LoadIcon(int id) const
{
    return ::LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id));
}

int CWnd::MessageBox(LPCWSTR text, LPCWSTR caption, UINT type) const
{
    if (caption == nullptr) {
        caption = kAppName;
    }
    return ::MessageBoxW(m_hWnd, text, caption, type);
}

CDialogEx::CDialogEx(UINT templateId, CWnd* pParent) : m_templateId(templateId), m_pParent(pParent)
{}

INT_PTR CDialogEx::DoModal()
{
    HWND owner = m_pParent != nullptr ? m_pParent->GetSafeHwnd() : nullptr;
    t_creating = this;
    const INT_PTR result =
        DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_templateId), owner,
                        &CDialogEx::DialogProc, reinterpret_cast<LPARAM>(this));
    t_creating = nullptr;
    m_hWnd = nullptr;
    return result;
}

HWND CDialogEx::GetDlgItem(int id) const
{
    return m_hWnd != nullptr ? ::GetDlgItem(m_hWnd, id) : nullptr;
}

void CDialogEx::SetIcon(HICON icon, bool bigIcon)
{
    SendMessageW(m_hWnd, WM_SETICON, bigIcon ? ICON_BIG : ICON_SMALL,
                 reinterpret_cast<LPARAM>(icon));
}

HICON CDialogEx::OnQueryDragIcon() const { return nullptr; }

bool CDialogEx::OnInitDialog()
{
    DoDataExchange();
    return true;
}

void CDialogEx::DoDataExchange() {}

bool CDialogEx::OnCommand(int) { return false; }

void CDialogEx::OnPaint()
{
    // Nothing to draw: the area counts as painted.
    PAINTSTRUCT ps;
    BeginPaint(m_hWnd, &ps);
    EndPaint(m_hWnd, &ps);
}

void CDialogEx::EndDialog(INT_PTR result) { ::EndDialog(m_hWnd, result); }

INT_PTR CALLBACK CDialogEx::DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<CDialogEx*>(GetWindowLongPtrW(hWnd, DWLP_USER));
    if (self == nullptr) {
        if (t_creating == nullptr) {
            return FALSE;
        }
        self = t_creating;
        self->m_hWnd = hWnd;
        SetWindowLongPtrW(hWnd, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
    }
    if (message == WM_INITDIALOG) {
        // True: the platform sets the focus; false: the hook set it itself.
        return self->OnInitDialog() ? TRUE : FALSE;
    }
    if (INT_PTR result = 0; self->m_pLongRun != nullptr &&
                            self->m_pLongRun->OnMessage(message, wParam, lParam, result)) {
        SetWindowLongPtrW(hWnd, DWLP_MSGRESULT, result);
        return TRUE;
    }
    switch (message) {
    case WM_PAINT:
        // The platform paints the dialog; only the minimised window paints
        // itself.
        if (!IsIconic(hWnd)) {
            return FALSE;
        }
        self->OnPaint();
        SetWindowLongPtrW(hWnd, DWLP_MSGRESULT, 0);
        return TRUE;
    case WM_QUERYDRAGICON:
        // Its result is the procedure's own; none lets the platform choose.
        return reinterpret_cast<INT_PTR>(self->OnQueryDragIcon());
    case WM_COMMAND:
        if (HIWORD(wParam) != BN_CLICKED) {
            return FALSE;
        }
        if (self->OnCommand(LOWORD(wParam))) {
            SetWindowLongPtrW(hWnd, DWLP_MSGRESULT, 0);
            return TRUE;
        }
        // OK and Cancel, also from Enter, Escape and the title-bar close, end
        // the modal run; while a long run works, once the user has agreed to
        // cancel it and it has ended.
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            const INT_PTR result = LOWORD(wParam);
            if (self->m_pLongRun == nullptr ||
                !self->m_pLongRun->DeferClose([self, result] { self->EndDialog(result); })) {
                self->EndDialog(result);
            }
            return TRUE;
        }
        return FALSE;
    default: return FALSE;
    }
}

void CEdit::Attach(HWND box)
{
    assert(m_hWnd == nullptr && box != nullptr && "each box is bound once");
    m_hWnd = box;
}

int CEdit::GetWindowTextLength() const
{
    return m_hWnd != nullptr ? ::GetWindowTextLengthW(m_hWnd) : 0;
}

void CEdit::GetWindowText(WString& text) const
{
    text.clear();
    if (m_hWnd == nullptr) {
        return;
    }
    const int length = ::GetWindowTextLengthW(m_hWnd);
    if (length <= 0) {
        return;
    }
    std::vector<wchar_t> buffer(static_cast<std::size_t>(length) + 1);
    const int got = ::GetWindowTextW(m_hWnd, buffer.data(), length + 1);
    text.assign(buffer.data(), static_cast<std::size_t>(got > 0 ? got : 0));
}

void CEdit::SetWindowText(const WString& text)
{
    if (m_hWnd != nullptr) {
        ::SetWindowTextW(m_hWnd, text.c_str());
    }
}

void CEdit::SetText(const WString& text)
{
    if (!CLongRun::QueueText(*this, text)) {
        SetWindowText(text);
    }
}

void CEdit::DragAcceptFiles(bool accept)
{
    if (m_hWnd == nullptr) {
        return;
    }
    ::DragAcceptFiles(m_hWnd, accept ? TRUE : FALSE);
    if (accept) {
        SetWindowSubclass(m_hWnd, &CEdit::DropProc, 1, reinterpret_cast<DWORD_PTR>(this));
    } else {
        RemoveWindowSubclass(m_hWnd, &CEdit::DropProc, 1);
    }
}

// The box's own window procedure, with the drops it takes first.
LRESULT CALLBACK CEdit::DropProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                 DWORD_PTR self)
{
    if (message != WM_DROPFILES) {
        return DefSubclassProc(hWnd, message, wParam, lParam);
    }
    auto drop = reinterpret_cast<HDROP>(wParam);
    if (DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0) == 1) {
        const UINT length = DragQueryFileW(drop, 0, nullptr, 0);
        std::vector<wchar_t> path(static_cast<std::size_t>(length) + 1, L'\0');
        const UINT got = DragQueryFileW(drop, 0, path.data(), length + 1);
        const DWORD attributes =
            got > 0 ? GetFileAttributesW(path.data()) : INVALID_FILE_ATTRIBUTES;
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            reinterpret_cast<CEdit*>(self)->SetWindowText(WString(path.data(), got));
        }
    }
    DragFinish(drop);
    return 0;
}

void DDX_Control(CDialogEx& dialog, int id, CEdit& edit) { edit.Attach(dialog.GetDlgItem(id)); }

void MessageBoxOfWindow(CWnd* window, const char* text)
{
    // The commands' texts are plain ASCII; the platform's code page widens
    // them as MessageBoxA would.
    const int length = static_cast<int>(std::strlen(text));
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, length, wide.data(), length);
    window->MessageBox(wide.c_str());
}

void MessageBoxWithoutOwner(const char* text, const char* title)
{
    MessageBoxA(nullptr, text, title, MB_OK);
}
