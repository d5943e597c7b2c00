// Stands in for a window manager, which the test X server lacks: waits for a
// shown top-level window of the given title that belongs to the given process
// (other tests show windows of the same title meanwhile), prints where it is,
// then asks it to close with WM_DELETE_WINDOW, as a close button on the frame
// would.
//
//   x11_window TITLE PID   exit 0 once the server has taken the request, 1 if no
//                          such window or the server refused it
#include "support/ModalBoxes.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

xcb_connection_t *x = nullptr;

template <class Reply> using Owned = std::unique_ptr<Reply, decltype(&std::free)>;
template <class Reply> Owned<Reply> own(Reply *reply)
{
    return {reply, &std::free};
}

xcb_atom_t atom(const char *name)
{
    auto reply = own(xcb_intern_atom_reply(
        x, xcb_intern_atom(x, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : XCB_ATOM_NONE;
}

std::string textProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type)
{
    auto reply = own(xcb_get_property_reply(
        x, xcb_get_property(x, 0, window, property, type, 0, 4096), nullptr));
    if (!reply || reply->type != type)
        return {};
    return {static_cast<const char *>(xcb_get_property_value(reply.get())),
            static_cast<std::size_t>(xcb_get_property_value_length(reply.get()))};
}

std::string titleOf(xcb_window_t window)
{
    std::string title = textProperty(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
    return title.empty() ? textProperty(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING) : title;
}

long pidOf(xcb_window_t window)
{
    auto reply = own(xcb_get_property_reply(
        x, xcb_get_property(x, 0, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!reply || reply->type != XCB_ATOM_CARDINAL ||
        xcb_get_property_value_length(reply.get()) != 4)
        return -1;
    return *static_cast<const std::uint32_t *>(xcb_get_property_value(reply.get()));
}

bool shown(xcb_window_t window)
{
    auto reply =
        own(xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, window), nullptr));
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

xcb_window_t find(xcb_window_t under, const std::string &title, long pid, int depth)
{
    auto tree = own(xcb_query_tree_reply(x, xcb_query_tree(x, under), nullptr));
    if (!tree)
        return XCB_WINDOW_NONE;
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        if (titleOf(children[i]) == title && pidOf(children[i]) == pid && shown(children[i]))
            return children[i];
        if (depth > 0)
            if (xcb_window_t w = find(children[i], title, pid, depth - 1))
                return w;
    }
    return XCB_WINDOW_NONE;
}

bool acceptsDelete(xcb_window_t window, xcb_atom_t protocols, xcb_atom_t del)
{
    auto reply = own(xcb_get_property_reply(
        x, xcb_get_property(x, 0, window, protocols, XCB_ATOM_ATOM, 0, 64), nullptr));
    if (!reply || reply->type != XCB_ATOM_ATOM)
        return false;
    const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply.get()));
    for (int i = 0; i < xcb_get_property_value_length(reply.get()) / 4; ++i)
        if (atoms[i] == del)
            return true;
    return false;
}

// False once the process has ended, even before its parent has reaped it: a
// program that died at start-up need not be waited for.
bool running(long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    const std::size_t name = line.rfind(')');
    return name != std::string::npos && name + 2 < line.size() && line[name + 2] != 'Z';
}

template <class Condition> bool within(std::chrono::milliseconds limit, Condition condition)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    using namespace std::chrono_literals;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 3) {
        std::fprintf(stderr, "usage: x11_window TITLE PID\n");
        return 2;
    }
    testsupport::Watchdog watchdog(50);
    int screenNumber = 0;
    x = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(x)) {
        std::printf("no X server\n");
        return 1;
    }
    xcb_screen_iterator_t screen = xcb_setup_roots_iterator(xcb_get_setup(x));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&screen);
    const xcb_window_t root = screen.data->root;

    xcb_window_t window = XCB_WINDOW_NONE;
    const long pid = std::atol(argv[2]);
    within(40s, [&] {
        window = find(root, argv[1], pid, 2);
        return window != XCB_WINDOW_NONE || !running(pid);
    });
    if (window == XCB_WINDOW_NONE) {
        std::printf("no window titled \"%s\"%s\n", argv[1],
                    running(pid) ? "" : "; the process has ended");
        return 1;
    }
    auto geometry = own(xcb_get_geometry_reply(x, xcb_get_geometry(x, window), nullptr));
    auto origin = own(xcb_translate_coordinates_reply(
        x, xcb_translate_coordinates(x, window, root, 0, 0), nullptr));
    std::printf("geometry %d %d %d %d\n", origin->dst_x, origin->dst_y, geometry->width,
                geometry->height);

    // A person's click on the frame's close button comes well after the
    // window has appeared, not in the microsecond it is mapped.
    std::this_thread::sleep_for(300ms);
    const xcb_atom_t protocols = atom("WM_PROTOCOLS");
    const xcb_atom_t del = atom("WM_DELETE_WINDOW");
    std::printf("accepts close %d\n", acceptsDelete(window, protocols, del));
    xcb_client_message_event_t close{};
    close.response_type = XCB_CLIENT_MESSAGE;
    close.format = 32;
    close.window = window;
    close.type = protocols;
    close.data.data32[0] = del;
    close.data.data32[1] = XCB_CURRENT_TIME;
    // Checked, so that the server has handled the request before we hang up:
    // a server that finds an unread request and the hang-up together may drop
    // the connection without reading it, and the close would never arrive.
    const xcb_void_cookie_t sent = xcb_send_event_checked(x, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                                          reinterpret_cast<const char *>(&close));
    if (auto error = own(xcb_request_check(x, sent))) {
        std::printf("close refused: X error %d\n", error->error_code);
        xcb_disconnect(x);
        return 1;
    }
    std::printf("close sent\n");
    xcb_disconnect(x);
    return 0;
}
