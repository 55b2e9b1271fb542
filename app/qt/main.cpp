// The desktop program's entry on Qt: it makes the Qt application, after
// checking for a display it can open, and hands over to the application
// object's start-up hook.
#include "app/morva.h"

#include <QApplication>
#include <QMessageLogContext>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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
    PreferDesktopFileChooser();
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
