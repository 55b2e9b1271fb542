// The main dialog's part that only Qt can do: the minimised window's painting
// of its icon.
#include "ui/morvadlg.h"

#include <QPainter>
#include <QStyle>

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
