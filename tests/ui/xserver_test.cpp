// The dialog in a real X server, seen from the desktop's end of the socket.
// While a long run works, the dialog answers the desktop's pings (a desktop
// offers to kill a window that stops answering them), repaints what another
// window uncovered, shows its progress window as a window of its own kept
// above the dialog, and takes the title-bar close the way a window manager
// sends it: it asks, and goes only once the cancelled run has ended.
#include "tests/support/ui.h"

#include "platform/testing/testing.h"
#include "res/resource.h"

#include <QFileInfo>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <poll.h>

using namespace uitest;
using morva::testing::OpenCount;
using morva::testing::OpenObjects;

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Frees what xcb hands out.
template <typename T>
struct Reply {
    T* p;
    explicit Reply(T* reply) : p(reply) {}
    ~Reply() { std::free(p); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// An X client of its own, doing what a window manager and a desktop without
// a compositor do. As a window manager it takes the top windows' requests
// to map and to move (and the answers to its pings, which the X server hands
// to the client that redirects the root's children), and carries them out.
// Used by one thread at a time.
class Desktop {
public:
    static constexpr std::uint32_t kCoverPixel = 0xFF00FF;  // magenta, in 24-bit TrueColor

    Desktop() : m_c(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(m_c)) {
            return;
        }
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_protocols = Atom("WM_PROTOCOLS");
        m_delete = Atom("WM_DELETE_WINDOW");
        m_ping = Atom("_NET_WM_PING");
        const std::uint32_t mask =
            XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        m_managing =
            !Failed(xcb_change_window_attributes_checked(m_c, Root(), XCB_CW_EVENT_MASK, &mask));
    }
    ~Desktop() { xcb_disconnect(m_c); }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    bool Connected() const
    {
        return !xcb_connection_has_error(m_c) && m_screen && m_screen->root_depth == 24 &&
               m_managing;
    }
    xcb_window_t Root() const { return m_screen->root; }
    xcb_atom_t DeleteWindow() const { return m_delete; }
    xcb_atom_t PingAtom() const { return m_ping; }

    xcb_atom_t Atom(const char* name)
    {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            m_c, xcb_intern_atom(m_c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    std::vector<xcb_atom_t> Protocols(xcb_window_t window)
    {
        std::vector<xcb_atom_t> atoms;
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, window, m_protocols, XCB_ATOM_ATOM, 0, 64), nullptr));
        if (reply && reply->format == 32) {
            const auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.p));
            atoms.assign(data, data + xcb_get_property_value_length(reply.p) / 4);
        }
        return atoms;
    }

    xcb_window_t TransientFor(xcb_window_t window)
    {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1),
            nullptr));
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.p) != 4) {
            return XCB_WINDOW_NONE;
        }
        return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.p));
    }

    QString Name(xcb_window_t window)
    {
        Reply<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(m_c,
                                   xcb_get_property(m_c, 0, window, Atom("_NET_WM_NAME"),
                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                                   nullptr));
        if (!reply) {
            return QString();
        }
        return QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(reply.p)),
                                 xcb_get_property_value_length(reply.p));
    }

    bool Viewable(xcb_window_t window)
    {
        Reply<xcb_get_window_attributes_reply_t> reply(
            xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, window), nullptr));
        return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    std::vector<xcb_window_t> TopWindows()
    {
        std::vector<xcb_window_t> windows;
        Reply<xcb_query_tree_reply_t> reply(
            xcb_query_tree_reply(m_c, xcb_query_tree(m_c, Root()), nullptr));
        if (reply) {
            const xcb_window_t* children = xcb_query_tree_children(reply.p);
            windows.assign(children, children + xcb_query_tree_children_length(reply.p));
        }
        return windows;
    }

    // Where the window is on the screen.
    QRect Geometry(xcb_window_t window)
    {
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, window), nullptr));
        Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
            m_c, xcb_translate_coordinates(m_c, window, Root(), 0, 0), nullptr));
        if (!geometry || !origin) {
            return QRect();
        }
        return QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    }

    // Asks the window whether it still answers; Answered() tells when.
    void SendPing(xcb_window_t window)
    {
        m_pingSent = Clock::now();
        m_pingAnswered = false;
        // The time stamp is a serial, which the answer carries back.
        SendProtocol(window, m_ping, ++m_serial, window);
    }
    // Whether the last ping was answered, and how long ago it was sent.
    bool Answered() const { return m_pingAnswered; }
    double PingAgeMs() const { return MsSince(m_pingSent); }
    double PingTimeMs() const { return m_pingMs; }

    // Does a window manager's duties for about ms: maps the windows that ask
    // to be mapped, gives them the places they ask for, and notes the answer
    // to the last ping.
    void Pump(int ms)
    {
        const Clock::time_point start = Clock::now();
        do {
            while (xcb_generic_event_t* next = xcb_poll_for_event(m_c)) {
                Handle(next);
                std::free(next);
            }
            xcb_flush(m_c);
            pollfd fd{xcb_get_file_descriptor(m_c), POLLIN, 0};
            ::poll(&fd, 1, 1);
        } while (MsSince(start) < ms);
    }

    // The title-bar close: what a window manager sends the window.
    void Close(xcb_window_t window) { SendProtocol(window, m_delete, XCB_CURRENT_TIME, 0); }

    // Another window comes over the area for a while and goes. Without a
    // compositor its pixels stay on the screen until the windows under it
    // paint themselves again.
    void CoverAndUncover(const QRect& area, int ms)
    {
        const xcb_window_t cover = xcb_generate_id(m_c);
        const std::uint32_t values[] = {kCoverPixel, 1};  // background, override-redirect
        xcb_create_window(
            m_c, XCB_COPY_FROM_PARENT, cover, Root(), static_cast<std::int16_t>(area.x()),
            static_cast<std::int16_t>(area.y()), static_cast<std::uint16_t>(area.width()),
            static_cast<std::uint16_t>(area.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
            m_screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(m_c, cover);
        Sync();
        Pump(ms);
        xcb_destroy_window(m_c, cover);
        Sync();
    }

    // Pixels of the area on the screen that still show the cover; -1 when
    // the screen could not be read.
    int CoverPixels(const QRect& area)
    {
        Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
            m_c,
            xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, Root(),
                          static_cast<std::int16_t>(area.x()), static_cast<std::int16_t>(area.y()),
                          static_cast<std::uint16_t>(area.width()),
                          static_cast<std::uint16_t>(area.height()), ~0u),
            nullptr));
        const int pixels = area.width() * area.height();
        if (!image || xcb_get_image_data_length(image.p) != pixels * 4) {
            return -1;
        }
        const std::uint8_t* data = xcb_get_image_data(image.p);
        int covered = 0;
        for (int i = 0; i < pixels; ++i) {
            std::uint32_t pixel;
            std::memcpy(&pixel, data + i * 4, 4);
            covered += (pixel & 0xFFFFFF) == kCoverPixel;
        }
        return covered;
    }

