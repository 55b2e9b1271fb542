// The roles of the dialog framework (ui/framework.h, which includes this) on
// the platform's own window calls (user32, comctl32, comdlg32), in one place
// each: a window and its icon, the modal dialog made from a template, the
// edit-control object bound to a box of the dialog, a long run, and the
// open-file dialog.
#pragma once

#include "cipher/cipher.h"

#include <commctrl.h>

#include <cstdint>
#include <functional>
#include <vector>

// A window of the program: the handle, once the window exists.
class CWnd {
public:
    virtual ~CWnd() = default;
    HWND GetSafeHwnd() const { return m_hWnd; }
    // A message box owned by this window, which is disabled while it shows;
    // without a title, the program's name.
    int MessageBox(LPCWSTR text, LPCWSTR caption = nullptr, UINT type = MB_OK) const;

protected:
    HWND m_hWnd = nullptr;
};

// A modal dialog made from a dialog template of the program's resources.
class CDialogEx : public CWnd {
public:
    explicit CDialogEx(UINT templateId, CWnd* pParent = nullptr);

    // Runs the dialog until EndDialog; its result, or -1 when the window
    // could not be made.
    INT_PTR DoModal();

    // The control of the template with id, or nullptr when the template has
    // no such id or the window is not made yet.
    HWND GetDlgItem(int id) const;
    // The icon of the title bar (small) or of the task switcher (big).
    void SetIcon(HICON icon, bool bigIcon);
    // The image the platform shows while the minimised window is dragged;
    // none unless the dialog says (the platform then draws its own).
    virtual HICON OnQueryDragIcon() const;

protected:
    // Once the window and its controls exist: the first data exchange. True
    // lets the platform give the focus to the first control with a tab stop.
    virtual bool OnInitDialog();
    virtual void DoDataExchange();
    // A click on a button of the template: true when the dialog's message
    // map has it. OK and Cancel that it leaves end the modal run.
    virtual bool OnCommand(int id);
    // The minimised window's painting, the only painting left to the dialog;
    // nothing of its own unless the dialog says.
    virtual void OnPaint();
    // The default handling of OK and Cancel: the modal run ends.
    void EndDialog(INT_PTR result);

private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

    UINT m_templateId;
    CWnd* m_pParent;
};

// The edit-control object of the dialog: bound once to a box by id, then the
// only way the program reads or replaces the box's text. It is also a text
// target of the engine, so the log and error boxes take the engine's texts
// through it.
class CEdit : public ITextTarget {
public:
    // Binds to the box; a second bind is a programming error.
    void Attach(HWND box);
    HWND GetSafeHwnd() const { return m_hWnd; }

    int GetWindowTextLength() const;
    void GetWindowText(WString& text) const;
    void SetWindowText(const WString& text);
    // The platform's boxes take no dropped files here: the request is left
    // unanswered, and a file dropped on a box changes nothing.
    void DragAcceptFiles(bool = true) {}

    void SetText(const WString& text) override { SetWindowText(text); }

private:
    HWND m_hWnd = nullptr;
};

// The framework's part in a long routine that a window starts. Here it runs on
// the window's own thread and Run returns once it has ended: the dialog waits
// for the engine as a plain modal program does, and its boxes show the
// engine's texts when the run is over.
class CLongRun {
public:
    // The window whose thread runs the routine: the calling one.
    explicit CLongRun(CWnd*) {}
    CLongRun(const CLongRun&) = delete;
    CLongRun& operator=(const CLongRun&) = delete;

    // The template controls that a run would disable while it works. The
    // routine holds the window's thread, so no command of the window can
    // start meanwhile: none is disabled.
    void SetBusyControls(const std::vector<int>&) {}

    // source names the file the routine reads first; nothing here shows it.
    void Run(const WString& source, const std::function<void()>& routine);
};

// The platform's open-file dialog with the framework's settings: a filter in
// the framework's form ("Text (*.txt)|*.txt||"), a default extension, option
// flags, and as owner the parent or else the main window.
class CFileDialog {
public:
    CFileDialog(bool openDialog, LPCWSTR defaultExtension, LPCWSTR fileName, DWORD flags,
                LPCWSTR filter, CWnd* pParent = nullptr);
    // IDOK when a file was chosen, IDCANCEL otherwise.
    INT_PTR DoModal();
    // The chosen file's full path.
    WString GetPathName() const { return m_path; }

private:
    bool m_open;
    WString m_defaultExtension;  // without its leading period
    WString m_fileName;
    DWORD m_flags;
    WString m_filter;  // pairs of zero-terminated strings, then one more zero
    CWnd* m_pParent;
    WString m_path;
};
