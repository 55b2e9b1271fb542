// The commands of the main dialog, the same on every framework: encrypt and
// decrypt (the input check, the two warnings about the files, then the
// engine's run) and the two load buttons. The rules, their order and the
// texts live here alone; the dialog framework is reached only through its
// roles (ui/framework.h), so any framework's dialog shares them.
#include "ui/morvadlg.h"

namespace {

const char kMissingInputEncrypt[] = "Nie podales rzadnych argumentow";
const char kMissingInputDecrypt[] = "Nie podales zadnych argumentow";
const char kFirstFileEmpty[] = "Blad! Plik z danymi do szyfrowania jest pusty";
const char kSecondFileNotEmpty[] =
    "Blad! Plik, do ktorego maja zostac zapisane zdeszyfrowane dane nie jest pusty";
const char kWarningTitle[] = "dane";

}  // namespace

std::int64_t MeasureFileSize(LPCWSTR path)
{
    // Read access only, and sharing both ways, so a read-only file is
    // measured and nobody else is locked out. The platform layer refuses
    // folders, pipes and devices at once, where a stream open on a pipe would
    // wait for a writer and freeze the window.
    HANDLE hFile = CreateFileW(path, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        return 0;
    }
    LARGE_INTEGER size;
    size.QuadPart = 0;
    const bool measured = GetFileSizeEx(hFile, &size) != FALSE;
    CloseHandle(hFile);
    return measured ? size.QuadPart : -1;
}

void CMorvaDlg::OnEncrypt() { RunCommand(kMissingInputEncrypt, &CMorvaDlg::EncipherFile); }

void CMorvaDlg::OnDecrypt() { RunCommand(kMissingInputDecrypt, &CMorvaDlg::DecipherFile); }

void CMorvaDlg::RunCommand(const char* missingInput, CipherRoutine routine)
{
    if (m_editFirstPath.GetWindowTextLength() == 0) {
        MessageBoxOfWindow(this, missingInput);
        return;
    }
    if (m_editSecondPath.GetWindowTextLength() == 0) {
        MessageBoxOfWindow(this, missingInput);
        return;
    }

    WString pszSourceFile;
    WString pszDestinationFile;
    WString pszPassword;
    m_editFirstPath.GetWindowText(pszSourceFile);
    m_editSecondPath.GetWindowText(pszDestinationFile);
    m_editPassword.GetWindowText(pszPassword);
    LPCWSTR source = pszSourceFile.c_str();
    LPCWSTR destination = pszDestinationFile.c_str();
    LPCWSTR password = pszPassword.c_str();

    if (MeasureFileSize(source) == 0) {
        MessageBoxWithoutOwner(kFirstFileEmpty, kWarningTitle);
    }
    if (MeasureFileSize(destination) != 0) {
        MessageBoxWithoutOwner(kSecondFileNotEmpty, kWarningTitle);
    }
    // The run works beside the window, which keeps answering meanwhile. This
    // returns once it has ended, so the three strings outlive it.
    m_run.Run(pszSourceFile, [this, routine, source, destination, password] {
        (this->*routine)(source, destination, password);
    });
}

// A cancelled choice empties the box too.
void CMorvaDlg::OnLoadFirstFile()
{
    const WString text = ChooseFilePath();
    m_editFirstPath.SetWindowText(text);
}

void CMorvaDlg::OnLoadSecondFile()
{
    const WString text = ChooseFilePath();
    m_editSecondPath.SetWindowText(text);
}
