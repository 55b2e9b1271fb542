// The file chooser of the two load buttons on Qt: an open-file dialog whose
// chosen path the button puts into its box. It is the desktop's own where
// the desktop offers one, through the desktop portal or the platform theme's
// native dialog, and Qt's own dialog only where it offers none.
#include "ui/morvadlg.h"

#include <QApplication>
#include <QFileDialog>
#include <QSettings>

#include <cstdlib>

namespace {

// Qt's file dialog keeps its last folder, history and view in QtProject.conf
// under the user's configuration folder, even after Cancel. Morva keeps no
// state, its framework's neither: Qt's user settings are sought under a path
// where no folder can be made, so the dialog reads nothing there and its
// saving fails quietly. Within a run Qt still remembers the last folder, in
// memory.
constexpr const char* kNoSettingsFolder = "/dev/null";

}  // namespace

void PreferDesktopFileChooser()
{
    // Qt's portal theme shows the portal's chooser and takes everything else
    // from the theme Qt would have chosen for the desktop: fonts, colours,
    // icons, and that theme's native dialog, or else Qt's own, where no
    // portal answers. Without the portal theme's plugin Qt goes on as if it
    // had not been named.
    const char* named = std::getenv("QT_QPA_PLATFORMTHEME");
    if (named == nullptr || *named == '\0') {
        qputenv("QT_QPA_PLATFORMTHEME", QByteArrayLiteral("xdgdesktopportal"));
    }
}

WString CMorvaDlg::ChooseFilePath()
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromLatin1(kNoSettingsFolder));

    QFileDialog fileDialog(this);
    // Qt's own dialog names itself "Open" when it has no title, as the
    // platform's open dialog does on Windows; the portal's and the native
    // dialogs show the title they are given, none otherwise, so it is given.
    fileDialog.setWindowTitle(QFileDialog::tr("Open"));
    fileDialog.setAcceptMode(QFileDialog::AcceptOpen);
    fileDialog.setDefaultSuffix(QStringLiteral("txt"));
    // Qt's own dialog accepts a name that does not exist yet, so the second
    // file, the commands' output, can be named there too; the desktops' open
    // dialogs choose among the files that exist.
    fileDialog.setFileMode(QFileDialog::AnyFile);
    fileDialog.setNameFilter(QStringLiteral("Txt files (*.txt)"));
    fileDialog.setFont(QApplication::font());

    WString fileName;
    if (fileDialog.exec() == QDialog::Accepted) {
        const QStringList chosen = fileDialog.selectedFiles();
        if (!chosen.isEmpty()) {
            fileName = ToWString(chosen.first());
        }
    }
    return fileName;
}
