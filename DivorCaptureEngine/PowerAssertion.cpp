/*
 * Holds off display sleep by two independent means, a D-Bus inhibition identified by a cookie and
 * a saver suspension tied to an open X connection. Acquiring tries both and succeeds if either
 * works; releasing undoes whichever is held. The cookie and the suspension object are the whole
 * state, and isHeld reads just those two.
 */
#include "DivorCaptureEngine/PowerAssertion.h"

#include <QDBusMessage>
#include <QDBusReply>

#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorMacCore/Foundation/Log.h"

// Last: Xlib's macros (Bool, Status, None) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace {

const QString service = QStringLiteral("org.freedesktop.ScreenSaver");
const QString path = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString interface = QStringLiteral("org.freedesktop.ScreenSaver");
const QString applicationName = QStringLiteral("DavivEruZiv");
const QString reason = QStringLiteral("Zoruzo gaze data collection is recording");

}  // namespace

// The suspension lasts as long as this connection to the X server.
struct DisplaySleepAssertion::XSuspension {
    struct DisplayCloser {
        void operator()(Display* connection) const { XCloseDisplay(connection); }
    };
    using Connection = std::unique_ptr<Display, DisplayCloser>;

    explicit XSuspension(Connection suspended) : display(std::move(suspended)) {}
    // The sync waits until the server has handled the resume request; only afterwards does the
    // member's destruction close the connection.
    ~XSuspension() {
        XScreenSaverSuspend(display.get(), False);
        XSync(display.get(), False);
    }
    XSuspension(const XSuspension&) = delete;
    XSuspension& operator=(const XSuspension&) = delete;

    // Absent when the server cannot be reached or has no saver extension.
    static std::unique_ptr<XSuspension> begin(const std::string& displayName) {
        Connection connection(XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str()));
        if (!connection) return nullptr;
        int eventBase = 0;
        int errorBase = 0;
        // Returning here also closes the connection, which the local owner still holds.
        if (!XScreenSaverQueryExtension(connection.get(), &eventBase, &errorBase)) return nullptr;
        XScreenSaverSuspend(connection.get(), True);
        XSync(connection.get(), False);
        return std::make_unique<XSuspension>(std::move(connection));
    }

    Connection display;
};

DisplaySleepAssertion::DisplaySleepAssertion()
    : DisplaySleepAssertion(QDBusConnection::sessionBus(), std::string()) {}

DisplaySleepAssertion::DisplaySleepAssertion(QDBusConnection bus, std::optional<std::string> xDisplayName)
    : bus_(std::move(bus)), xDisplayName_(std::move(xDisplayName)) {}

// Defined here because destroying the unique_ptr needs the full XSuspension type, which the header
// only declares.
DisplaySleepAssertion::~DisplaySleepAssertion() { release(); }

void DisplaySleepAssertion::acquire() {
    // A second Inhibit would overwrite the first cookie, and that inhibition could then no longer
    // be released by release().
    if (isHeld()) return;
    const QDBusReply<std::uint32_t> reply =
        bus_.call(QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Inhibit"))
                      << applicationName << reason);
    if (reply.isValid()) inhibitionCookie_ = reply.value();
    // Tried even when the inhibition succeeded. A null result leaves this half unheld and is no
    // error by itself.
    if (xDisplayName_) xSuspension_ = XSuspension::begin(*xDisplayName_);
    if (isHeld()) {
        // The cookie is optional rather than compared with zero, so a cookie of 0 counts as held.
        if (!inhibitionCookie_) {
            Log::app("The desktop's screen saver could not be inhibited (" +
                     Log::escaped(reply.error().name().toStdString()) + "); the X server's saver is suspended instead");
        }
        return;
    }
    throw CaptureEngineError("Could not prevent display sleep (D-Bus error " + reply.error().name().toStdString() + ").",
                             CaptureErrorReason::unspecified, {}, std::nullopt);
}

void DisplaySleepAssertion::release() {
    if (inhibitionCookie_) {
        const QDBusMessage answer = bus_.call(
            QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("UnInhibit")) << *inhibitionCookie_);
        if (answer.type() == QDBusMessage::ErrorMessage) {
            // Nothing more can be done; the desktop drops the inhibition when we exit.
            Log::app("The screen-saver inhibition could not be released (" +
                     Log::escaped(answer.errorName().toStdString()) + ")");
        }
        // Forgotten even after an error answer, so a later release does not repeat the call and a
        // later acquire can ask anew.
        inhibitionCookie_.reset();
    }
    xSuspension_.reset();
}
