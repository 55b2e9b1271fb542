// The file chooser of the two load buttons on the platform's own windows: the
// platform's open-file dialog with the framework's settings, and the path it
// gives the button for its box.
#include "ui/morvadlg.h"

#include <commdlg.h>

#include <vector>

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

WString CMorvaDlg::ChooseFilePath()
{
    CFileDialog fileDialog(true, L".txt", nullptr, OFN_HIDEREADONLY, L"Txt files (*.txt)|*.txt||");
    WString fileName;
    if (fileDialog.DoModal() == IDOK) {
        fileName = fileDialog.GetPathName();
        return fileName;
    }
    return WString();
}
