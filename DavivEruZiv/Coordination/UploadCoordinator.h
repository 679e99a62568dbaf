#pragma once
// The one scheduler of the participant application's background transfers:
// pending client events first, then queued session folders, strictly one
// transfer at a time; transient failures are tried again 30 seconds later
// through the scheduler it was given, and why a collection stopped is kept
// until something clears it. A sessions folder that cannot be listed is
// listed again as often, so that what waits in it goes up once it reads
// again; that look is no transfer, and waits on the participant. It touches
// neither the network nor the disk: every effect goes through its
// dependencies.
//
// Transfers run only while the lifecycle is workspaceIdle or
// quitting(afterUpload). Leaving those states cancels every retry timer and
// the running upload (never a running event delivery); pause() tells the
// caller when the last transfer has really stopped.
//
// GUI thread only: public calls, the lifecycle observer, timer work and the
// dependencies' completions all run there. Completions and timer work hold
// the coordinator weakly, and one that arrives for an earlier transfer is
// recognised by its collection or event id and dropped.
#include <QObject>
#include <QUuid>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "DavivEruZiv/Services/LifecycleStore.h"
#include "DavivEruZiv/Services/UploadActivitySnapshot.h"
#include "DavivEruZiv/Services/UploadProblem.h"
#include "DavivEruZiv/Diagnostics/DiagnosticStage.h"
#include "DavivEruZiv/Services/WorkScheduler.h"
#include "DivorMacCore/ControlPlane/CollectionClientEvent.h"
#include "DivorMacCore/ControlPlane/UploadCancellationToken.h"
#include "DivorMacCore/Upload/UploadOutcome.h"
#include "DivorMacCore/Upload/UploadQueue.h"

class UploadCoordinator final : public QObject {
public:
    static constexpr double retryDelaySeconds = 30;

    // A session upload ends with the runner's outcome or an error.
    using UploadResult = std::variant<UploadOutcome, std::exception_ptr>;
    // An event delivery ends with success (no error) or an error.
    using DeliveryResult = std::exception_ptr;

    // Called on the GUI thread; the asynchronous ones call their progress and
    // completion there too, each completion exactly once.
    struct Dependencies {
        // The current upload queue; absent without a saved campaign.
        std::function<std::optional<UploadQueueSnapshot>()> scan;
        std::function<void(const QueuedCollection& collection, std::shared_ptr<UploadCancellationToken> cancellation,
                           std::function<void()> progress, std::function<void(UploadResult)> completion)>
            upload;
        // The stored events not yet delivered, in store order; throws when
        // they cannot be read.
        std::function<std::vector<CollectionClientEvent>()> pendingEvents;
        // Sends one event and removes it from the store once sent.
        std::function<void(const CollectionClientEvent& event, std::function<void(DeliveryResult)> completion)>
            deliverEvent;
        // Records the collection as uploaded and training-ready; throws.
        std::function<void(const std::string& collectionID)> recordUploaded;
        // Deletes the collection's stored credential; never fails.
        std::function<void(const std::string& collectionID)> forgetCredential;
    };

    UploadCoordinator(LifecycleStore& lifecycle, Dependencies dependencies, WorkScheduling& scheduler);
    // Cancels every timer and removes the lifecycle observer; a running
    // upload goes on and its completion is dropped.
    ~UploadCoordinator() override;

    UploadCoordinator(const UploadCoordinator&) = delete;
    UploadCoordinator& operator=(const UploadCoordinator&) = delete;

    // Scans afresh on every read.
    UploadActivitySnapshot snapshot() const;

