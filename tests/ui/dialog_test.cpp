// The main dialog as built from its template: controls, geometry, styles,
// focus and keyboard, the window itself, and the minimised icon.
#include "tests/support/ui.h"

#include "res/dialog_template.h"
#include "res/resource.h"

#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontDatabase>
#include <QImage>
#include <QMimeData>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>

#include <cmath>

using morva::res::ControlKind;
using morva::res::ControlTemplate;
using morva::res::DialogTemplate;
using morva::res::MorvaDialogTemplate;
using morva::res::StyleBorder;
using morva::res::StyleDefPushButton;
using morva::res::StylePassword;
using morva::res::StyleReadOnly;
using morva::res::StyleTabStop;
using morva::res::StyleVisible;
using uitest::Box;
using uitest::Button;

namespace {

// Dialog base units: the rounded average width of the 52 letters, the
// font's height.
struct Units {
    // Pixels in one horizontal base unit; four dialog units span it.
    double x;
    // Pixels in one vertical base unit; eight dialog units span it.
    double y;
};
Units UnitsOf(const QFont& font)
{
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Adding 0.5 before floor rounds halves up: 338 pixels for the 52 letters are 6.5 each and
    // give 7. Dividing by 52.0 keeps the fraction that an integer division would drop before the
    // rounding.
    return Units{std::floor(width / 52.0 + 0.5), static_cast<double>(metrics.height())};
}
// Turns a length in dialog units into pixels; parts is 4 across and 8 down. With a horizontal unit
// of 7, a length of 50 is 50 * 7 / 4 = 87.5, which becomes 88.
int Px(int du, double unit, int parts)
{
    return static_cast<int>(std::floor(du * unit / parts + 0.5));
}

QString CaptionOf(int id)
{
    for (const auto& [buttonId, caption] : uitest::kButtonCaptions) {
        if (buttonId == id) {
            return caption;
        }
    }
    // Never a real caption, so a template button without an entry in the list fails the text
    // comparison with a message that tells why.
    return QStringLiteral("(no documented caption)");
}

}  // namespace

// Each test creates its own CMorvaDlg and leaves no dialog behind. The application object is
// shared between them, and the one test that removes it puts a new one back.
class TestDialog : public QObject {
    Q_OBJECT

private slots:
    // Compares the built dialog with its template in both directions: each template control must
    // exist with the right place and style, and the child counts rule out additional ones. The
    // second half shows and resizes the window, so checks that need the original size belong
    // before it.
    void templateControls()
    {
        CMorvaDlg dlg;
        // Measured from the dialog's actual font, so the expected pixels follow whatever UI font
        // the machine has and no fixed numbers are needed.
        const Units units = UnitsOf(dlg.font());
        // The dialog font: the desktop's own UI family, at 8 points.
        QCOMPARE(dlg.font().family(),
                 QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
        QCOMPARE(dlg.font().pointSize(), 8);

        // Every control where the template's dialog units put it, by this
        // test's own arithmetic, and as its style bits say.
        const DialogTemplate& dialog = MorvaDialogTemplate();
        for (const ControlTemplate& control : dialog.controls) {
            QWidget* widget = dlg.GetDlgItem(control.id);
            QVERIFY2(widget, qPrintable(QStringLiteral("control %1").arg(control.id)));
            // Position and size are rounded each on its own, not derived from rounded edges.
            // Computing the width as right minus left could differ by a pixel.
            const QRect expected(Px(control.x, units.x, 4), Px(control.y, units.y, 8),
                                 Px(control.cx, units.x, 4), Px(control.cy, units.y, 8));
            QCOMPARE(widget->geometry(), expected);
            // The two sides are reduced to bool because a focus policy and a style bit have
            // unrelated values; only whether Tab reaches the control matters.
            QCOMPARE(bool(widget->focusPolicy() & Qt::TabFocus),
                     (control.style & StyleTabStop) != 0);
            // Whatever is not a button must be a line edit; the cast in the other branch fails for
            // any further kind, so a new kind needs a branch of its own here.
            if (control.kind == ControlKind::Button) {
                auto* button = qobject_cast<QPushButton*>(widget);
                QVERIFY(button);
                QCOMPARE(button->text(), CaptionOf(control.id));
                QCOMPARE(button->isDefault(), (control.style & StyleDefPushButton) != 0);
            } else {
                auto* edit = qobject_cast<QLineEdit*>(widget);
                QVERIFY(edit);
                QVERIFY(edit->text().isEmpty());
                QCOMPARE(edit->hasFrame(), (control.style & StyleBorder) != 0);
                QCOMPARE(edit->echoMode() == QLineEdit::Password,
                         (control.style & StylePassword) != 0);
                QCOMPARE(edit->isReadOnly(), (control.style & StyleReadOnly) != 0);
            }
        }
        // The buttons with their captions, as the program's documentation
        // gives them, are those of the template.
        for (const auto& [id, caption] : uitest::kButtonCaptions) {
            // The loop above looks up a caption for each template button. This one goes the other
            // way and catches a listed caption whose button is missing from the dialog.
            QVERIFY2(qobject_cast<QPushButton*>(dlg.GetDlgItem(id)), qPrintable(caption));
        }
        QVERIFY(!dlg.GetDlgItem(1008));
        // Eleven controls and nothing else: no labels, no control 1008.
        QCOMPARE(dlg.findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly).size(), 6);
        QCOMPARE(dlg.findChildren<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly).size(), 5);
        QCOMPARE(dlg.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 11);

