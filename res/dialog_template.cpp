/*
 * Describes the main dialog once, as constants fixed at compile time, for both the window code and
 * the generator of the resource script to read. The generator stops with an error on a style bit
 * it has no name for, or on a caption character outside 0x20 to 0x7E.
 */
#include "res/dialog_template.h"

#include "res/resource.h"

namespace morva::res {
namespace {

constexpr std::uint32_t kButton = StyleChild | StyleVisible | StyleTabStop;
constexpr std::uint32_t kPathEdit =
    StyleChild | StyleVisible | StyleBorder | StyleTabStop | StyleAutoHScroll;

// Row order is tab order, so moving a row changes keyboard navigation: focus goes from Cancel
// through the fields to OK, whatever their positions.
constexpr ControlTemplate kControls[] = {
    {IDCANCEL, ControlKind::Button, "Cancel", 188, 169, 50, 14, kButton},
    {IDC_FIRST_PATH, ControlKind::Edit, nullptr, 7, 7, 104, 14, kPathEdit},
    {IDC_SECOND_PATH, ControlKind::Edit, nullptr, 138, 7, 122, 14, kPathEdit},
    {IDC_PASSWORD, ControlKind::Edit, nullptr, 281, 7, 95, 14, kPathEdit | StylePassword},
    {IDC_LOAD_FIRST, ControlKind::Button, "Zaladuj pierwszy plik", 7, 28, 110, 14, kButton},
    {IDC_LOAD_SECOND, ControlKind::Button, "Zaladuj drugi plik", 141, 28, 113, 14, kButton},
    {IDC_ENCRYPT, ControlKind::Button, "Szyfruj", 7, 51, 50, 14, kButton},
    {IDC_LOG, ControlKind::Edit, nullptr, 225, 73, 186, 84,
     StyleChild | StyleVisible | StyleBorder | StyleTabStop | StyleLowercase | StyleAutoHScroll |
         StyleReadOnly},
    {IDC_ERRORS, ControlKind::Edit, nullptr, 18, 74, 189, 86,
     StyleChild | StyleVisible | StyleBorder | StyleTabStop | StyleAutoHScroll | StyleReadOnly},
    {IDC_DECRYPT, ControlKind::Button, "Deszyfruj", 79, 52, 50, 14, kButton},
    {IDOK, ControlKind::Button, "OK", 48, 169, 50, 14, kButton | StyleDefPushButton},
};

// The span only points at kControls, which must therefore keep static storage. Controls have to
// fit 437 by 199 units; the log's right edge is 225 + 186 = 411.
constexpr DialogTemplate kMorvaDialog = {
    IDD_MORVA_DIALOG,
    "Morva",
    0,
    0,
    437,
    199,
    DialogPopup | DialogVisible | DialogCaption | DialogSysMenu | DialogThickFrame |
        DialogAppWindow | DialogShellFont,
    "MS Shell Dlg",
    8,
    kControls,
    0,
    false,
    1,
};

}  // namespace

const DialogTemplate& MorvaDialogTemplate() { return kMorvaDialog; }

}  // namespace morva::res
