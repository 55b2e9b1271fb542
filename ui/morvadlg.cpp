// The parts of the main dialog that are the same on every framework: its
// construction, the binding of its boxes, its icon, the message map of its
// buttons and its dispatch, where the minimised window draws its icon, and
// the engine's routines on its two output boxes.
#include "ui/morvadlg.h"

#include "res/resource.h"

CMorvaDlg::CMorvaDlg(CWnd* pParent)
    : CDialogEx(IDD_MORVA_DIALOG, pParent), m_cipher(m_editLog, m_editErrors), m_run(this)
{
    if (CAppObject* app = CAppObject::Current()) {
        m_hIcon = app->LoadIcon(IDI_APP);
    }
    // While a run works, nothing may start another one.
    m_run.SetBusyControls({IDC_LOAD_FIRST, IDC_LOAD_SECOND, IDC_ENCRYPT, IDC_DECRYPT});
}

// The icon is the application's shared one, never destroyed here.
CMorvaDlg::~CMorvaDlg() = default;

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
    SetIcon(m_hIcon, true);
    SetIcon(m_hIcon, false);
    // A file dropped from a file manager onto a path box gives its path.
    m_editFirstPath.DragAcceptFiles();
    m_editSecondPath.DragAcceptFiles();
    // The framework gives the focus to the first control with a tab stop.
    return true;
}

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

bool CMorvaDlg::OnCommand(int id)
{
    for (const MessageMapEntry& entry : MessageMap()) {
        if (entry.id == id) {
            (this->*entry.handler)();
            return true;
        }
    }
    return false;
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
