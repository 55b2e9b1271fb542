// The main dialog on Qt: its construction, the widgets of template 102, the
// binding of its boxes, its icon and its minimised painting.
#include "ui/morvadlg.h"

#include "res/dialog_template.h"
#include "res/resource.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QPushButton>
#include <QStyle>

using morva::res::ControlKind;
using morva::res::ControlTemplate;
using morva::res::DialogTemplate;
using morva::res::MorvaDialogTemplate;

CMorvaDlg::CMorvaDlg(QWidget* pParent)
    : QDialog(pParent), m_cipher(m_editLog, m_editErrors), m_run(this)
{
    if (CAppObject* app = CAppObject::Current()) {
        m_hIcon = app->LoadIcon(IDI_APP);
    }
    // Qt makes a window's widgets with the window; the framework's
    // initialisation runs when it is first shown.
    CreateFromTemplate();
    // While a run works, nothing may start another one.
    m_run.SetBusyControls({GetDlgItem(IDC_LOAD_FIRST), GetDlgItem(IDC_LOAD_SECOND),
                           GetDlgItem(IDC_ENCRYPT), GetDlgItem(IDC_DECRYPT)});
    // exec() would make the dialog application-modal and so block the two
    // unowned warnings it shows. Window-modal without a parent, it blocks no
    // other window, as the platform's modal run without an owner does.
    setWindowModality(Qt::WindowModal);
}

CMorvaDlg::~CMorvaDlg() = default;

QWidget* CMorvaDlg::GetDlgItem(int id) const
{
    const auto found = m_controls.find(id);
    return found == m_controls.end() ? nullptr : found->second;
}

QIcon CMorvaDlg::OnQueryDragIcon() const { return m_hIcon; }

void CMorvaDlg::setVisible(bool visible)
{
    if (visible && !m_initialised) {
        m_initialised = true;
        if (OnInitDialog()) {
            SetFirstFocus();
        }
    }
    QDialog::setVisible(visible);
}

void CMorvaDlg::done(int result)
{
    if (m_run.DeferClose([this, result] { QDialog::done(result); })) {
        return;
    }
    QDialog::done(result);
}

void CMorvaDlg::CreateFromTemplate()
{
    const DialogTemplate& dlgTemplate = MorvaDialogTemplate();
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

    // OK and Cancel end the modal run the framework's way; they are not part
    // of this dialog's message map.
    if (auto* ok = qobject_cast<QPushButton*>(GetDlgItem(IDOK))) {
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    }
    if (auto* cancel = qobject_cast<QPushButton*>(GetDlgItem(IDCANCEL))) {
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    }
    for (const MessageMapEntry& entry : MessageMap()) {
        if (auto* button = qobject_cast<QPushButton*>(GetDlgItem(entry.id))) {
            const Handler handler = entry.handler;
            connect(button, &QPushButton::clicked, this, [this, handler] { (this->*handler)(); });
        }
    }
}

void CMorvaDlg::SetFirstFocus()
{
    // The first control of the template with a tab stop takes the focus.
    for (const ControlTemplate& control : MorvaDialogTemplate().controls) {
        if (control.style & morva::res::StyleTabStop) {
            GetDlgItem(control.id)->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

void CMorvaDlg::BindControl(int id, CEdit& edit)
{
    edit.Attach(dynamic_cast<CEditBox*>(GetDlgItem(id)));
}

void CMorvaDlg::DoDataExchange()
{
    BindControl(IDC_FIRST_PATH, m_editFirstPath);
    BindControl(IDC_SECOND_PATH, m_editSecondPath);
    BindControl(IDC_PASSWORD, m_editPassword);
    BindControl(IDC_LOG, m_editLog);
    BindControl(IDC_ERRORS, m_editErrors);
}

bool CMorvaDlg::OnInitDialog()
{
    // The base initialisation's one job here is the first data exchange.
    DoDataExchange();
    // Qt has one window icon for the big and the small places.
    setWindowIcon(m_hIcon);
    // A file dropped from a file manager onto a path box gives its path.
    m_editFirstPath.DragAcceptFiles();
    m_editSecondPath.DragAcceptFiles();
    return true;
}

void CMorvaDlg::paintEvent(QPaintEvent* event)
{
    if (!isMinimized()) {
        QDialog::paintEvent(event);
        return;
    }
    OnPaint();
}

void CMorvaDlg::OnPaint()
{
    QPainter dc(this);
    // The icon's background is erased first, as the platform asks a
    // minimised window to do.
    dc.fillRect(rect(), palette().window());
    const int cxIcon = style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, this);
    const int cyIcon = cxIcon;
    const QRect client = rect();
    const int x = MinimisedIconOrigin(client.width(), cxIcon);
    const int y = MinimisedIconOrigin(client.height(), cyIcon);
    m_hIcon.paint(&dc, QRect(x, y, cxIcon, cyIcon));
}
