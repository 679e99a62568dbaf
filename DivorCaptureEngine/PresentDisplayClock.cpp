#include "DivorCaptureEngine/PresentDisplayClock.h"

#include <QCoreApplication>

#include <QSocketNotifier>

#include <xcb/present.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorMacCore/Foundation/Log.h"

namespace {

struct ConnectionCloser {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

CaptureEngineError clockError(std::string description) {
    return CaptureEngineError(std::move(description), CaptureErrorReason::unspecified, {}, std::nullopt);
}

// The connection, when it opened and the display offers Present.
Connection openPresentConnection(const std::string& displayName) {
    Connection connection(xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr));
    if (xcb_connection_has_error(connection.get())) return nullptr;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection.get(), &xcb_present_id);
    if (!extension || !extension->present) return nullptr;
    const Reply<xcb_present_query_version_reply_t> version(xcb_present_query_version_reply(
        connection.get(), xcb_present_query_version(connection.get(), XCB_PRESENT_MAJOR_VERSION, XCB_PRESENT_MINOR_VERSION),
        nullptr));
    if (!version) return nullptr;
    return connection;
}

bool failed(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
    const Reply<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
    return error != nullptr;
}

}  // namespace

struct PresentDisplayClock::Running {
    Connection connection;
    std::unique_ptr<QSocketNotifier> notifier;
    xcb_window_t window = 0;
    xcb_present_event_t eventID = 0;
    std::uint8_t presentOpcode = 0;
    std::uint32_t serial = 0;
    std::uint64_t firstUst = 0;
    std::uint64_t firstMsc = 0;
};

PresentDisplayClock::PresentDisplayClock(DisplayClockTarget target, TickHandler onTick)
    : target_(std::move(target)), onTick_(std::move(onTick)) {}

PresentDisplayClock::~PresentDisplayClock() { stop(); }

bool PresentDisplayClock::isAvailable(const std::string& xDisplayName) {
    return openPresentConnection(xDisplayName) != nullptr;
}

void PresentDisplayClock::start() {
    stop();
    auto running = std::make_unique<Running>();
    running->connection = openPresentConnection(target_.xDisplayName);
    if (!running->connection) {
        const char* fromEnvironment = std::getenv("DISPLAY");
        const std::string name =
            target_.xDisplayName.empty() ? std::string(fromEnvironment ? fromEnvironment : "") : target_.xDisplayName;
        throw clockError("Could not create a display clock for display " + name + ".");
    }
    xcb_connection_t* connection = running->connection.get();
    running->presentOpcode = xcb_get_extension_data(connection, &xcb_present_id)->major_opcode;
    running->window = target_.window;
    if (running->window == 0) running->window = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;

    running->eventID = xcb_generate_id(connection);
    if (failed(connection, xcb_present_select_input_checked(connection, running->eventID, running->window,
                                                             XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY))) {
        throw clockError("Could not configure the display clock.");
    }
    // Target 0 with divisor 1: complete at the next vblank.
    if (failed(connection, xcb_present_notify_msc_checked(connection, running->window, ++running->serial, 0, 1, 0))) {
        throw clockError("Could not start the display clock.");
    }
    running->notifier =
        std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
    QObject::connect(running->notifier.get(), &QSocketNotifier::activated, running->notifier.get(),
                     [this] { drainEvents(); });
    // Checking the requests above may already have queued a completion; read
    // it once start has returned, never from inside start.
    QMetaObject::invokeMethod(running->notifier.get(), [this] { drainEvents(); }, Qt::QueuedConnection);
    running_ = std::move(running);
}

void PresentDisplayClock::stop() {
    if (!running_) return;
    // The notifier may be the one whose signal is running now (a tick handler
    // that stops the clock), so it goes at the next turn of the event loop.
    running_->notifier->setEnabled(false);
    // The first read queued by start may still be pending; it must not reach
    // a clock that is destroyed before the event loop turns again.
    QCoreApplication::removePostedEvents(running_->notifier.get(), QEvent::MetaCall);
    running_->notifier.release()->deleteLater();
    running_.reset();
}

void PresentDisplayClock::drainEvents() {
    Running* const running = running_.get();
    if (!running) return;
    xcb_connection_t* connection = running->connection.get();
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection)) {
        const Reply<xcb_generic_event_t> event(raw);
        if ((event->response_type & 0x7f) != XCB_GE_GENERIC) continue;
        const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(raw);
        if (generic->extension != running->presentOpcode || generic->event_type != XCB_PRESENT_COMPLETE_NOTIFY) continue;
        const auto* complete = reinterpret_cast<const xcb_present_complete_notify_event_t*>(raw);
        // Completions go to every client watching the window (a compositor, a
        // second clock), so only the answer to our own latest request counts.
        if (complete->event != running->eventID || complete->kind != XCB_PRESENT_COMPLETE_KIND_NOTIFY_MSC ||
            complete->serial != running->serial) {
            continue;
        }

        // The refresh period as the display keeps it, averaged over every vblank
        // since the start (single vblank times jitter on some servers); the
        // nominal rate until two have been seen or when they disagree wildly.
        const double nominal = 1.0 / (target_.refreshRate > 0 ? target_.refreshRate : 60.0);
        double period = nominal;
        if (running->firstUst == 0) {
            running->firstUst = complete->ust;
            running->firstMsc = complete->msc;
        } else if (complete->msc > running->firstMsc && complete->ust > running->firstUst) {
            const double measured = static_cast<double>(complete->ust - running->firstUst) / 1e6 /
                                    static_cast<double>(complete->msc - running->firstMsc);
            if (measured > nominal * 0.5 && measured < nominal * 2.0) period = measured;
        }

        // Ask for the next vblank before ticking, so a slow tick never costs a refresh.
        xcb_present_notify_msc(connection, running->window, ++running->serial, complete->msc + 1, 0, 0);
        xcb_flush(connection);

        const double displayTime = static_cast<double>(complete->ust) / 1e6 + period;
        if (onTick_) onTick_(displayTime);
        if (running_.get() != running) return;  // stopped (or restarted) by the tick handler
    }
    if (xcb_connection_has_error(connection)) {
        // The display went away: no more ticks can come from it.
        Log::app("The display clock lost its X server connection; display ticks have stopped");
        stop();
    }
}
