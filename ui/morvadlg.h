// CMorvaDlg, the program's one window: three input boxes, two load buttons,
// the encrypt and decrypt buttons, the log and error boxes, OK and Cancel.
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

#ifdef _WIN32
#include "ui/win32/morvadlg.h"
#else

#include <QDialog>
#include <QIcon>

#include <map>

class QPaintEvent;

class CMorvaDlg : public QDialog {
public:
    explicit CMorvaDlg(QWidget* pParent = nullptr);
    ~CMorvaDlg() override;

    // The widget of a template control, or nullptr when the template has no
    // such id or the window is not made yet.
    QWidget* GetDlgItem(int id) const;

    // The image the platform would show while the minimised window is dragged.
    QIcon OnQueryDragIcon() const;

    // Button handlers, reached through the message map.
    void OnLoadFirstFile();
    void OnLoadSecondFile();
    void OnEncrypt();
    void OnDecrypt();

    // The engine's routines, run on this dialog's log and error boxes.
    bool EncipherFile(LPCWSTR source, LPCWSTR destination, LPCWSTR password);
    bool DecipherFile(LPCWSTR source, LPCWSTR destination, LPCWSTR password);
    void ReportError(LPCWSTR message, DWORD code);

    void setVisible(bool visible) override;
    // OK, Cancel, Enter, Escape and the title-bar close end the dialog here;
    // while a run works they ask to cancel it first, and the dialog goes only
    // once it has ended.
    void done(int result) override;

protected:
    virtual void DoDataExchange();
    virtual bool OnInitDialog();
    void paintEvent(QPaintEvent* event) override;

private:
    using Handler = void (CMorvaDlg::*)();
    using CipherRoutine = bool (CMorvaDlg::*)(LPCWSTR, LPCWSTR, LPCWSTR);
    struct MessageMapEntry {
        int id;
        Handler handler;
    };
    // The message map of the buttons, in its order.
    static std::span<const MessageMapEntry> MessageMap();

    // Makes the window's widgets from the template.
    void CreateFromTemplate();
    void SetFirstFocus();
    void BindControl(int id, CEdit& edit);
    void OnPaint();

    void RunCommand(const char* missingInput, CipherRoutine routine);
    WString ChooseFilePath();

    QIcon m_hIcon;
    CEdit m_editFirstPath;
    CEdit m_editSecondPath;
    CEdit m_editPassword;
    CEdit m_editLog;
    CEdit m_editErrors;
    CFileCipher m_cipher;
    // Last, so that a run still working ends before the boxes and the engine
    // it uses go.
    CLongRun m_run;

    bool m_initialised = false;
    std::map<int, QWidget*> m_controls;
};

#endif
