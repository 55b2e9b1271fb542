// The roles of the dialog framework (ui/framework.h, which includes this) on
// Qt Widgets, in one place each: a window and its icon, the modal dialog made
// from a template, the edit-control object bound to a box of the dialog, a
// long run beside the window with its progress window, the dialog units of
// templates, and the start-up steps that Qt needs none of.
#pragma once

#include "cipher/cipher.h"

#include <QDialog>
#include <QIcon>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QEventLoop;
class QFont;
class QMimeData;
class QLabel;
class QPaintEvent;
class QProgressBar;
class QPushButton;
class QWidget;

// Text conversions between the engine's UTF-16 strings and Qt's.
QString ToQString(const WString& text);
WString ToWString(const QString& text);

// A window of the program, and the icon it shows.
using CWnd = QWidget;
using HICON = QIcon;

class CLongRun;

// A modal dialog made from a dialog template of the program's resources. Qt
// makes a window's widgets with the window, so they exist from construction
// on; the framework's initialisation runs when the dialog is first shown.
class CDialogEx : public QDialog {
public:
    explicit CDialogEx(int templateId, CWnd* pParent = nullptr);

    // Runs the dialog until it ends; its result.
    int DoModal();

    // The widget of a template control, or nullptr when the template has no
    // such id.
    QWidget* GetDlgItem(int id) const;
    // Qt has one window icon for the big and the small places.
    void SetIcon(HICON icon, bool bigIcon);
    // The image the platform would show while the minimised window is
    // dragged; none unless the dialog says.
    virtual HICON OnQueryDragIcon() const;

    void setVisible(bool visible) override;
    // OK, Cancel, Enter, Escape and the title-bar close end the dialog here;
    // while a long run of the window works they ask to cancel it first, and
    // the dialog goes only once it has ended.
    void done(int result) override;

protected:
    // Once the window is first shown: the first data exchange. True gives the
    // focus to the first control of the template with a tab stop.
    virtual bool OnInitDialog();
    virtual void DoDataExchange();
    // A click on a button of the template other than OK and Cancel: true
    // when the dialog's message map has it.
    virtual bool OnCommand(int id);
    // The minimised window's painting, the only painting left to the dialog;
    // nothing of its own unless the dialog says.
    virtual void OnPaint();
    void paintEvent(QPaintEvent* event) override;

private:
    friend class CLongRun;

    // Makes the window's widgets from the template.
    void CreateFromTemplate();
    void SetFirstFocus();

    int m_templateId;
    bool m_initialised = false;
    std::map<int, QWidget*> m_controls;
    // The long run of this window, if it has one: close requests ask it first.
    CLongRun* m_pLongRun = nullptr;
};

// The path of the one file of this machine that a drag from a file manager
// carries, as a file:// URL with its characters decoded; empty when it carries
// anything else: several files, a remote URL, a file of another host, text
// that is no file URL, a name that is not UTF-8 (also one cut off in the
// middle of a letter), or a folder.
QString LocalPathOfDrop(const QMimeData& data);

// An edit box made from the template. It keeps its template style so that
// text set into a lower-case box is shown in lower case, and so that typed
// text is, too.
class CEditBox : public QLineEdit {
public:
    CEditBox(std::uint32_t style, QWidget* parent);
    std::uint32_t Style() const { return m_style; }
    bool IsLowercase() const;

    // A box that takes a file dropped on it: the file's path replaces the
    // box's text, and any other drop changes nothing.
    void DragAcceptFiles(bool accept) { m_acceptFiles = accept; }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    std::uint32_t m_style;
    bool m_acceptFiles = false;
};

// The edit-control object of the dialog: bound once to a box by id, then the
// only way the program reads or replaces the box's text. It is also a text
// target of the engine, so the log and error boxes take the engine's texts
// through it.
class CEdit : public ITextTarget {
public:
    // Binds to the box; a second bind is a programming error.
    void Attach(CEditBox* box);
    CEditBox* Box() const { return m_box; }

    int GetWindowTextLength() const;
    void GetWindowText(WString& text) const;
    void SetWindowText(const WString& text);
    // Files dropped on the box give it their paths.
    void DragAcceptFiles(bool accept = true);

    // The engine's face. The engine sets its texts on the thread it runs on:
    // from a long run's thread they go to the box on the window's thread.
    void SetText(const WString& text) override;

private:
    CEditBox* m_box = nullptr;
};

