#pragma once
// Keeps the target display awake through a recording in which the participant
// touches neither mouse nor keyboard: an inhibition of the desktop's screen
// saver (org.freedesktop.ScreenSaver over D-Bus) plus a suspension of the X
// server's own saver and power management (XScreenSaverSuspend).
// Threads: any one thread at a time (the recorder's capture queue); no lock.
#include <QDBusConnection>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class DisplaySleepAssertion final {
public:
    // The session bus and the X server named by DISPLAY.
    DisplaySleepAssertion();
    // `xDisplayName`: the X server whose saver is suspended ("" for DISPLAY);
    // absent leaves X alone.
    DisplaySleepAssertion(QDBusConnection bus, std::optional<std::string> xDisplayName);
    ~DisplaySleepAssertion();
    DisplaySleepAssertion(const DisplaySleepAssertion&) = delete;
    DisplaySleepAssertion& operator=(const DisplaySleepAssertion&) = delete;

    // Takes the assertion unless it is held. It holds when either half took
    // effect: desktops without the D-Bus screen saver still honour the X
    // suspension, and the desktop's inhibition covers servers without it.
    // Throws CaptureEngineError, holding nothing, when neither did.
    void acquire();

    // Gives a held assertion back; nothing when none is held.
    void release();

    bool isHeld() const { return inhibitionCookie_.has_value() || xSuspension_ != nullptr; }

private:
    struct XSuspension;

    QDBusConnection bus_;
    std::optional<std::string> xDisplayName_;
    std::optional<std::uint32_t> inhibitionCookie_;
    std::unique_ptr<XSuspension> xSuspension_;
};
