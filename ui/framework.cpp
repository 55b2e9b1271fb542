#include "ui/framework.h"

#include "res/dialog_template.h"
#include "res/resource.h"

#include <QApplication>
#include <QEventLoop>
#include <QFont>
#include <QFontMetrics>
#include <QMessageBox>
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

CAppObject* g_current = nullptr;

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

CAppObject::CAppObject()
{
    assert(g_current == nullptr && "one application object per process");
    g_current = this;
}

CAppObject::~CAppObject()
{
    if (g_current == this) {
        g_current = nullptr;
    }
}

CAppObject* CAppObject::Current() { return g_current; }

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

void MessageBoxOfWindow(QWidget* window, const char* text)
{
    QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(),
                    QString::fromLatin1(text), QMessageBox::Ok, window);
    box.setFont(QApplication::font());
    box.exec();
}

void MessageBoxWithoutOwner(const char* text, const char* title)
{
    // No owner and not modal: the dialog stays usable while the box waits.
    QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(title), QString::fromLatin1(text),
                    QMessageBox::Ok);
    box.setWindowModality(Qt::NonModal);
    QEventLoop wait;
    QObject::connect(&box, &QDialog::finished, &wait, &QEventLoop::quit);
    box.show();
    wait.exec();
}

void CEdit::SetText(const WString& text)
{
    if (!CLongRun::QueueText(*this, text)) {
        SetWindowText(text);
    }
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
