#include "ui/framework.h"

#include "res/dialog_template.h"
#include "res/resource.h"

#include <QFont>
#include <QFontMetrics>
#include <QValidator>

#include <cassert>
#include <limits>

QString ToQString(const WString& text)
{
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

WString ToWString(const QString& text)
{
    return WString(reinterpret_cast<const char16_t*>(text.utf16()),
                   static_cast<std::size_t>(text.size()));
}

namespace {

// Lower-cases what the user types or pastes into a lower-case box.
class LowercaseValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override
    {
        input = input.toLower();
        return Acceptable;
    }
};

// Rounds a * b / c to nearest for the non-negative values of templates.
int MulDivRound(int a, int b, int c)
{
    const long long product = static_cast<long long>(a) * b;
    const long long half = c / 2;
    return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

}  // namespace

bool CAppObject::InitInstance() { return true; }

void CAppObject::SetRestartManagerSupport(std::uint32_t) {}

void CAppObject::EnableControlContainer() {}

void InitCommonControlsEx(const INITCOMMONCONTROLSEX*) {}

ShellManager* CreateShellManager() { return nullptr; }

QIcon CAppObject::LoadIcon(int id) const
{
    if (id != IDI_APP) {
        return QIcon();
    }
    // QIcon reads every image of the .ico, so each size has its own drawing.
    QIcon icon(QStringLiteral(":/morva/morva.ico"));
    if (icon.availableSizes().isEmpty()) {
        return QIcon();
    }
    return icon;
}

CEditBox::CEditBox(std::uint32_t style, QWidget* parent) : QLineEdit(parent), m_style(style)
{
    // The platform's single-line boxes take text of any length from the
    // program; Qt would cut it at 32767 characters.
    setMaxLength(std::numeric_limits<int>::max());
    if (IsLowercase()) {
        setValidator(new LowercaseValidator(this));
    }
}

bool CEditBox::IsLowercase() const { return (m_style & morva::res::StyleLowercase) != 0; }

void CEdit::Attach(CEditBox* box)
{
    assert(m_box == nullptr && box != nullptr && "each box is bound once");
    m_box = box;
}

int CEdit::GetWindowTextLength() const
{
    return m_box ? static_cast<int>(m_box->text().size()) : 0;
}

void CEdit::GetWindowText(WString& text) const
{
    text = m_box ? ToWString(m_box->text()) : WString();
}

void CEdit::SetWindowText(const WString& text)
{
    if (!m_box) {
        return;
    }
    const QString value = ToQString(text);
    m_box->setText(m_box->IsLowercase() ? value.toLower() : value);
}

DialogBaseUnits BaseUnitsOf(const QFont& font)
{
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return DialogBaseUnits{(width / 26 + 1) / 2, metrics.height()};
}

int HorizontalPixels(int dialogUnits, const DialogBaseUnits& units)
{
    return MulDivRound(dialogUnits, units.x, 4);
}

int VerticalPixels(int dialogUnits, const DialogBaseUnits& units)
{
    return MulDivRound(dialogUnits, units.y, 8);
}
