#pragma once
// Answers whether the participant application may terminate now. Quitting
// never cuts a recording short and never drops sessions that still wait for
// upload without asking: the participant may then quit after the uploads
// (camera off, uploads go on, the workflow ends the application once they have
// drained), quit at once (the running upload is cancelled and resumes at the
// next launch) or stay. The coordinator touches no window and no upload
// itself; every effect goes through its dependencies.
//
// What waits is one answer (`WaitingUploads`, the rule the upload card's
// count reads too): the question asks when anything would be left behind, a
// sessions folder that cannot be read included, and promises for each
// waiting session only what will become of it. While on screen it follows
// the uploads, and once nothing waits it goes and the application quits, as
// a quit with nothing waiting does.
//
// A quit refused while the target moves is owed, not said: anything shown
// then would cover the moving target while its positions go into the labels,
// and the participant would be looking at the alert instead. Once the
// recording has ended and been saved, the owed quit is asked for again, as
// any quit is: the question about the uploads, or a quit at once when nothing
// waits. A quit refused while a recording is only being saved is answered
// then, by the alert that asks to wait for the saving.
//
// GUI thread only: the application asks there, and `ask` answers there. The
// answer callback handed to `ask` holds the coordinator weakly and does
// nothing once it is gone.
#include <QObject>
#include <QUuid>

#include <functional>
#include <optional>

#include "DavivEruZiv/Services/LifecycleStore.h"
#include "DavivEruZiv/Windows/PendingUploadQuitChoice.h"
#include "DivorMacCore/Upload/WaitingUploads.h"

class QuitPolicyCoordinator final : public QObject {
public:
    // `asking`: a quit question is on screen and not yet answered.
    enum class Interaction { idle, asking };

    // The application's reply to a terminate request; never "later".
    enum class TerminateReply { now, cancel };

    struct Dependencies {
        // What still waits for upload, by the one rule (`UploadWaiting`):
        // sessions by what becomes of them, a folder that cannot be read,
        // client events.
        std::function<WaitingUploads()> waiting;
        // Shows the question for what waits and calls the answer callback
        // once, on the GUI thread.
        std::function<void(const WaitingUploads& waiting, std::function<void(PendingUploadQuitChoice)> answer)> ask;
        // Stops the camera preview and closes any capture driver.
        std::function<void()> stopCamera;
        // Cancels the running upload, if any.
        std::function<void()> cancelUpload;
        // Shows the workspace in its upload-only form for the remaining uploads.
        std::function<void()> showUploadOnly;
        // Ends an open card preparation before quitting.
        std::function<void()> finishPreparation;
        // Tells the participant that every upload is done; the workflow's
        // drain check calls it.
        std::function<void()> notifyComplete;
        // Asks the application to terminate (a new terminate request).
        std::function<void()> terminate;
        // Tells the participant that the current recording must end first,
        // and to wait while its files are being saved; called on a later
        // turn, only while they are, never while the target moves.
        std::function<void()> captureBusy;
        // Tells the participant that the application quits with uploads left
        // that only the participant can move on (a new sign-in, the study
        // coordinator); the workflow's drain check calls it.
        std::function<void()> notifyWaiting;
        // The question on screen, if any, says what waits now.
        std::function<void(const WaitingUploads& waiting)> retell;
        // Takes the question off the screen unanswered; its answer callback
        // then answers cancel.
        std::function<void()> withdraw;
    };

    // `lifecycle` must outlive the coordinator.
    QuitPolicyCoordinator(LifecycleStore& lifecycle, Dependencies dependencies);
    ~QuitPolicyCoordinator() override;
    QuitPolicyCoordinator(const QuitPolicyCoordinator&) = delete;
    QuitPolicyCoordinator& operator=(const QuitPolicyCoordinator&) = delete;

    // The answer to one terminate request. While capturing or finalizing
    // always cancel: while capturing, the quit is owed until the recording
    // has ended (however many requests it refused, it is asked for again
    // once); while only finalizing with no quit owed, the alert to wait
    // follows on a later turn. With sessions or events pending, one question
    // about the sessions and cancel; with nothing pending, or on the second
    // pass after the participant chose to quit now, terminate now.
    // "Pending" is `WaitingUploads::any()`.
    TerminateReply shouldTerminate();

    // A refused quit waits for its recording to end.
    bool quitOwed() const { return quitObserver_.has_value(); }
    // For a quit that no one may refuse (a signal, the session's end): the
    // quit owed so far is never asked for again, whichever of the two would
    // have come first once the recording ended.
    void dropOwedQuit();

    // What waits for upload has changed (a session uploaded, an event
    // delivered, a recording queued). A question on screen follows it: it
    // says the new count, and once nothing waits any more it goes, and the
    // quit goes ahead as one with nothing waiting does: at once.
    void waitingChanged();

    Interaction interaction() const { return interaction_; }
    // For a sign-out: the quit that was being asked about is forgotten. A
    // question still on screen may yet answer, and its answer is then
    // carried out like any other.
    void resetInteraction() { interaction_ = Interaction::idle; }

    // The owner's closures, for the workflow's drain check (what waits,
    // notify, terminate).
    const Dependencies& dependencies() const { return dependencies_; }

private:
    WaitingUploads waitingNow() const;
    void answer(PendingUploadQuitChoice choice);
    // False when the lifecycle refused; it has logged and reported that.
    bool applyQuit(SessionQuitMode mode);
    void oweQuit();
    void askOwedQuit();
    void askToWaitForSaving();
    static void call(const std::function<void()>& closure);

    Interaction interaction_ = Interaction::idle;
    // What the question on screen says.
    WaitingUploads asked_;
    LifecycleStore& lifecycle_;
    Dependencies dependencies_;
    // Watches for the end of the recording while a quit is owed.
    std::optional<QUuid> quitObserver_;
    // The alert to wait for the saving is on its way or on screen.
    bool savingAlert_ = false;
};
