#pragma once
// The application's own alerts and its local notification, texted in the
// current interface language when they are built. Main thread only.
#include <functional>
#include <string>

#include "DavivEruZiv/Windows/PendingUploadQuitChoice.h"
#include "DivorMacCore/Upload/WaitingUploads.h"

// One desktop notification, delivered at once.
struct LocalNotification {
    std::string identifier;
    std::string title;
    std::string body;
};

// Where notifications go: the desktop's notification service, or a test's list.
class LocalNotificationCenter {
public:
    virtual ~LocalNotificationCenter() = default;
    // Fire and forget: a refusal, or no notification service at all, is silent.
    virtual void add(const LocalNotification& notification) = 0;

    // org.freedesktop.Notifications on the session bus.
    static LocalNotificationCenter& current();
};

namespace ApplicationFeedback {

// Returns at once; the alert runs on a later turn of the event loop and
// `completion` gets the answer there.
void askQuit(const WaitingUploads& waiting, std::function<void(PendingUploadQuitChoice)> completion);

// Blocks until the participant dismisses it.
void captureMustFinish();

// Says that a sign-out stopped before it removed anything, and `problem`
// (what could not be read, and why). Returns at once; the alert runs on a
// later turn of the event loop, outside the handler that asked.
void signOutRefused(const std::string& problem);

// The desktop asks no permission before showing notifications, so there is
// nothing to request; kept so the quit policy reads the same everywhere.
void requestCompletionNotification();

void notifyUploadComplete(LocalNotificationCenter& center = LocalNotificationCenter::current());

}  // namespace ApplicationFeedback
