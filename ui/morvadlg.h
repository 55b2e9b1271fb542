// CMorvaDlg, the program's one window: three input boxes, two load buttons,
// the encrypt and decrypt buttons, the log and error boxes, OK and Cancel.
// One class for both builds, on the framework's roles (ui/framework.h); what
// only one toolkit can do is in the dialog's part of that toolkit's folder
// (morvadlg.cpp and filechooser.cpp of ui/qt/ and ui/win32/).
#pragma once

#include "cipher/cipher.h"
#include "ui/framework.h"

#include <cstdint>
#include <span>

// Size in bytes of the named file, opened for reading only; 0 when it cannot
// be opened (missing, a folder, not readable, not a regular file), -1 when it
// opened but its size could not be read.
std::int64_t MeasureFileSize(LPCWSTR path);

// Where the minimised window draws its icon along one axis: centred, the
// odd pixel to the right, rounded toward zero when the icon is the larger.
int MinimisedIconOrigin(int clientExtent, int iconExtent);

class CMorvaDlg : public CDialogEx {
public:
    explicit CMorvaDlg(CWnd* pParent = nullptr);
    ~CMorvaDlg() override;

    // The image the platform shows while the minimised window is dragged.
    HICON OnQueryDragIcon() const override;

    // Button handlers, reached through the message map.
    void OnLoadFirstFile();
    void OnLoadSecondFile();
    void OnEncrypt();
    void OnDecrypt();

    // The engine's routines, run on this dialog's log and error boxes.
    bool EncipherFile(LPCWSTR source, LPCWSTR destination, LPCWSTR password);
    bool DecipherFile(LPCWSTR source, LPCWSTR destination, LPCWSTR password);
    void ReportError(LPCWSTR message, DWORD code);

protected:
    void DoDataExchange() override;
    bool OnInitDialog() override;
    bool OnCommand(int id) override;
    // The minimised window draws its icon.
    void OnPaint() override;

private:
    using Handler = void (CMorvaDlg::*)();
    using CipherRoutine = bool (CMorvaDlg::*)(LPCWSTR, LPCWSTR, LPCWSTR);
    struct MessageMapEntry {
        int id;
        Handler handler;
    };
    // The message map of the buttons, in its order.
    static std::span<const MessageMapEntry> MessageMap();

    void RunCommand(const char* missingInput, CipherRoutine routine);
    WString ChooseFilePath();

    HICON m_hIcon{};
    CEdit m_editFirstPath;
    CEdit m_editSecondPath;
    CEdit m_editPassword;
    CEdit m_editLog;
    CEdit m_editErrors;
    CFileCipher m_cipher;
    // Last, so that a run still working ends before the boxes and the engine
    // it uses go.
    CLongRun m_run;
};
