#pragma once
// Whether the windows of this process can be shown at all, asked before Qt
// is: Qt aborts the process when it cannot reach its window system, and the
// program would rather say so and end like any other failure. The answer's
// connection stays open while Qt makes its own, since an X server without
// other clients resets when its last one leaves and refuses connections
// meanwhile. Main thread.
#include <map>
#include <string>

struct xcb_connection_t;

class WindowSystemConnection final {
public:
    static inline const std::string unreachableMessage = "cannot connect to the X display";

    // Reachable when QT_QPA_PLATFORM names a platform other than xcb (Qt then
    // finds its own way), or when the X server of DISPLAY accepts a connection.
    explicit WindowSystemConnection(const std::map<std::string, std::string>& environment);
    ~WindowSystemConnection();
    WindowSystemConnection(const WindowSystemConnection&) = delete;
    WindowSystemConnection& operator=(const WindowSystemConnection&) = delete;

    bool reachable() const { return reachable_; }

private:
    xcb_connection_t* connection = nullptr;
    bool reachable_ = false;
};
