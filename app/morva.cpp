// Start-up of the desktop program: the one application object and the
// start-up hook that runs the main dialog. The entry that hands over to it is
// the build's own: app/qt/main.cpp makes the Qt application, app/win32/main.cpp
// is the platform's entry on Windows.
#include "app/morva.h"

#include "ui/morvadlg.h"

CMorvaApp theApp;

CMorvaApp::CMorvaApp() { SetRestartManagerSupport(RESTART_SUPPORT_RESTART); }

CMorvaApp::~CMorvaApp() = default;

bool CMorvaApp::InitInstance()
{
    INITCOMMONCONTROLSEX InitCtrls;
    InitCtrls.dwSize = sizeof(InitCtrls);
    InitCtrls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&InitCtrls);

    CAppObject::InitInstance();
    EnableControlContainer();
    ShellManager* pShellManager = CreateShellManager();

    // The framework's settings key; the program stores nothing under it.
    SetRegistryKey(MORVA_W("Local AppWizard-Generated Applications"));

    CMorvaDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();

    delete pShellManager;
    m_pMainWnd = nullptr;
    return false;
}
