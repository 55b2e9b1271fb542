// The roles of the dialog framework (ui/framework.h, which includes this) on
// the platform's own window calls (user32, comctl32, comdlg32), in one place
// each: a window and its icon, the modal dialog made from a template, the
// edit-control object bound to a box of the dialog, a long run, and the
// open-file dialog.
#pragma once

#include "cipher/cipher.h"

#include <commctrl.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class CLongRun;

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
    friend class CLongRun;
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

    UINT m_templateId;
    CWnd* m_pParent;
    // The window's long run, which takes its messages, its cursor and its
    // close requests while it works.
    CLongRun* m_pLongRun = nullptr;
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
    // Files dropped on the box (DragAcceptFiles, WM_DROPFILES): one file of
    // the file system gives the box its path; several, or a folder, change
    // nothing.
    void DragAcceptFiles(bool accept = true);

    // The engine's face. The engine sets its texts on the thread it runs on:
    // from a long run's thread they go to the box on the window's thread.
    void SetText(const WString& text) override;

private:
    static LRESULT CALLBACK DropProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam,
                                     UINT_PTR id, DWORD_PTR self);

    HWND m_hWnd = nullptr;
};

// The framework's part in a long routine that a window starts. The routine
// works on a thread of its own, so that the window keeps painting and
// answering the desktop, and Run returns once the routine has ended, with the
// window's messages handled meanwhile. The texts it sets on the window's
// CEdit objects reach their boxes on the window's thread, in the order they
// were set, all before Run returns.
//
// While a run works, the controls given to SetBusyControls are disabled, the
// busy cursor shows over the window, and a run that lasts longer than half a
// second shows a progress window owned by the window, fed by the platform
// layer's RunWatch: the source's name, a progress bar of the common controls
// and "Przerwij", which cancels the run (so does closing it). A cancel makes
// the routine's next read fail with ERROR_OPERATION_ABORTED, so the routine
// ends through its own failure path and releases everything. OK, Cancel,
// Enter, Escape and the title-bar close ask first whether to cancel the run,
// and the window goes once it has ended.
class CLongRun {
public:
    explicit CLongRun(CDialogEx* window);
    ~CLongRun();
    CLongRun(const CLongRun&) = delete;
    CLongRun& operator=(const CLongRun&) = delete;

    void SetBusyControls(std::vector<int> ids) { m_busyControls = std::move(ids); }

    // Runs routine beside the window; source names the file it reads first,
    // for the progress window. A run that works already is waited for first,
    // so that two never work at once. Once a close request has cancelled a
    // run, nothing runs any more.
    void Run(const WString& source, const std::function<void()>& routine);
    void Cancel();

    // A request to close the window. False when no run works: the window may
    // close. Otherwise the user is asked whether to cancel the run, and true
    // says the window stays for now; after a yes the run is cancelled and
    // close is called once it has ended.
    bool DeferClose(std::function<void()> close);

    // For CEdit: queues the text for the window's thread when called on a
    // run's thread, and says so; false on any other thread.
    static bool QueueText(CEdit& edit, const WString& text);

    // For the window: one of its messages that a run takes, with its result.
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result);

private:
    struct Shared;
    static Shared*& ThisThreadsRun();
    static void Work(const std::shared_ptr<Shared>& shared, const std::function<void()>& routine);
    static LRESULT CALLBACK ProgressProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
    void WaitForEnd();
    void Ended();
    void DrainTexts();
    void BeginBusy();
    void EndBusy();
    void ShowProgress();
    void UpdateProgress();
    bool AskToCancel();

    CDialogEx* m_window;
    std::vector<int> m_busyControls;
    std::vector<HWND> m_disabled;
    HWND m_focusBefore = nullptr;
    HWND m_focusMovedTo = nullptr;
    bool m_busy = false;

    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
    bool m_working = false;
    WString m_sourceName;
    HWND m_progress = nullptr;
    HWND m_bar = nullptr;

    bool m_asking = false;
    bool m_closing = false;
    std::function<void()> m_closeAfterRun;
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
