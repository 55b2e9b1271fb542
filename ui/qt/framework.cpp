// The framework's roles on Qt Widgets: the application object's start-up and
// icon, the edit boxes and the files dropped on them, the edit-control
// object, the message boxes and the dialog units of templates.
#include "ui/framework.h"

#include "res/dialog_template.h"
#include "res/resource.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFont>
#include <QFontMetrics>
#include <QMessageBox>
#include <QMimeData>
#include <QStringDecoder>
#include <QUrl>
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

// What a box that takes files does with a drag: a drop of one local file is a
// copy (a file manager may offer to move it, which would take the file away
// once it is dropped); anything else is refused. Returns the file's path.
QString TakeFileDrag(QDropEvent* event)
{
    const QString path = LocalPathOfDrop(*event->mimeData());
    const Qt::DropActions offered = event->possibleActions();
    const Qt::DropAction action = (offered & Qt::CopyAction)   ? Qt::CopyAction
                                  : (offered & Qt::LinkAction) ? Qt::LinkAction
                                                               : Qt::IgnoreAction;
    if (path.isEmpty() || action == Qt::IgnoreAction) {
        event->ignore();
        return QString();
    }
    event->setDropAction(action);
    event->accept();
    return path;
}

// Rounds a * b / c to nearest for the non-negative values of templates.
int MulDivRound(int a, int b, int c)
{
    const long long product = static_cast<long long>(a) * b;
    const long long half = c / 2;
    return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

}  // namespace

bool CAppObject::InitInstance() { return true; }

void CAppObject::SetRegistryKey(LPCWSTR key)
{
    m_registryKey = key != nullptr ? key : MORVA_W("");
    QCoreApplication::setOrganizationName(ToQString(m_registryKey));
}

void InitCommonControlsEx(const INITCOMMONCONTROLSEX*) {}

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

void CEditBox::dragEnterEvent(QDragEnterEvent* event)
{
    if (!m_acceptFiles) {
        QLineEdit::dragEnterEvent(event);
        return;
    }
    TakeFileDrag(event);
}

void CEditBox::dragMoveEvent(QDragMoveEvent* event)
{
    if (!m_acceptFiles) {
        QLineEdit::dragMoveEvent(event);
        return;
    }
    // The whole text is replaced: no place in it to show.
    TakeFileDrag(event);
}

void CEditBox::dropEvent(QDropEvent* event)
{
    if (!m_acceptFiles) {
        QLineEdit::dropEvent(event);
        return;
    }
    const QString path = TakeFileDrag(event);
    if (!path.isEmpty()) {
        setText(path);
    }
}

QString LocalPathOfDrop(const QMimeData& data)
{
    QList<QUrl> urls;
    if (data.hasUrls()) {
        urls = data.urls();
    } else if (data.hasText()) {
        // Some programs drag a file as the text of its URL alone.
        const QString text = data.text().trimmed();
        if (text.startsWith(QLatin1String("file:"), Qt::CaseInsensitive) &&
            !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r'))) {
            urls.append(QUrl(text));
        }
    }
    if (urls.size() != 1) {
        return QString();
    }
    const QUrl& url = urls.front();
    const QString host = url.host();
    if (!url.isValid() || url.scheme() != QLatin1String("file") || url.hasQuery() ||
        url.hasFragment() ||
        (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)) {
        return QString();
    }
    // The name's bytes, as the file system holds them: what is not UTF-8
    // cannot be named through a box.
    const QByteArray bytes =
        QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString path = utf8.decode(bytes);
    if (utf8.hasError() || !path.startsWith(QLatin1Char('/')) || path.contains(QChar(0))) {
        return QString();
    }
    return path;
}

void CEdit::Attach(CEditBox* box)
{
    assert(m_box == nullptr && box != nullptr && "each box is bound once");
    m_box = box;
}

void CEdit::DragAcceptFiles(bool accept)
{
    if (m_box) {
        m_box->DragAcceptFiles(accept);
    }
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
