#pragma once
// What the X server itself shows, rather than what the widgets believe:
// which windows are mapped above a window over its area, whether the
// pointer is drawn, and which window has the keyboard. Asked over the application's own connection, so every
// request the application has made (a map, a cursor) is answered first.
// Main thread, on the xcb platform with no window manager (a private Xvfb),
// where every top-level window is a child of the root.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QWidget>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace XServerScreen {

template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
Owned<Reply> own(Reply* reply) {
    return Owned<Reply>(reply, &std::free);
}

inline xcb_connection_t* connection() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

inline xcb_window_t root(xcb_connection_t* c) { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }

// The whole screen's pixels as the X server holds them, read over a
// connection of their own to $DISPLAY, so that any thread may ask while the
// application's main thread goes on: a grab of a large screen holds the
// thread that asks for a good part of a second on a busy machine, and a
// recording's target needs the main thread every frame. A null image when it
// cannot be read or is not 32-bit true colour.
inline QImage screenPixelsApart() {
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(xcb_connect(nullptr, nullptr),
                                                                          &xcb_disconnect);
    if (xcb_connection_has_error(c.get()) != 0) return {};
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
    const auto image = own(xcb_get_image_reply(
        c.get(),
        xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, ~0u),
        nullptr));
    const int width = screen->width_in_pixels;
    const int height = screen->height_in_pixels;
    if (!image || image->depth != 24 || xcb_get_image_data_length(image.get()) != width * height * 4) return {};
    QImage pixels(width, height, QImage::Format_RGB32);
    const uint8_t* data = xcb_get_image_data(image.get());
    for (int row = 0; row < height; ++row) {
        std::memcpy(pixels.scanLine(row), data + static_cast<std::ptrdiff_t>(row) * width * 4,
                    static_cast<std::size_t>(width) * 4);
    }
    return pixels;
}

// The viewable windows stacked above `window` whose area meets its own;
// none when `window` is not among the root's children (not shown, or no X).
inline std::optional<std::vector<xcb_window_t>> windowsOver(const QWidget& window) {
    xcb_connection_t* c = connection();
    if (c == nullptr) return std::nullopt;
    const auto target = static_cast<xcb_window_t>(window.winId());
    const auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, root(c)), nullptr));
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::optional<QRect> area;
    std::vector<xcb_window_t> over;
    // The children come bottom to top.
    for (int i = 0; i < count; ++i) {
        const xcb_window_t child = children[i];
        const auto attributes = own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, child), nullptr));
        const auto geometry = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, child), nullptr));
        if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        const QRect rect(geometry->x, geometry->y, geometry->width, geometry->height);
        if (child == target) {
            area = rect;
        } else if (area && rect.intersects(*area)) {
            over.push_back(child);
        }
    }
    if (!area) return std::nullopt;
    return over;
}

// Moves the pointer to `point` on the screen, as a hand on the mouse would.
inline void movePointer(QPoint point) {
    xcb_connection_t* c = connection();
    if (c == nullptr) return;
    xcb_warp_pointer(c, XCB_NONE, root(c), 0, 0, 0, 0, static_cast<int16_t>(point.x()),
                     static_cast<int16_t>(point.y()));
    xcb_flush(c);
}

// Whether the cursor the server draws now has a pixel that is not
// transparent; none without X or XFixes.
inline std::optional<bool> pointerDrawn() {
    xcb_connection_t* c = connection();
    if (c == nullptr) return std::nullopt;
    // XFixes answers nothing before its version has been asked.
    const auto version = own(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    if (!version) return std::nullopt;
    const auto image = own(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!image) return std::nullopt;
    const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(image.get());
    const int length = xcb_xfixes_get_cursor_image_cursor_image_length(image.get());
    return std::any_of(pixels, pixels + length, [](uint32_t argb) { return (argb >> 24) != 0; });
}

// Which of the program's windows the server gives the keyboard to now: the
// top-level widget whose X window is the focus (or holds it), none when
// the focus lies elsewhere (the root, nothing) or without X.
inline QWidget* keyboardWindow() {
    xcb_connection_t* c = connection();
    if (c == nullptr) return nullptr;
    const auto reply = own(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!reply) return nullptr;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && window->internalWinId() == reply->focus) return window;
    }
    return nullptr;
}

}  // namespace XServerScreen
