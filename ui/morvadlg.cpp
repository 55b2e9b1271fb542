// The parts of the main dialog that are the same on every framework: the
// message map of its buttons, where the minimised window draws its icon, and
// the engine's routines on its two output boxes.
#include "ui/morvadlg.h"

#include "res/resource.h"

std::span<const CMorvaDlg::MessageMapEntry> CMorvaDlg::MessageMap()
{
    // The button commands, wired in this order.
    static const MessageMapEntry kMessageMap[] = {
        {IDC_LOAD_FIRST, &CMorvaDlg::OnLoadFirstFile},
        {IDC_LOAD_SECOND, &CMorvaDlg::OnLoadSecondFile},
        {IDC_ENCRYPT, &CMorvaDlg::OnEncrypt},
        {IDC_DECRYPT, &CMorvaDlg::OnDecrypt},
    };
    return kMessageMap;
}

int MinimisedIconOrigin(int clientExtent, int iconExtent)
{
    // Integer division truncates toward zero, so a client narrower than the
    // icon gives -15 for 0 and 32, not -16.
    return (clientExtent - iconExtent + 1) / 2;
}

bool CMorvaDlg::EncipherFile(LPCWSTR source, LPCWSTR destination, LPCWSTR password)
{
    return m_cipher.EncipherFile(source, destination, password);
}

bool CMorvaDlg::DecipherFile(LPCWSTR source, LPCWSTR destination, LPCWSTR password)
{
    return m_cipher.DecipherFile(source, destination, password);
}

void CMorvaDlg::ReportError(LPCWSTR message, DWORD code) { m_cipher.ReportError(message, code); }
