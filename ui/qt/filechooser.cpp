// The file chooser of the two load buttons on Qt: an open-file dialog whose
// chosen path the button puts into its box.
#include "ui/morvadlg.h"

#include <QApplication>
#include <QFileDialog>

WString CMorvaDlg::ChooseFilePath()
{
    QFileDialog fileDialog(this);
    fileDialog.setAcceptMode(QFileDialog::AcceptOpen);
    fileDialog.setDefaultSuffix(QStringLiteral("txt"));
    // A name that does not exist yet is accepted, so the second file, the
    // commands' output, can be named here too.
    fileDialog.setFileMode(QFileDialog::AnyFile);
    fileDialog.setNameFilter(QStringLiteral("Txt files (*.txt)"));
    // Qt's own dialog, the same on every desktop.
    fileDialog.setOption(QFileDialog::DontUseNativeDialog);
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