private:
    // A WM_PROTOCOLS message to the client that made the window.
    void SendProtocol(xcb_window_t window, xcb_atom_t protocol, std::uint32_t time,
                      std::uint32_t data)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = m_protocols;
        event.data.data32[0] = protocol;
        event.data.data32[1] = time;
        event.data.data32[2] = data;
        xcb_send_event(m_c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<char*>(&event));
        xcb_flush(m_c);
    }

    bool Failed(xcb_void_cookie_t cookie)
    {
        xcb_generic_error_t* error = xcb_request_check(m_c, cookie);
        std::free(error);
        return error != nullptr;
    }

    void Handle(const xcb_generic_event_t* event)
    {
        switch (event->response_type & 0x7F) {
        case XCB_MAP_REQUEST:
            xcb_map_window(m_c, reinterpret_cast<const xcb_map_request_event_t*>(event)->window);
            break;
        case XCB_CONFIGURE_REQUEST: {
            const auto* request = reinterpret_cast<const xcb_configure_request_event_t*>(event);
            std::uint32_t values[7];
            int n = 0;
            const std::uint16_t mask = request->value_mask;
            if (mask & XCB_CONFIG_WINDOW_X) {
                values[n++] = static_cast<std::uint32_t>(request->x);
            }
            if (mask & XCB_CONFIG_WINDOW_Y) {
                values[n++] = static_cast<std::uint32_t>(request->y);
            }
            if (mask & XCB_CONFIG_WINDOW_WIDTH) {
                values[n++] = request->width;
            }
            if (mask & XCB_CONFIG_WINDOW_HEIGHT) {
                values[n++] = request->height;
            }
            if (mask & XCB_CONFIG_WINDOW_BORDER_WIDTH) {
                values[n++] = request->border_width;
            }
            if (mask & XCB_CONFIG_WINDOW_SIBLING) {
                values[n++] = request->sibling;
            }
            if (mask & XCB_CONFIG_WINDOW_STACK_MODE) {
                values[n++] = request->stack_mode;
            }
            xcb_configure_window(m_c, request->window, mask, values);
            break;
        }
        case XCB_CLIENT_MESSAGE: {
            const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
            if (message->window == Root() && message->data.data32[0] == m_ping &&
                message->data.data32[1] == m_serial && !m_pingAnswered) {
                m_pingAnswered = true;
                m_pingMs = MsSince(m_pingSent);
            }
            break;
        }
        default: break;
        }
    }

    void Sync() { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

    xcb_connection_t* m_c;
    const xcb_screen_t* m_screen = nullptr;
    xcb_atom_t m_protocols = XCB_ATOM_NONE;
    xcb_atom_t m_delete = XCB_ATOM_NONE;
    xcb_atom_t m_ping = XCB_ATOM_NONE;
    bool m_managing = false;
    std::uint32_t m_serial = 0;
    Clock::time_point m_pingSent;
    bool m_pingAnswered = true;
    double m_pingMs = 0;
};