    // One scheduling decision; does nothing while a transfer runs or
    // transfers are not allowed.
    void start();
    // A client event was saved a moment ago: a pending event retry is
    // dropped so the event goes out without waiting for it, then start().
    void deliverEventsNow();
    // Sets the running upload's cancellation token, if one runs; its
    // completion comes as for any cancelled upload.
    void cancelActiveUpload();
    // The stored client events not yet delivered; throws when they cannot
    // be read.
    std::vector<CollectionClientEvent> pendingEvents() const { return dependencies_.pendingEvents(); }
    // Nothing runs and no transfer is scheduled: whatever is left waits on
    // something only the participant can do (a new sign-in, "Upload now", a
    // sessions folder made readable again, which is looked at again anyway).
    bool isSettled() const { return !active_ && !eventInFlight_ && !retry_ && !eventRetry_; }
    // The participant's retry: forgets every recorded failure (not the
    // collections waiting for a new sign-in) and starts again.
    void uploadNow();
    // For a caller that has just left the upload states: `completion` runs
    // once nothing is in flight, possibly before this returns. In an
    // upload-allowed state nothing happens and `completion` is never called,
    // so callers apply their lifecycle event first.
    void pause(std::function<void()> completion);
    // After a sign-out or identity switch, reached from pause()'s
    // completion: forgets every problem and waiter. A transfer still in
    // flight is a caller's fault and is refused with std::logic_error.
    void resetForIdentity();

    void setOnChange(std::function<void()> callback) { onChange_ = std::move(callback); }
    // Everything was sent: nothing queued, no event left.
    void setOnDrained(std::function<void()> callback) { onDrained_ = std::move(callback); }
    // A scheduling decision left the coordinator settled (drained or not);
    // called after onDrained when both hold.
    void setOnSettled(std::function<void()> callback) { onSettled_ = std::move(callback); }
    void setOnPersistenceFailure(std::function<void(const std::exception_ptr&)> callback) {
        onPersistenceFailure_ = std::move(callback);
    }
    void setOnDiagnostic(std::function<void(const std::exception_ptr&, DiagnosticStage)> callback) {
        onDiagnostic_ = std::move(callback);
    }

    // The case name the log prints: "network", "authorization", "localData",
    // "rejected(status: 503)", "missingLibrary(libcurl.so.4)", "sessionFile".
    static std::string logName(const UploadProblem& problem);
    // What the log line adds to the case name for the stop `error` made:
    // " (<what and why>)" for a local stop (a session file included), as
    // the command line names it; nothing where the case name says it.
    static std::string stopCause(const UploadProblem& problem, const std::exception_ptr& error);

private:
    struct ActiveUpload {
        QueuedCollection collection;
        std::shared_ptr<UploadCancellationToken> cancellation;
    };

    bool uploadsAllowed() const;
    void startNext();
    void deliver(const CollectionClientEvent& event);
    void finishDelivery(const CollectionClientEvent& event, const DeliveryResult& result);
    void finish(const QueuedCollection& collection, const UploadResult& result);
    void completePause();
    void scheduleRetry();
    void scheduleEventRetry();
    void scheduleListingRetry();
    void retryFired();
    void eventRetryFired();
    void cancelTimers();
    void lifecycleChanged(const SessionLifecycle& state);
    static bool isCancellation(const std::exception_ptr& error);

    void changed() const;
    void diagnose(const std::exception_ptr& error, DiagnosticStage stage) const;

    LifecycleStore& lifecycle_;
    Dependencies dependencies_;
    WorkScheduling& scheduler_;
    std::optional<QUuid> observer_;
    std::optional<ActiveUpload> active_;
    std::optional<CollectionClientEvent> eventInFlight_;
    std::optional<UploadProblem> eventQueueProblem_;
    std::map<std::string, UploadProblem> failures_;
    std::set<std::string> authorizationBlocked_;
    std::shared_ptr<ScheduledWork> retry_;
    std::shared_ptr<ScheduledWork> eventRetry_;
    std::shared_ptr<ScheduledWork> listingRetry_;
    std::vector<std::function<void()>> pauseWaiters_;
    std::function<void()> onChange_;
    std::function<void()> onDrained_;
    std::function<void()> onSettled_;
    std::function<void(const std::exception_ptr&)> onPersistenceFailure_;
    std::function<void(const std::exception_ptr&, DiagnosticStage)> onDiagnostic_;
};