        // The window: caption, client size, no layout moving the controls.
        QCOMPARE(dlg.windowTitle(), QStringLiteral("Morva"));
        QCOMPARE(dlg.size(), QSize(Px(dialog.cx, units.x, 4), Px(dialog.cy, units.y, 8)));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        // Checked only after show(), because isVisible() is false for any child of a window that
        // is not shown, whatever its own style says.
        for (const ControlTemplate& control : dialog.controls) {
            QCOMPARE(dlg.GetDlgItem(control.id)->isVisible(), (control.style & StyleVisible) != 0);
        }
        // The geometry of one control is remembered and the window made 120 by 80 pixels larger. A
        // layout would move or stretch its controls at that point.
        const QRect before = dlg.GetDlgItem(1007)->geometry();
        dlg.resize(dlg.width() + 120, dlg.height() + 80);
        QCoreApplication::processEvents();
        QCOMPARE(dlg.GetDlgItem(1007)->geometry(), before);
        // Shows that the resize really took place; without it, the unchanged control would prove
        // nothing.
        QCOMPARE(dlg.width(), Px(dialog.cx, units.x, 4) + 120);
    }

    // Reads the flags of a dialog that is not shown yet, and shows it only for the icon checks at
    // the end.
    void windowStyle()
    {
        CMorvaDlg dlg;
        const Qt::WindowFlags flags = dlg.windowFlags();
        // A window of its own (a taskbar entry), title, close button, no
        // minimise or maximise button.
        QCOMPARE(flags & Qt::WindowType_Mask, Qt::Window);
        QVERIFY(flags & Qt::WindowTitleHint);
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        // Equal minimum and maximum sizes would fix the window's size; here it must stay
        // resizable.
        QVERIFY(dlg.minimumSize() != dlg.maximumSize());
        // The application icon, with the sizes of its .ico.
        dlg.show();
        QVERIFY(!dlg.windowIcon().isNull());
        const QList<QSize> sizes = dlg.windowIcon().availableSizes();
        for (int side : {16, 24, 32, 48, 256}) {
            QVERIFY2(sizes.contains(QSize(side, side)), qPrintable(QString::number(side)));
        }
    }

    // Focus starts on Cancel, the last in the order, so the first Tab wraps round to 1000 and the
    // eleventh arrives back at Cancel. One full circle thus covers all the controls, the read-only
    // output boxes included.
    void tabOrderAndFirstFocus()
    {
        CMorvaDlg dlg;
        dlg.show();
        // Until the window is active, QApplication::focusWidget() can be null, and the loop sends
        // its keys to exactly that widget.
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        QCOMPARE(QApplication::focusWidget(), dlg.GetDlgItem(IDCANCEL));

        const int order[] = {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1009, 1, 2};
        for (int id : order) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            // Comparing object names instead of pointers makes a failure say which control got the
            // focus.
            QCOMPARE(QApplication::focusWidget()->objectName(), dlg.GetDlgItem(id)->objectName());
        }
    }

    // Both Return and the keypad's Enter must accept the dialog, from the read-only log box as
    // well, and Escape must reject it. The focus column holds control ids, where 2 is Cancel.
    void enterAndEscape_data()
    {
        QTest::addColumn<int>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("result");
        QTest::newRow("Enter in the first path box")
            << 1000 << int(Qt::Key_Return) << int(QDialog::Accepted);
        QTest::newRow("Enter in the password box")
            << 1002 << int(Qt::Key_Enter) << int(QDialog::Accepted);
        QTest::newRow("Enter in the log box")
            << 1006 << int(Qt::Key_Return) << int(QDialog::Accepted);
        QTest::newRow("Escape in the second path box")
            << 1001 << int(Qt::Key_Escape) << int(QDialog::Rejected);
        QTest::newRow("Escape on Cancel") << 2 << int(Qt::Key_Escape) << int(QDialog::Rejected);
    }
    void enterAndEscape()
    {
        QFETCH(int, focus);
        QFETCH(int, key);
        QFETCH(int, result);
        CMorvaDlg dlg;
        bool sent = false;
        // exec() blocks, so the key is sent from a timer that fires inside its loop. Giving up
        // early leaves sent false, and the watchdog then ends the dialog.
        QTimer::singleShot(0, &dlg, [&] {
            if (!QTest::qWaitForWindowActive(&dlg)) {
                return;
            }
            QWidget* target = dlg.GetDlgItem(focus);
            target->setFocus();
            // A failure here returns from the lambda before the key is sent, so it too ends in the
            // watchdog.
            QCOMPARE(QApplication::focusWidget(), target);
            QTest::keyClick(target, static_cast<Qt::Key>(key));
            // Still reached after the key has closed the dialog, because exec() cannot return
            // before this callback has.
            sent = true;
        });
        // A watchdog, so a key that does nothing fails instead of hanging.
        QTimer::singleShot(5000, &dlg, [&] { dlg.done(-1); });
        // The watchdog's -1 is neither Accepted (1) nor Rejected (0), so a key without effect
        // fails this comparison.
        QCOMPARE(dlg.exec(), result);
        QVERIFY(sent);
    }

    void outputBoxesAreReadOnlyButCopyable()
    {
        CMorvaDlg dlg;
        dlg.show();
        QLineEdit* errors = Box(dlg, IDC_ERRORS);
        // The code is printed in hexadecimal: 32 is 2 * 16 + 0, hence "Error number 20." in the
        // text expected below.
        dlg.ReportError(u"Error opening destination file!\n", 32);
        // A report of several lines shows on the box's one line, and the
        // box keeps its line feeds.
        QCOMPARE(errors->text(),
                 QStringLiteral("An error occurred in the program. \nError opening destination "
                                "file!\n\nError number 20.\n"));
        // text() gives the stored string with its line feeds, while displayText() gives what the
        // one-line box draws, where no raw line feed may remain.
        QVERIFY(!errors->displayText().contains(QLatin1Char('\n')));

        errors->setFocus();
        // The keys go to a box that has the focus, so only its being read-only can keep the typed
        // word out.
        QTest::keyClicks(errors, QStringLiteral("typed"));
        QVERIFY(!errors->text().contains(QStringLiteral("typed")));
        errors->selectAll();
        errors->copy();
        // What lands on the clipboard is the stored report with its line feeds, not the form drawn
        // on one line.
        QCOMPARE(QApplication::clipboard()->text(), errors->text());
    }

    // A masked box differs between what it draws and what it holds: displayText() must not show
    // the word, and text(), which a run depends on, must return all that was typed, the blank
    // included.
    void passwordIsMaskedButReadInFull()
    {
        CMorvaDlg dlg;
        dlg.show();
        QLineEdit* password = Box(dlg, IDC_PASSWORD);
        password->setFocus();
        QTest::keyClicks(password, QStringLiteral("Tajne haslo"));
        QVERIFY(!password->displayText().contains(QStringLiteral("Tajne")));
        QCOMPARE(password->text(), QStringLiteral("Tajne haslo"));
    }

    void droppedFiles_data()
    {
        // What a file manager puts into a drag: text/uri-list, URLs with the
        // UTF-8 bytes of names percent-escaped (RFC 3986, RFC 8089), a line
        // each, ended by CR LF.
        QTest::addColumn<int>("box");
        // The MIME type the payload is offered under: a URL list, or plain text for the rows that
        // name it.
        QTest::addColumn<QString>("format");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("actions");
        QTest::addColumn<QString>("path");  // empty: the drop is refused
        const QString list = QStringLiteral("text/uri-list");
        const QString text = QStringLiteral("text/plain");
        const int copyOrMove = int(Qt::CopyAction | Qt::MoveAction);
        // The defaults describe the usual drag: onto the first box, as a URL list, offered for
        // copying or moving. An empty format and a 0 for actions stand for "use the default", so
        // neither can itself be a tested value.
        const auto row = [&](const char* name, const char* payload, const QString& path,
                             int box = IDC_FIRST_PATH, const QString& format = QString(),
                             int actions = 0) {
            QTest::newRow(name) << box << (format.isEmpty() ? list : format) << QByteArray(payload)
                                << (actions ? actions : copyOrMove) << path;
        };
        // The test creates none of the files named in these rows, so a drop is judged by its URL
        // and does not need the file to exist.
        row("a file", "file:///tmp/plain.txt\r\n", QStringLiteral("/tmp/plain.txt"));
        row("a file onto the second box", "file:///tmp/out.bin\r\n", QStringLiteral("/tmp/out.bin"),
            IDC_SECOND_PATH);
        row("spaces", "file:///home/ala/Moje%20pliki/raport%202024.txt\r\n",
            QStringLiteral("/home/ala/Moje pliki/raport 2024.txt"));
        // Each escaped pair is one letter in UTF-8: %C5%BC is "ż", %C3%B3 is "ó" and %C5%82 is
        // "ł", so the name starts with "żółw".
        row("Polish letters",
            "file:///home/ala/%C5%BC%C3%B3%C5%82w%20%C4%85%C4%99%C5%9B%C4%87%C5%84%C5%BA.txt\r\n",
            QStringLiteral("/home/ala/żółw ąęśćńź.txt"));
        row("Polish capitals onto the second box",
            "file:///tmp/%C5%81%C3%93D%C5%B9%20%C5%BBaba\r\n", QStringLiteral("/tmp/ŁÓDŹ Żaba"),
            IDC_SECOND_PATH);
        // Escapes are decoded exactly once: %25 becomes "%", and the "% " this leaves in the name
        // is not read as a new escape. An escaped %3F is part of the name, unlike the bare "?" in
        // the query row below.
        row("escaped characters that URLs reserve", "file:///tmp/100%25%20%23%3F%5B%5D.txt\r\n",
            QStringLiteral("/tmp/100% #?[].txt"));
        // The same bytes for "żółw" as above, but raw in the payload. The last \x escape ends
        // before "w" because that is not a hexadecimal digit.
        row("letters the sender did not escape", "file:///tmp/\xC5\xBC\xC3\xB3\xC5\x82w.txt\r\n",
            QStringLiteral("/tmp/żółw.txt"));
        row("this host by name", "file://localhost/tmp/plain.txt\r\n",
            QStringLiteral("/tmp/plain.txt"));
        row("a line without its CR LF", "file:///tmp/plain.txt", QStringLiteral("/tmp/plain.txt"));
        row("only the text of a file URL", "file:///tmp/a%20b.txt", QStringLiteral("/tmp/a b.txt"),
            IDC_FIRST_PATH, text);
        // Offered to be moved as well, a file is taken as a copy; offered only
        // to be moved, it is refused, so the file manager removes nothing.
        row("offered only to be moved", "file:///tmp/plain.txt\r\n", QString(), IDC_FIRST_PATH,
            QString(), int(Qt::MoveAction));
        // The box has room for one path, so a list of two is refused as a whole instead of its
        // first entry being taken.
        row("several files", "file:///tmp/a.txt\r\nfile:///tmp/b.txt\r\n", QString());
        row("a web address", "https://example.com/plain.txt\r\n", QString());
        row("a file of another machine", "sftp://host/home/ala/plain.txt\r\n", QString());
        // The path alone looks local. The host has to be empty or this machine, otherwise the name
        // would point at an unrelated local file.
        row("a file URL of another host", "file://otherhost/tmp/plain.txt\r\n", QString());
        // Byte B3 can only continue a UTF-8 sequence, not begin one, so the name cannot be decoded
        // and the box could not show it truthfully.
        row("a name not in UTF-8 (ISO 8859-2)", "file:///tmp/%B3%F3d%BC.txt\r\n", QString());
        // Its last byte is the start of a UTF-8 sequence that never ends: cut
        // off, the name would be another file's.
        row("a name in Latin-1 ending in a letter", "file:///tmp/caf%E9\r\n", QString());
        // Here the file system does matter: /tmp exists and is a folder, which is refused with or
        // without the closing slash.
        row("a folder", "file:///tmp\r\n", QString());
        row("a folder's URL", "file:///tmp/\r\n", QString());
        // Code that treats the name as a C string would stop at the NUL and open plain.txt, a
        // different file from the one dropped.
        row("a NUL in the name", "file:///tmp/plain.txt%00.exe\r\n", QString());
        row("a URL with a query", "file:///tmp/plain.txt?x=1\r\n", QString());
        row("a relative file URL", "file:plain.txt\r\n", QString());
        row("an empty list", "", QString());
        row("text that is no URL", "some words", QString(), IDC_FIRST_PATH, text);
        // Plain text is taken only if it is a file URL; a bare path is refused even though it
        // could be used as it stands.
        row("the text of a path", "/tmp/plain.txt", QString(), IDC_SECOND_PATH, text);
    }
    // Plays a drag through its three events, enter, move and drop, and requires the same answer at
    // each. An empty expected path means that all three must be refused and the boxes stay as they
    // were.
    void droppedFiles()
    {
        QFETCH(int, box);
        QFETCH(QString, format);
        QFETCH(QByteArray, payload);
        QFETCH(int, actions);
        QFETCH(QString, path);
        CMorvaDlg dlg;
        dlg.show();
        const QString before = QStringLiteral("before");
        // The password box is filled as well, so a drop that strays into a box other than the
        // target is noticed.
        for (int id : {IDC_FIRST_PATH, IDC_SECOND_PATH, IDC_PASSWORD}) {
            Box(dlg, id)->setText(before);
        }
        QLineEdit* target = Box(dlg, box);
        QVERIFY(target->acceptDrops());

        // The drag events keep only a pointer to this object, so it has to outlive all three of
        // them.
        QMimeData data;
        data.setData(format, payload);
        const QPoint at = target->rect().center();
        const Qt::DropActions offered(actions);
        QDragEnterEvent enter(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        QCOMPARE(enter.isAccepted(), !path.isEmpty());
        QDragMoveEvent move(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &move);
        QCOMPARE(move.isAccepted(), !path.isEmpty());
        QDropEvent drop(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
        QCOMPARE(drop.isAccepted(), !path.isEmpty());
        if (!path.isEmpty()) {
            // The file manager acts on this answer: told that the file was moved, it may delete
            // the original, although the box has only taken its path.
            QCOMPARE(drop.dropAction(), Qt::CopyAction);
        }

        // The path replaces the box's whole text; nothing else changes.
        for (int id : {IDC_FIRST_PATH, IDC_SECOND_PATH, IDC_PASSWORD}) {
            // The condition covers both tests before the "?": only the target box of an accepted
            // drop holds the path, and the others keep the old text.
            QCOMPARE(Box(dlg, id)->text(), id == box && !path.isEmpty() ? path : before);
        }
    }

    // The rows follow (client - icon + 1) / 2 in integer division. For 33 and 32 that is 2 / 2 =
    // 1, and for 160 and 32 it is 129 / 2 = 64. For 0 and 32 it is -31 / 2, which C++ cuts to -15,
    // where rounding down would give -16.
    void minimisedIconOrigin_data()
    {
        QTest::addColumn<int>("client");
        QTest::addColumn<int>("icon");
        QTest::addColumn<int>("origin");
        QTest::newRow("client 0, icon 32: toward zero") << 0 << 32 << -15;
        QTest::newRow("client 1, icon 32") << 1 << 32 << -15;
        QTest::newRow("client 31, icon 32") << 31 << 32 << 0;
        QTest::newRow("client as wide as the icon") << 32 << 32 << 0;
        QTest::newRow("odd slack goes right") << 33 << 32 << 1;
        QTest::newRow("client 160, icon 32") << 160 << 32 << 64;
    }
    void minimisedIconOrigin()
    {
        QFETCH(int, client);
        QFETCH(int, icon);
        QFETCH(int, origin);
        QCOMPARE(MinimisedIconOrigin(client, icon), origin);
    }

    // Compares one pixel of the icon before and after minimising, at the place MinimisedIconOrigin
    // gives for the window's width and height.
    void minimisedWindowDrawsItsIcon()
    {
        CMorvaDlg dlg;
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        const int side = dlg.style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, &dlg);
        // Rendered from the window's own icon at the side length the style gives for large icons,
        // so the expected colour fits whatever style is in use.
        const QImage expected = dlg.windowIcon().pixmap(side, side).toImage();
        const int x = MinimisedIconOrigin(dlg.width(), side);
        const int y = MinimisedIconOrigin(dlg.height(), side);
        // The middle of the icon: the padlock's body, opaque.
        const QPoint inIcon(side / 2, side * 3 / 4);

        const QImage normal = dlg.grab().toImage();
        // The pixel must differ while the window is open. Otherwise a background of the same
        // colour would let the later comparison pass with no icon drawn.
        QVERIFY(normal.pixelColor(x + inIcon.x(), y + inIcon.y()) != expected.pixelColor(inIcon));

        dlg.setWindowState(Qt::WindowMinimized);
        // The window system may apply the new state later, so the check is repeated until it holds
        // or times out.
        QTRY_VERIFY(dlg.isMinimized());
        const QImage minimised = dlg.grab().toImage();
        QCOMPARE(minimised.pixelColor(x + inIcon.x(), y + inIcon.y()), expected.pixelColor(inIcon));
        // Equal cache keys mean that both calls return the same icon data, not just icons that
        // look alike.
        QCOMPARE(dlg.OnQueryDragIcon().cacheKey(), dlg.windowIcon().cacheKey());
    }

    void withoutAnIconShowsNoneAndSaysNothing()
    {
        // With nothing to load the icon from, the window has no icon of its
        // own, the minimised window draws none, and nothing is reported.
        struct Restore {
            // Runs however the test ends, also when a failed check returns early, so later tests
            // find an application object again. Declared before the dialog, it is destroyed after
            // it, and the dialog never sees the new object.
            ~Restore() { uitest::AppObject().emplace(); }
        } restore;
        uitest::AppObject().reset();
        // The pattern matches any message with at least one character, so any Qt warning given
        // during this test makes it fail.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));

        CMorvaDlg dlg;
        // Set up before show(), so that a box raised while the window opens is recorded too; the
        // list is read at the very end.
        uitest::Watcher watcher(&dlg);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QVERIFY(dlg.windowIcon().isNull());
        QVERIFY(dlg.OnQueryDragIcon().isNull());

        // Where an icon would go, the minimised window shows what the open
        // one does: its background and whatever control lies there.
        const int side = dlg.style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, &dlg);
        // The square an icon would cover, found in the same way as in the test above.
        const QRect where(MinimisedIconOrigin(dlg.width(), side),
                          MinimisedIconOrigin(dlg.height(), side), side, side);
        const QImage normal = dlg.grab().toImage();
        dlg.setWindowState(Qt::WindowMinimized);
        QTRY_VERIFY(dlg.isMinimized());
        const QImage minimised = dlg.grab().toImage();
        int drawn = 0;
        // QRect's bottom() and right() are the last row and column inside it, so "<=" visits
        // exactly side rows of side pixels.
        for (int y = where.top(); y <= where.bottom(); ++y) {
            for (int x = where.left(); x <= where.right(); ++x) {
                // A comparison counts as 0 or 1, so drawn is the number of pixels that changed.
                drawn += minimised.pixelColor(x, y) != normal.pixelColor(x, y);
            }
        }
        QCOMPARE(drawn, 0);
        // Lets anything still queued, such as a box about to be shown, come up before the list is
        // checked for being empty.
        QCoreApplication::processEvents();
        QVERIFY(watcher.Events().empty());
    }
};

MORVA_UI_TEST_MAIN(TestDialog)
#include "dialog_test.moc"