// The small window that shows how far a long run has come: the source's name,
// the percent of it processed, and "Przerwij", which cancels the run. Closing
// it (its close button, Escape) is "Przerwij" too; the run's end closes it.
class CProgressWindow : public QDialog {
public:
    CProgressWindow(QWidget* owner, const QString& sourceName, std::function<void()> cancel);
    void SetPercent(int percent);
    // The run has ended: the window goes.
    void Finish();
    void done(int result) override;

private:
    std::function<void()> m_cancel;
    QLabel* m_name;
    QProgressBar* m_bar;
    QPushButton* m_button;
    bool m_finished = false;
};

// The framework's part in a long routine that a window starts. On Qt the
// routine works on a thread of its own, so that the window keeps painting and
// answering the desktop, and Run returns once the routine has ended. The texts
// it sets on the window's CEdit objects reach their boxes on the window's
// thread, in the order they were set, all before Run returns.
//
// While a run works, the controls named to SetBusyControls are disabled, the
// busy cursor shows, and a run that lasts longer than about half a second
// shows a CProgressWindow owned by the window, fed by the platform layer's
// RunWatch: bytes of the source read against its size. Cancel makes the
// routine's next read fail with ERROR_OPERATION_ABORTED, so the routine ends
// through its own failure path and releases everything.
class CLongRun : public QObject {
public:
    // The long run of the dialog window, which asks it about close requests
    // from now on.
    explicit CLongRun(CDialogEx* window);
    ~CLongRun() override;
    CLongRun(const CLongRun&) = delete;
    CLongRun& operator=(const CLongRun&) = delete;

    // The template controls, by id, that a run disables while it works.
    void SetBusyControls(std::vector<int> ids);

    // Runs routine beside the window; source names the file it reads first,
    // for the progress window. A run that works already is waited for first,
    // so that two never work at once. Once a close request has cancelled a
    // run, nothing runs until the window is shown again.
    void Run(const WString& source, std::function<void()> routine);
    void Cancel();

    // A request to close the window. False when no run works: the window may
    // close. Otherwise the user is asked whether to cancel the run, and true
    // says the window stays for now; after a yes the run is cancelled and
    // close is called once it has ended.
    bool DeferClose(std::function<void()> close);

    // For CEdit: queues the text for the window's thread when called on a
    // run's thread, and says so; false on any other thread.
    static bool QueueText(CEdit& edit, const WString& text);

private:
    // Bytes of the source read so far and its size (-1 until it is open), of
    // the run that works or else of the last one.
    struct Figures {
        std::uint64_t read = 0;
        std::int64_t size = -1;
    };
    Figures Progress() const;

    struct Shared;
    // The run that the calling thread works for, if any.
    static Shared*& ThisThreadsRun();
    static void Work(const std::shared_ptr<Shared>& shared, const std::function<void()>& routine);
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
    std::vector<QPointer<QWidget>> m_disabled;
    QPointer<QWidget> m_focusBefore;
    QPointer<QWidget> m_focusMovedTo;
    bool m_focusMoved = false;
    bool m_busy = false;

    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
    bool m_working = false;
    std::vector<QEventLoop*> m_waiting;
    QString m_sourceName;
    QTimer m_progressDue;
    QTimer m_progressTick;
    QPointer<CProgressWindow> m_progress;

    bool m_asking = false;
    bool m_closing = false;
    std::function<void()> m_closeAfterRun;
};

// Dialog base units of a font, as the desktop platform defines them: the
// average width of the 52 letters A-Z and a-z, rounded, and the font's height.
struct DialogBaseUnits {
    int x;
    int y;
};
DialogBaseUnits BaseUnitsOf(const QFont& font);

// Dialog units to pixels, rounded to nearest: x and widths in quarters of the
// horizontal unit, y and heights in eighths of the vertical unit.
int HorizontalPixels(int dialogUnits, const DialogBaseUnits& units);
int VerticalPixels(int dialogUnits, const DialogBaseUnits& units);

// Start-up steps of the platform that Qt has no counterpart for; each does
// nothing, so that the program's start-up reads as the original design's.
// The record the platform's common-controls start-up takes:
struct INITCOMMONCONTROLSEX {
    std::uint32_t dwSize;
    std::uint32_t dwICC;
};
constexpr std::uint32_t ICC_WIN95_CLASSES = 0xFF;
// Qt's widgets need no common-controls start-up.
void InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);

// Before the Qt application is made (filechooser.cpp): the file chooser is
// the desktop's own, through the desktop portal where the session offers
// one, unless the user has named a platform theme of their own.
void PreferDesktopFileChooser();
