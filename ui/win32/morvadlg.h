// CMorvaDlg on the platform's own windows: dialog template 102 from the
// program's resources, run modally by the platform.
#pragma once

#include "cipher/cipher.h"
#include "ui/framework.h"

#include <span>

class CMorvaDlg : public CDialogEx {
public:
    explicit CMorvaDlg(CWnd* pParent = nullptr);
    ~CMorvaDlg() override;

    // The control of the template with id, or nullptr when the template has
    // no such id or the window is not made yet.
    HWND GetDlgItem(int id) const;

    // The image the platform shows while the minimised window is dragged.
    HICON OnQueryDragIcon() const;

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
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) override;
    // True when it painted: only the minimised window paints its icon itself.
    bool OnPaint();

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

    HICON m_hIcon = nullptr;
    CEdit m_editFirstPath;
    CEdit m_editSecondPath;
    CEdit m_editPassword;
    CEdit m_editLog;
    CEdit m_editErrors;
    CFileCipher m_cipher;
    CLongRun m_run;
};