// What the desktop saw while the run worked.
struct DesktopView {
    std::vector<xcb_atom_t> protocols;  // what the dialog says it takes
    int pings = 0;                      // sent and answered while the run worked
    int unanswered = 0;                 // sent while it worked, no answer within 5 s
    double longestPingMs = 0;
    bool repainted = false;
    double repaintMs = -1;
    bool progressShown = false;
    QString progressName;
    bool closeSent = false;
};

// The desktop's side, on a thread of its own until stop: manages the windows
// all along and, while the run works, pings the dialog every 20 ms, covers it
// and watches it repaint, looks for the progress window, then closes the
// dialog from its title bar.
void ActAsTheDesktop(Desktop& desktop, const std::atomic<xcb_window_t>& dialog,
                     const std::atomic<bool>& working, const std::atomic<bool>& stop,
                     DesktopView& seen)
{
    enum Step { Pinging, Uncovered, LookingForProgress, Closed };
    Step step = Pinging;
    bool pinging = false;
    QRect area;
    Clock::time_point uncovered;
    Clock::time_point lastLook;
    while (!stop) {
        desktop.Pump(2);
        const xcb_window_t window = dialog;
        if (window != XCB_WINDOW_NONE && seen.protocols.empty()) {
            seen.protocols = desktop.Protocols(window);
        }
        if (!working || window == XCB_WINDOW_NONE) {
            pinging = false;
            continue;
        }
        // A ping every 20 ms, each waited for as long as a desktop waits
        // before it offers to end the program.
        if (pinging && desktop.Answered()) {
            pinging = false;
            if (working) {
                ++seen.pings;
                seen.longestPingMs = std::max(seen.longestPingMs, desktop.PingTimeMs());
            }
        } else if (pinging && desktop.PingAgeMs() > 5000) {
            pinging = false;
            ++seen.unanswered;
        }
        if (!pinging && desktop.PingAgeMs() >= 20) {
            desktop.SendPing(window);
            pinging = true;
        }
        switch (step) {
        case Pinging:
            if (seen.pings >= 5) {
                area = desktop.Geometry(window);
                desktop.CoverAndUncover(area, 30);
                uncovered = Clock::now();
                step = Uncovered;
            }
            break;
        case Uncovered:
            if (desktop.CoverPixels(area) == 0) {
                seen.repainted = working;
                seen.repaintMs = MsSince(uncovered);
                step = LookingForProgress;
            }
            break;
        case LookingForProgress:
            if (MsSince(lastLook) < 20) {
                break;
            }
            lastLook = Clock::now();
            for (xcb_window_t top : desktop.TopWindows()) {
                if (top != window && desktop.Viewable(top) && desktop.TransientFor(top) == window) {
                    seen.progressName = desktop.Name(top);
                    seen.progressShown = working;
                }
            }
            if (seen.progressShown) {
                desktop.Close(window);
                seen.closeSent = true;
                step = Closed;
            }
            break;
        case Closed: break;
        }
    }
}

}  // namespace

