// The main dialog's template, kept as data: what the window is made of, in
// dialog units, for the dialog class to build its widgets from.
#pragma once

#include <cstdint>
#include <span>

namespace morva::res {

enum class ControlKind { Button, Edit };

// Style bits of the template. They keep the names of the desktop platform's
// window, edit and button styles without their values, so that this header
// never collides with the platform's own macros.
enum Style : std::uint32_t {
    StyleChild = 1u << 0,
    StyleVisible = 1u << 1,
    StyleBorder = 1u << 2,
    StyleTabStop = 1u << 3,
    StyleAutoHScroll = 1u << 4,    // edit: scrolls sideways as text grows
    StylePassword = 1u << 5,       // edit: masked echo
    StyleLowercase = 1u << 6,      // edit: text shown in lower case
    StyleReadOnly = 1u << 7,       // edit: not editable, still selectable
    StyleDefPushButton = 1u << 8,  // button: the dialog's default button
};

// Window styles of the dialog itself.
enum DialogStyle : std::uint32_t {
    DialogCaption = 1u << 0,     // title bar and border
    DialogSysMenu = 1u << 1,     // window menu and close button
    DialogThickFrame = 1u << 2,  // resizable border
    DialogMinimizeBox = 1u << 3,
    DialogMaximizeBox = 1u << 4,
    DialogAppWindow = 1u << 5,  // own taskbar entry
    DialogShellFont = 1u << 6,  // the desktop's dialog font
    DialogPopup = 1u << 7,      // a top-level window of its own
    DialogVisible = 1u << 8,    // shown as soon as it is made
};

struct ControlTemplate {
    int id;
    ControlKind kind;
    const char* caption;  // nullptr: no caption
    int x, y, cx, cy;     // dialog units
    std::uint32_t style;
};

struct DialogTemplate {
    int id;
    const char* caption;
    int x, y, cx, cy;  // dialog units
    std::uint32_t style;
    const char* fontFace;
    int fontPoints;
    std::span<const ControlTemplate> controls;  // template order = tab order
    int fontWeight;                             // 0: the face's normal weight
    bool fontItalic;
    int fontCharset;  // 1: the default character set
};

// Template IDD_MORVA_DIALOG.
const DialogTemplate& MorvaDialogTemplate();

}  // namespace morva::res
