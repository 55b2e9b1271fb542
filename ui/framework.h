// The few roles of a desktop dialog framework that Morva's window relies on,
// mapped onto Qt Widgets in one place each: the application object that hands
// out the icon, the edit-control object bound to a box of the dialog, the
// dialog units of templates, and the start-up steps that Qt needs none of.
#pragma once

#ifdef _WIN32
// On Windows the same roles stand on the platform's own windows.
#include "ui/framework_win32.h"
#else

#include "cipher/cipher.h"

#include <QIcon>
#include <QLineEdit>
#include <QString>

#include <cstdint>

class QFont;
class QWidget;

// Text conversions between the engine's UTF-16 strings and Qt's.
QString ToQString(const WString& text);
WString ToWString(const QString& text);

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
    // first. QApplication's constructor, run by main(), is Qt's: this does
    // nothing and returns true.
    virtual bool InitInstance();
    // The desktop session restarts nothing for Qt programs: does nothing.
    void SetRestartManagerSupport(std::uint32_t flags);
    // Qt dialogs host no ActiveX controls: does nothing.
    void EnableControlContainer();

    // The icon group id from the program's resources; a null icon when there
    // is no such icon or it cannot be read.
    QIcon LoadIcon(int id) const;

    QWidget* m_pMainWnd = nullptr;
};

// An edit box made from the template. It keeps its template style so that
// text set into a lower-case box is shown in lower case, and so that typed
// text is, too.
class CEditBox : public QLineEdit {
public:
    CEditBox(std::uint32_t style, QWidget* parent);
    std::uint32_t Style() const { return m_style; }
    bool IsLowercase() const;

private:
    std::uint32_t m_style;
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

    void SetText(const WString& text) override { SetWindowText(text); }

private:
    CEditBox* m_box = nullptr;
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
constexpr std::uint32_t RESTART_SUPPORT_RESTART = 0x1;

// The record the platform's common-controls start-up takes.
struct INITCOMMONCONTROLSEX {
    std::uint32_t dwSize;
    std::uint32_t dwICC;
};
constexpr std::uint32_t ICC_WIN95_CLASSES = 0xFF;
// Qt's widgets need no common-controls start-up.
void InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);

// Qt's file dialog needs no shell manager: CreateShellManager gives none.
struct ShellManager {};
ShellManager* CreateShellManager();

#endif
