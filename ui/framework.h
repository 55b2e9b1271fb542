// The few roles of a desktop dialog framework that Morva's window relies on.
// Each build maps them onto its toolkit in a folder of its own: Qt Widgets in
// ui/qt/, the platform's own windows for Windows in ui/win32/. Both give the
// roles the same names (CWnd, CDialogEx, CEdit, CLongRun, HICON, the message
// boxes and the start-up steps), so that what stands on them, the
// application object here and the dialog in ui/morvadlg.h, is written once.
#pragma once

#include "cipher/cipher.h"

#ifdef _WIN32
#include "ui/win32/framework.h"
#else
#include "ui/qt/framework.h"
#endif

#include <cstdint>

// The application object's role: one per process, the dialog reaches it for
// its icon and it knows the main window.
class CAppObject {
public:
    CAppObject();
    virtual ~CAppObject();
    CAppObject(const CAppObject&) = delete;
    CAppObject& operator=(const CAppObject&) = delete;

    // The one that exists now, or nullptr.
    static CAppObject* Current();

    // The framework's own start-up, which the program's InitInstance runs
    // first. On Windows, with restart support on, the program asks the
    // platform to start it again after a restart of the system; the desktop
    // sessions of Qt programs restart nothing. Returns true. (On Qt,
    // QApplication's constructor, run by main(), is the toolkit's start-up.)
    virtual bool InitInstance();
    void SetRestartManagerSupport(std::uint32_t flags);
    // The framework's dialogs host no ActiveX controls: does nothing.
    void EnableControlContainer();
    // The framework's settings key (on Qt, the application's organisation
    // name). Kept, and nothing is stored under it.
    void SetRegistryKey(LPCWSTR key);

    // The icon group id from the program's resources; a null icon when there
    // is no such icon or it cannot be read. On Windows the handle is shared,
    // at the size of a window's big icon: never destroyed.
    HICON LoadIcon(int id) const;

    CWnd* m_pMainWnd = nullptr;

private:
    std::uint32_t m_restartFlags = 0;
    WString m_registryKey;
};

constexpr std::uint32_t RESTART_SUPPORT_RESTART = 0x1;

// The framework's control binding: the box of the dialog with id, to edit.
void DDX_Control(CDialogEx& dialog, int id, CEdit& edit);

// The framework's message box of a window: the window owns it and cannot be
// used while it waits. One OK button, the application's name as its title.
void MessageBoxOfWindow(CWnd* window, const char* text);

// The platform's message box without an owner window: nothing is disabled
// while it waits, so a command started meanwhile runs nested inside the one
// that waits here. One OK button.
void MessageBoxWithoutOwner(const char* text, const char* title);

// Neither framework's file dialog needs a shell manager: CreateShellManager
// gives none.
struct ShellManager {};
ShellManager* CreateShellManager();