class TestXServer : public QObject {
    Q_OBJECT

private slots:
    void aLongRunSeenFromTheDesktop()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        Desktop desktop;
        QVERIFY(desktop.Connected());
        TempDir dir;
        const QString source = dir.filePath(QStringLiteral("huge.bin"));
        const QString out = dir.filePath(QStringLiteral("huge.out"));
        QVERIFY(MakeSparse(source, 1024LL * 1024 * 1024));

        CMorvaDlg dlg;
        std::vector<QString> asked;
        Watcher watcher(&dlg, [&](const Seen& seen) {
            asked.push_back(seen.text);
            QPointer<QWidget> widget = seen.widget;
            // How the question is answered is not what this suite is about: the
            // button's own click, which needs no mouse.
            QTimer::singleShot(0, &dlg, [widget] {
                if (auto* box = qobject_cast<QMessageBox*>(widget.data())) {
                    box->button(QMessageBox::Yes)->click();
                }
            });
        });
        bool runWorkedAtHide = true;
        OpenObjects openAtHide{1, 1, 1, 1};
        QString errorsAtHide;
        OnHide onHide(&dlg, [&] {
            runWorkedAtHide = RunWorks(dlg);
            openAtHide = OpenCount();
            errorsAtHide = Box(dlg, IDC_ERRORS)->text();
        });

        // The desktop works from the start: it maps the dialog.
        std::atomic<bool> working{false};
        std::atomic<bool> stop{false};
        std::atomic<xcb_window_t> window{XCB_WINDOW_NONE};
        DesktopView seen;
        std::thread desktopThread(ActAsTheDesktop, std::ref(desktop), std::cref(window),
                                  std::cref(working), std::cref(stop), std::ref(seen));
        bool keptOpen = false;
        QTimer::singleShot(0, &dlg, [&] {
            if (!QTest::qWaitForWindowExposed(&dlg)) {
                return;
            }
            window = static_cast<xcb_window_t>(dlg.winId());
            Box(dlg, IDC_FIRST_PATH)->setText(source);
            Box(dlg, IDC_SECOND_PATH)->setText(out);
            Box(dlg, IDC_PASSWORD)->setText(QStringLiteral("abc"));
            working = true;
            ClickAsUser(Button(dlg, IDC_ENCRYPT));
            working = false;
            keptOpen = dlg.isVisible();
            if (keptOpen) {
                dlg.done(-2);
            }
        });
        EndAfter(dlg, 60000);
        const int ended = dlg.exec();
        working = false;
        stop = true;
        desktopThread.join();
        const std::vector<xcb_atom_t>& protocols = seen.protocols;
        std::printf("while the run worked: %d pings answered, the longest in %.1f ms; repainted "
                    "%.1f ms after being uncovered\n",
                    seen.pings, seen.longestPingMs, seen.repaintMs);

        // The dialog takes the desktop's close and ping requests.
        QVERIFY(std::count(protocols.begin(), protocols.end(), desktop.DeleteWindow()) == 1);
        QVERIFY(std::count(protocols.begin(), protocols.end(), desktop.PingAtom()) == 1);
        // It answered them while the run worked, and painted itself again.
        QVERIFY2(seen.pings >= 3, qPrintable(QString::number(seen.pings)));
        QCOMPARE(seen.unanswered, 0);
        QVERIFY(seen.repainted);
        // Its progress window is a window of its own, kept above the dialog.
        QVERIFY(seen.progressShown);
        QCOMPARE(seen.progressName, QStringLiteral("Morva"));
        // The title-bar close asked to cancel the run, and the dialog went
        // once the cancelled run had ended.
        QVERIFY(seen.closeSent);
        QVERIFY(!keptOpen);
        QCOMPARE(ended, int(QDialog::Rejected));
        QCOMPARE(asked, std::vector<QString>{QStringLiteral(
                            "Praca nad plikiem jeszcze trwa. Przerwac ja i zamknac okno?")});
        QVERIFY(!runWorkedAtHide);
        QCOMPARE(openAtHide, OpenObjects{});
        QCOMPARE(errorsAtHide, Report(QStringLiteral("Error reading plaintext!\n"), 995));
        QVERIFY(QFileInfo(out).size() < 1024LL * 1024 * 1024);
    }
};

MORVA_UI_TEST_MAIN(TestXServer)
#include "xserver_test.moc"
