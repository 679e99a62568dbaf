/*
 * Gives a visible widget's window the keyboard by talking to the X server through xcb. It first
 * looks on the root window for a running window manager, then either sends that manager an
 * activation message or sets the input focus itself. Without an X11 application, a connection or a
 * visible widget it does nothing.
 */
#include "DavivEruZiv/Windows/X11Activation.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWidget>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// xcb replies are malloc'd and belong to the caller, so std::free is the deleter; a null reply is
// simply not freed.
template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

// The 1 asks for an existing atom only: a name nobody has interned gives XCB_ATOM_NONE instead of
// creating it, and so does a failed request.
xcb_atom_t atomNamed(xcb_connection_t* connection, const char* name) {
    const Owned<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection,
                              xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name),
                              nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Whether a window manager that follows the desktop conventions runs: it
// names its check window on the root.
bool windowManagerRuns(xcb_connection_t* connection, xcb_window_t root) {
    const xcb_atom_t check = atomNamed(connection, "_NET_SUPPORTING_WM_CHECK");
    if (check == XCB_ATOM_NONE) return false;
    // One 32-bit unit is enough, as only the property's presence counts. A missing property still
    // gets a reply, with a value length of zero.
    const Owned<xcb_get_property_reply_t> property(
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, root, check, XCB_ATOM_WINDOW, 0, 1),
                               nullptr),
        &std::free);
    return property && xcb_get_property_value_length(property.get()) > 0;
}

}  // namespace

namespace X11Activation {

void activateNow(const QWidget& widget) {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr || x11->connection() == nullptr || !widget.isVisible()) return;
    xcb_connection_t* connection = x11->connection();
    const auto window = static_cast<xcb_window_t>(widget.winId());
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    if (windowManagerRuns(connection, root)) {
        xcb_client_message_event_t request{};
        request.response_type = XCB_CLIENT_MESSAGE;
        request.format = 32;
        request.window = window;
        request.type = atomNamed(connection, "_NET_ACTIVE_WINDOW");
        // A pager's request, made for the user, at the server's present time.
        request.data.data32[0] = 2;
        request.data.data32[1] = XCB_CURRENT_TIME;
        // The event goes to the root with these masks because that is where a window manager
        // listens for such requests.
        xcb_send_event(connection, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&request));
    } else {
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    }
    // xcb buffers requests, so without the flush this one could sit unsent while the program is
    // idle.
    xcb_flush(connection);
}

}  // namespace X11Activation
