#include "ui/win32/framework.h"

#include <commdlg.h>

#include <cassert>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A dialog's object while DialogBoxParamW makes its window: the messages
// before WM_INITDIALOG carry no pointer to it yet.
thread_local CDialogEx* t_creating = nullptr;

}  // namespace

bool CAppObject::InitInstance()
{
    if ((m_restartFlags & RESTART_SUPPORT_RESTART) != 0) {
        // The same program, without arguments, as it was started.
        RegisterApplicationRestart(nullptr, 0);
    }
    return true;
}

void CAppObject::SetRestartManagerSupport(std::uint32_t flags) { m_restartFlags = flags; }

void CAppObject::EnableControlContainer() {}

void CAppObject::SetRegistryKey(LPCWSTR key) { m_registryKey = key != nullptr ? key : L""; }

HICON CAppObject::LoadIcon(int id) const
{
    return ::LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id));
}

LPCWSTR CAppObject::AppName() const { return L"Morva"; }

int CWnd::MessageBox(LPCWSTR text, LPCWSTR caption, UINT type) const
{
    if (caption == nullptr) {
        caption = CAppObject::Current() != nullptr ? CAppObject::Current()->AppName() : L"Morva";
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

bool CDialogEx::OnInitDialog()
{
    DoDataExchange();
    return true;
}

void CDialogEx::DoDataExchange() {}

bool CDialogEx::OnMessage(UINT, WPARAM, LPARAM, INT_PTR&) { return false; }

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
    INT_PTR result = 0;
    if (self->OnMessage(message, wParam, lParam, result)) {
        // These few give their result as the procedure's own; every other
        // one through DWLP_MSGRESULT.
        const bool direct = message == WM_QUERYDRAGICON ||
                            (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC);
        if (direct) {
            return result;
        }
        SetWindowLongPtrW(hWnd, DWLP_MSGRESULT, result);
        return TRUE;
    }
    // OK and Cancel, also from Enter and Escape, end the modal run.
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED &&
        (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        self->EndDialog(LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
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

void DDX_Control(CWnd& dialog, int id, CEdit& edit)
{
    edit.Attach(GetDlgItem(dialog.GetSafeHwnd(), id));
}

void CLongRun::Run(const WString&, const std::function<void()>& routine) { routine(); }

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

CFileDialog::CFileDialog(bool openDialog, LPCWSTR defaultExtension, LPCWSTR fileName, DWORD flags,
                         LPCWSTR filter, CWnd* pParent)
    : m_open(openDialog), m_flags(flags), m_pParent(pParent)
{
    if (defaultExtension != nullptr) {
        // The platform's structure takes it without the period.
        m_defaultExtension = defaultExtension[0] == L'.' ? defaultExtension + 1 : defaultExtension;
    }
    if (fileName != nullptr) {
        m_fileName = fileName;
    }
    // "Display|pattern|...||" becomes "Display\0pattern\0...\0\0".
    if (filter != nullptr) {
        for (LPCWSTR p = filter; *p != 0; ++p) {
            m_filter += *p == L'|' ? L'\0' : *p;
        }
    }
    m_filter += L'\0';
}

INT_PTR CFileDialog::DoModal()
{
    // Room for the longest path the platform's wide calls take.
    std::vector<wchar_t> file(32768, L'\0');
    m_fileName.copy(file.data(), file.size() - 1);

    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    CWnd* owner = m_pParent;
    if (owner == nullptr && CAppObject::Current() != nullptr) {
        owner = CAppObject::Current()->m_pMainWnd;
    }
    ofn.hwndOwner = owner != nullptr ? owner->GetSafeHwnd() : nullptr;
    ofn.lpstrFilter = m_filter.size() > 1 ? m_filter.c_str() : nullptr;
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrDefExt = m_defaultExtension.empty() ? nullptr : m_defaultExtension.c_str();
    // The newer style of the platform's file dialog, resizable.
    ofn.Flags = m_flags | OFN_EXPLORER | OFN_ENABLESIZING;

    const BOOL chosen = m_open ? GetOpenFileNameW(&ofn) : GetSaveFileNameW(&ofn);
    if (!chosen) {
        m_path.clear();
        return IDCANCEL;
    }
    m_path = file.data();
    return IDOK;
}

ShellManager* CreateShellManager() { return nullptr; }
