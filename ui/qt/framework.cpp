// The framework's roles on Qt Widgets: the application object's start-up and
// icon, the modal dialog made from a template, the edit boxes and the files
// dropped on them, the edit-control object, the message boxes and the dialog
// units of templates.
#include "ui/framework.h"

#include "res/dialog_template.h"
#include "res/resource.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <QValidator>

#include <cassert>
#include <limits>

using morva::res::ControlKind;
using morva::res::ControlTemplate;
using morva::res::DialogTemplate;
using morva::res::MorvaDialogTemplate;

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

// The template of a dialog by its id: the program has one.
const DialogTemplate& TemplateOf([[maybe_unused]] int id)
{
    const DialogTemplate& dlgTemplate = MorvaDialogTemplate();
    assert(dlgTemplate.id == id && "the program has one dialog template");
    return dlgTemplate;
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
    // The name's bytes, as the file system holds them, decoded whole and
    // checked before anything is taken: what is not UTF-8 cannot be named
    // through a box. A decoder fed piece by piece keeps a sequence cut off at
    // the end as its state, not as an error, and the name that came out would
    // be shorter: another file's. Only a name that encodes back to the very
    // bytes is the file's.
    const QByteArray bytes =
        QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    const QString path = QString::fromUtf8(bytes);
    if (path.toUtf8() != bytes || !path.startsWith(QLatin1Char('/')) || path.contains(QChar(0))) {
        return QString();
    }
    // A folder is no file to read or write.
    if (path.endsWith(QLatin1Char('/')) || QFileInfo(path).isDir()) {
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

CDialogEx::CDialogEx(int templateId, CWnd* pParent) : QDialog(pParent), m_templateId(templateId)
{
    CreateFromTemplate();
    // exec() would make the dialog application-modal and so block the two
    // unowned warnings it shows. Window-modal without a parent, it blocks no
    // other window, as the platform's modal run without an owner does.
    setWindowModality(Qt::WindowModal);
}

int CDialogEx::DoModal() { return exec(); }

QWidget* CDialogEx::GetDlgItem(int id) const
{
    const auto found = m_controls.find(id);
    return found == m_controls.end() ? nullptr : found->second;
}

void CDialogEx::SetIcon(HICON icon, bool) { setWindowIcon(icon); }

HICON CDialogEx::OnQueryDragIcon() const { return HICON(); }

void CDialogEx::setVisible(bool visible)
{
    if (visible && !m_initialised) {
        m_initialised = true;
        if (OnInitDialog()) {
            SetFirstFocus();
        }
    }
    QDialog::setVisible(visible);
}

void CDialogEx::done(int result)
{
    if (m_pLongRun != nullptr &&
        m_pLongRun->DeferClose([this, result] { QDialog::done(result); })) {
        return;
    }
    QDialog::done(result);
}

bool CDialogEx::OnInitDialog()
{
    DoDataExchange();
    return true;
}

void CDialogEx::DoDataExchange() {}

bool CDialogEx::OnCommand(int) { return false; }

void CDialogEx::OnPaint() {}

void CDialogEx::paintEvent(QPaintEvent* event)
{
    if (!isMinimized()) {
        QDialog::paintEvent(event);
        return;
    }
    OnPaint();
}

void CDialogEx::CreateFromTemplate()
{
    const DialogTemplate& dlgTemplate = TemplateOf(m_templateId);
    using namespace morva::res;

    // The platform's dialog font stands for the desktop's own UI font; the
    // template asks for it at its point size.
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSize(dlgTemplate.fontPoints);
    setFont(font);
    const DialogBaseUnits units = BaseUnitsOf(font);

    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
    if (dlgTemplate.style & DialogCaption) {
        flags |= Qt::WindowTitleHint;
    }
    if (dlgTemplate.style & DialogSysMenu) {
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    }
    if (dlgTemplate.style & DialogMinimizeBox) {
        flags |= Qt::WindowMinimizeButtonHint;
    }
    if (dlgTemplate.style & DialogMaximizeBox) {
        flags |= Qt::WindowMaximizeButtonHint;
    }
    setWindowFlags(flags);
    setWindowTitle(QString::fromLatin1(dlgTemplate.caption));
    // No layout: the controls keep their template places whatever the size.
    // Without a thick frame the window could not be resized.
    const QSize size(HorizontalPixels(dlgTemplate.cx, units),
                     VerticalPixels(dlgTemplate.cy, units));
    if (dlgTemplate.style & DialogThickFrame) {
        resize(size);
    } else {
        setFixedSize(size);
    }

    QWidget* previous = nullptr;
    for (const ControlTemplate& control : dlgTemplate.controls) {
        QWidget* widget = nullptr;
        if (control.kind == ControlKind::Button) {
            auto* button = new QPushButton(QString::fromLatin1(control.caption), this);
            button->setAutoDefault(true);
            button->setDefault((control.style & StyleDefPushButton) != 0);
            widget = button;
        } else {
            auto* edit = new CEditBox(control.style, this);
            edit->setFrame((control.style & StyleBorder) != 0);
            edit->setReadOnly((control.style & StyleReadOnly) != 0);
            edit->setEchoMode((control.style & StylePassword) ? QLineEdit::Password
                                                              : QLineEdit::Normal);
            if (control.caption) {
                edit->setText(QString::fromLatin1(control.caption));
            }
            widget = edit;
        }
        widget->setObjectName(QStringLiteral("control%1").arg(control.id));
        widget->setGeometry(HorizontalPixels(control.x, units), VerticalPixels(control.y, units),
                            HorizontalPixels(control.cx, units), VerticalPixels(control.cy, units));
        widget->setFocusPolicy((control.style & StyleTabStop) ? Qt::StrongFocus : Qt::ClickFocus);
        widget->setVisible((control.style & StyleVisible) != 0);
        if (previous) {
            QWidget::setTabOrder(previous, widget);
        }
        previous = widget;
        m_controls.emplace(control.id, widget);
    }

    // OK and Cancel end the modal run the framework's way; every other button
    // is a command of the dialog's message map.
    for (const ControlTemplate& control : dlgTemplate.controls) {
        auto* button = qobject_cast<QPushButton*>(GetDlgItem(control.id));
        if (!button) {
            continue;
        }
        const int id = control.id;
        if (id == IDOK) {
            connect(button, &QPushButton::clicked, this, &QDialog::accept);
        } else if (id == IDCANCEL) {
            connect(button, &QPushButton::clicked, this, &QDialog::reject);
        } else {
            connect(button, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
        }
    }
}

void CDialogEx::SetFirstFocus()
{
    // The first control of the template with a tab stop takes the focus.
    for (const ControlTemplate& control : TemplateOf(m_templateId).controls) {
        if (control.style & morva::res::StyleTabStop) {
            GetDlgItem(control.id)->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

void DDX_Control(CDialogEx& dialog, int id, CEdit& edit)
{
    edit.Attach(dynamic_cast<CEditBox*>(dialog.GetDlgItem(id)));
}

void MessageBoxOfWindow(CWnd* window, const char* text)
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
