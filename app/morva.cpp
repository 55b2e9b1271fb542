// Start-up of the desktop program: the one application object, the start-up
// hook that runs the main dialog, and the entry: the platform's own on
// Windows, one that makes the Qt application elsewhere.
#include "app/morva.h"

#include "ui/morvadlg.h"

#ifndef _WIN32
#include <QApplication>
#include <QMessageLogContext>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>
#endif

#ifndef _WIN32
namespace {

bool HasSetting(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// The display settings as they are, for the one line that says none of them
// could be opened.
std::string DisplaySettings()
{
    std::string text;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (HasSetting(name)) {
            text += (text.empty() ? "" : ", ") + std::string(name) + "=" + std::getenv(name);
        }
    }
    return text;
}

// A display that is named but cannot be opened (a stale DISPLAY after ssh,
// a desktop session that has ended) makes Qt print several lines and abort
// while the application is made. Its messages are held back until then: the
// fatal one becomes one line and a plain failure status, the others are
// passed on once the application stands.
std::vector<std::pair<QtMsgType, QString>> g_heldMessages;

void HoldStartupMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) {
        std::fprintf(
            stderr,
            "Morva: cannot open the graphical display (%s); start Morva from a desktop session.\n",
            DisplaySettings().c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    g_heldMessages.emplace_back(type, qFormatLogMessage(type, context, message));
}

void PassOnHeldMessages()
{
    for (const auto& [type, text] : g_heldMessages) {
        qt_message_output(type, QMessageLogContext(), text);
    }
    g_heldMessages.clear();
}

}  // namespace
#endif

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

#ifdef _WIN32
// The platform's entry of a wide-character GUI program. The program reads no
// command line.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    theApp.InitInstance();
    return 0;
}
#else
int main(int argc, char* argv[])
{
    // Qt aborts with a long message when it finds no display; say it in one
    // line and end.
    if (!HasSetting("DISPLAY") && !HasSetting("WAYLAND_DISPLAY") &&
        !HasSetting("QT_QPA_PLATFORM")) {
        std::fputs(
            "Morva: no graphical display found (neither DISPLAY nor WAYLAND_DISPLAY is set); "
            "start Morva from a desktop session.\n",
            stderr);
        return 1;
    }
    const QtMessageHandler previousHandler = qInstallMessageHandler(HoldStartupMessages);
    QApplication application(argc, argv);
    qInstallMessageHandler(previousHandler);
    PassOnHeldMessages();
    QCoreApplication::setApplicationName(QStringLiteral("Morva"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MORVA_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("morva"));
    // Only the end of the dialog ends the program.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    theApp.InitInstance();
    return 0;
}
#endif
