// The main dialog on the platform's own windows: its construction, the
// binding of its boxes, its icon, its minimised painting and the dispatch of
// its message map.
#include "ui/morvadlg.h"

#include "res/resource.h"

#include <cstring>
#include <string>

CMorvaDlg::CMorvaDlg(CWnd* pParent)
    : CDialogEx(IDD_MORVA_DIALOG, pParent), m_cipher(m_editLog, m_editErrors), m_run(this)
{
    if (CAppObject* app = CAppObject::Current()) {
        m_hIcon = app->LoadIcon(IDI_APP);
    }
}

// The icon is the application's shared one, never destroyed here.
CMorvaDlg::~CMorvaDlg() = default;

HWND CMorvaDlg::GetDlgItem(int id) const
{
    return m_hWnd != nullptr ? ::GetDlgItem(m_hWnd, id) : nullptr;
}

HICON CMorvaDlg::OnQueryDragIcon() const { return m_hIcon; }

void CMorvaDlg::DoDataExchange()
{
    CDialogEx::DoDataExchange();
    DDX_Control(*this, IDC_FIRST_PATH, m_editFirstPath);
    DDX_Control(*this, IDC_SECOND_PATH, m_editSecondPath);
    DDX_Control(*this, IDC_PASSWORD, m_editPassword);
    DDX_Control(*this, IDC_LOG, m_editLog);
    DDX_Control(*this, IDC_ERRORS, m_editErrors);
}

bool CMorvaDlg::OnInitDialog()
{
    CDialogEx::OnInitDialog();
    SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
    // The platform gives the focus to the first control with a tab stop.
    return true;
}

bool CMorvaDlg::OnMessage(UINT message, WPARAM wParam, LPARAM, INT_PTR& result)
{
    switch (message) {
    case WM_PAINT: result = 0; return OnPaint();
    case WM_QUERYDRAGICON: result = reinterpret_cast<INT_PTR>(OnQueryDragIcon()); return true;
    case WM_COMMAND:
        if (HIWORD(wParam) != BN_CLICKED) {
            return false;
        }
        for (const MessageMapEntry& entry : MessageMap()) {
            if (entry.id == LOWORD(wParam)) {
                (this->*entry.handler)();
                result = 0;
                return true;
            }
        }
        return false;
    default: return false;
    }
}

bool CMorvaDlg::OnPaint()
{
    if (!IsIconic(m_hWnd)) {
        return false;
    }
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(m_hWnd, &ps);
    SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    const int cxIcon = GetSystemMetrics(SM_CXICON);
    const int cyIcon = GetSystemMetrics(SM_CYICON);
    RECT rect = {0, 0, 0, 0};
    GetClientRect(m_hWnd, &rect);
    const int x = MinimisedIconOrigin(rect.right - rect.left, cxIcon);
    const int y = MinimisedIconOrigin(rect.bottom - rect.top, cyIcon);
    DrawIcon(dc, x, y, m_hIcon);
    EndPaint(m_hWnd, &ps);
    return true;
}
