// Writes the resource script of the main dialog's template (a DIALOGEX) from
// the template data in dialog_template.cpp, so that the Windows program's
// resource and the Qt window are made from one description. The build runs it
// on the build machine:
//
//   make_dialog_rc OUTPUT
//
// Styles are written as the platform's names, which the resource compiler
// reads from <windows.h>; control classes as the predefined class ordinals,
// which the compiler would otherwise store as class names.
#include "res/dialog_template.h"

#include <cstdio>
#include <string>

namespace {

using namespace morva::res;

struct StyleName {
    std::uint32_t bit;
    const char* name;
};

// In the order the names are written.
constexpr StyleName kDialogStyles[] = {
    {DialogPopup, "WS_POPUP"},
    {DialogVisible, "WS_VISIBLE"},
    {DialogCaption, "WS_CAPTION"},
    {DialogSysMenu, "WS_SYSMENU"},
    {DialogMinimizeBox, "WS_MINIMIZEBOX"},
    {DialogMaximizeBox, "WS_MAXIMIZEBOX"},
    {DialogThickFrame, "WS_THICKFRAME"},
    {DialogShellFont, "DS_SETFONT | DS_FIXEDSYS"},
};

constexpr StyleName kControlStyles[] = {
    {StyleChild, "WS_CHILD"},
    {StyleVisible, "WS_VISIBLE"},
    {StyleBorder, "WS_BORDER"},
    {StyleTabStop, "WS_TABSTOP"},
    {StylePassword, "ES_PASSWORD"},
    {StyleLowercase, "ES_LOWERCASE"},
    {StyleAutoHScroll, "ES_AUTOHSCROLL"},
    {StyleReadOnly, "ES_READONLY"},
    {StyleDefPushButton, "BS_DEFPUSHBUTTON"},
};

// The style bits as names joined by '|'; false when a bit has no name.
template <std::size_t N>
bool StyleNames(std::uint32_t style, const StyleName (&names)[N], std::string& out)
{
    out.clear();
    std::uint32_t named = 0;
    for (const StyleName& n : names) {
        if ((style & n.bit) != 0) {
            out += out.empty() ? "" : " | ";
            out += n.name;
            named |= n.bit;
        }
    }
    if (out.empty()) {
        out = "0";
    }
    return named == style;
}

// A string of the resource script: quotes doubled; the captions are ASCII.
bool Quoted(const char* text, std::string& out)
{
    out = "\"";
    for (const char* p = text ? text : ""; *p != 0; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
        out += c == '"' ? std::string("\"\"") : std::string(1, static_cast<char>(c));
    }
    out += '"';
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_dialog_rc OUTPUT\n");
        return 2;
    }
    const DialogTemplate& dialog = MorvaDialogTemplate();
    std::string text =
        "// The main dialog's template, made by the build from res/dialog_template.cpp.\n"
        "#include <windows.h>\n\n"
        "LANGUAGE LANG_ENGLISH, SUBLANG_ENGLISH_US\n";
    std::string styles, caption, face;
    if (!StyleNames(dialog.style & ~DialogAppWindow, kDialogStyles, styles) ||
        !Quoted(dialog.caption, caption) || !Quoted(dialog.fontFace, face)) {
        std::fprintf(stderr, "make_dialog_rc: the dialog has a style or text without a name\n");
        return 1;
    }
    text += std::to_string(dialog.id) + " DIALOGEX " + std::to_string(dialog.x) + ", " +
            std::to_string(dialog.y) + ", " + std::to_string(dialog.cx) + ", " +
            std::to_string(dialog.cy) + "\n";
    text += "STYLE " + styles + "\n";
    text += std::string("EXSTYLE ") + ((dialog.style & DialogAppWindow) ? "WS_EX_APPWINDOW" : "0") +
            "\n";
    text += "CAPTION " + caption + "\n";
    char charset[8];
    std::snprintf(charset, sizeof charset, "0x%X", static_cast<unsigned>(dialog.fontCharset));
    text += "FONT " + std::to_string(dialog.fontPoints) + ", " + face + ", " +
            std::to_string(dialog.fontWeight) + ", " + (dialog.fontItalic ? "1" : "0") + ", " +
            charset + "\n";
    text += "BEGIN\n";
    for (const ControlTemplate& control : dialog.controls) {
        if (!StyleNames(control.style, kControlStyles, styles) ||
            !Quoted(control.caption, caption)) {
            std::fprintf(stderr, "make_dialog_rc: control %d has a style or text without a name\n",
                         control.id);
            return 1;
        }
        const char* cls = control.kind == ControlKind::Button ? "0x0080" : "0x0081";
        text += "    CONTROL " + caption + ", " + std::to_string(control.id) + ", " + cls + ", " +
                styles + ", " + std::to_string(control.x) + ", " + std::to_string(control.y) +
                ", " + std::to_string(control.cx) + ", " + std::to_string(control.cy) + "\n";
    }
    text += "END\n";

    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) != 0 || !written) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
