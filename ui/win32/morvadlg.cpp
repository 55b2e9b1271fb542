// The main dialog's part that only the platform's own windows can do: the
// minimised window's painting of its icon.
#include "ui/morvadlg.h"

void CMorvaDlg::OnPaint()
{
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
}
