/*
 * Picks the next background transfer and decides what its result means for those that follow. A
 * decision in startNext() launches at most one event delivery or session upload; its completion
 * clears the in-flight slot, records or erases a failure, answers paused callers and calls start()
 * again, so the queue drains through a chain of completions rather than a loop. A collection is
 * held back by an entry in failures_, by one in authorizationBlocked_, or by an undelivered event
 * of its own. Timers re-enter the same chain later, and a lifecycle state that forbids uploads
 * breaks it at start().
 */
#include "DavivEruZiv/Coordination/UploadCoordinator.h"

#include <QPointer>

#include <algorithm>
#include <stdexcept>

#include "DavivEruZiv/Services/UploadWaiting.h"
#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Upload/UploadFailurePolicy.h"
#include "DivorMacCore/Upload/UploadRunner.h"

namespace {

const std::string serverTrainingReady = "training_ready";

// Takes the state as an argument so that the observer can judge the state it is handed, while
// uploadsAllowed() asks the store.
bool allowsUploads(const SessionLifecycle& state) {
    return state.phase() == SessionLifecycle::Phase::workspaceIdle ||
           (state.phase() == SessionLifecycle::Phase::quitting && state.quitMode() == SessionQuitMode::afterUpload);
}

// Rethrows to get at the concrete exception, because the policy judges an exception object and not
// a pointer. Null, and anything not derived from std::exception, counts as not needing a sign-in.
bool requiresSignIn(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return UploadFailurePolicy::action(thrown) == UploadFailureAction::requireSignIn;
    } catch (...) {
        return false;
    }
}

// Such a folder stays where it is, and stays queued: only the log says which
// one nothing counts as waiting any more.
void noteSetAside(const QueuedCollection& collection, const UploadProblem& problem) {
    if (!UploadWaiting::isOfAnotherCollection(problem)) return;
    Log::app("upload set aside: " + Log::escaped(collection.directory.string()) +
             " holds a recording of another collection; it stays on disk and is not counted as waiting");
}

// A session folder is not uploaded while its collection still has an event in this list, which
// keeps a collection's events ahead of its recording.
bool hasEventFor(const std::vector<CollectionClientEvent>& events, const std::string& collectionID) {
    return std::any_of(events.begin(), events.end(),
                       [&](const CollectionClientEvent& event) { return event.collectionID == collectionID; });
}

}  // namespace

UploadCoordinator::UploadCoordinator(LifecycleStore& lifecycle, Dependencies dependencies, WorkScheduling& scheduler)
    : lifecycle_(lifecycle), dependencies_(std::move(dependencies)), scheduler_(scheduler) {
    // The lambda outlives this constructor inside the store, so it holds a QPointer, which turns
    // null when the object is destroyed. The store is kept by reference and has to outlive the
    // coordinator, whose destructor still calls it.
    const QPointer<UploadCoordinator> self(this);
    observer_ = lifecycle_.addObserver([self](const SessionLifecycle& state) {
        if (self) self->lifecycleChanged(state);
    });
}

UploadCoordinator::~UploadCoordinator() {
    cancelTimers();
    if (observer_) lifecycle_.removeObserver(*observer_);
}

std::string UploadCoordinator::logName(const UploadProblem& problem) {
    if (const auto* refused = std::get_if<UploadProblem::Rejected>(&problem.value)) {
        return "rejected(status: " + std::to_string(refused->status) + ")";
    }
    if (std::holds_alternative<UploadProblem::Network>(problem.value)) return "network";
    if (std::holds_alternative<UploadProblem::Authorization>(problem.value)) return "authorization";
    if (const auto* missing = std::get_if<UploadProblem::MissingLibrary>(&problem.value)) {
        return "missingLibrary(" + missing->fileName + ")";
    }
    if (std::holds_alternative<UploadProblem::SessionFile>(problem.value)) return "sessionFile";
    // Reached by elimination: a case added to UploadProblem without its own test above would also
    // be logged as localData.
    return "localData";
}

std::string UploadCoordinator::stopCause(const UploadProblem& problem, const std::exception_ptr& error) {
    // The network, a refusal, a credential and a missing library are named
    // by the case itself; the texts of their errors may quote an address.
    // Every other stop is the upload's own refusal or a local failure,
    // whose text names what and why, as the command line prints it.
    if (!std::holds_alternative<UploadProblem::LocalData>(problem.value) &&
        !std::holds_alternative<UploadProblem::SessionFile>(problem.value)) {
        return "";
    }
    // Needs a non-null error for the two local cases. A text of "disk full" comes back as " (disk
    // full)", with the leading space, so it can be appended straight to the case name; an empty
    // text adds nothing.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& stopped) {
        const std::string text = Log::escaped(stopped.what());
        if (!text.empty()) return " (" + text + ")";
    } catch (...) {
    }
    return "";
}

UploadActivitySnapshot UploadCoordinator::snapshot() const {
    UploadActivitySnapshot snapshot;
    snapshot.queue = dependencies_.scan();
    if (active_) snapshot.active = active_->collection;
    snapshot.failures = failures_;
    snapshot.authorizationBlocked = authorizationBlocked_;
    snapshot.deliveringEvents = eventInFlight_.has_value();
    snapshot.eventQueueProblem = eventQueueProblem_;
    return snapshot;
}

bool UploadCoordinator::uploadsAllowed() const { return allowsUploads(lifecycle_.state()); }

void UploadCoordinator::start() {
    if (!uploadsAllowed()) return;
    if (active_ || eventInFlight_) return;
    startNext();
    // Asked after startNext() because only then is it known whether a transfer or a retry timer
    // took up the work. Permission is asked again since a callback run in between may have moved
    // the lifecycle.
    if (isSettled() && uploadsAllowed() && onSettled_) onSettled_();
}

// Assumes that nothing is in flight, which start() has checked. Each branch either launches one
// transfer and returns, or leaves the coordinator idle, with a timer where waiting can help.
void UploadCoordinator::startNext() {
    std::vector<CollectionClientEvent> events;
    try {
        events = dependencies_.pendingEvents();
    } catch (...) {
        // Without the event list nobody can tell which collections still owe an event, so no
        // session is started either; the whole decision is put off to the event timer.
        diagnose(std::current_exception(), DiagnosticStage::persistence);
        eventQueueProblem_ = UploadProblem::classify(std::current_exception());
        scheduleEventRetry();
        changed();
        return;
    }
    eventQueueProblem_.reset();

    // The first event in store order that may go. A retriable failure does not hold an event back
    // here, since the pending event timer does that below; a permanent one does until it is
    // cleared.
    const auto deliverable = std::find_if(events.begin(), events.end(), [this](const CollectionClientEvent& event) {
        if (authorizationBlocked_.count(event.collectionID) != 0) return false;
        const auto failure = failures_.find(event.collectionID);
        return failure == failures_.end() || failure->second.canRetryAutomatically();
    });
    // While an event retry is pending, events wait for it; sessions need not.
    if (!eventRetry_ && deliverable != events.end()) {
        deliver(*deliverable);
        return;
    }

    const std::optional<UploadQueueSnapshot> queue = dependencies_.scan();
    if (!queue) return;
    // A sessions folder that cannot be listed may hold what waits, and
    // nothing else tells when it reads again: it is looked at again later.
    if (queue->sessionsUnreadable) {
        scheduleListingRetry();
    } else if (listingRetry_) {
        listingRetry_->cancel();
        listingRetry_.reset();
    }

    // Any recorded failure skips a session, retriable or not, because retryFired() erases the
    // retriable ones when their wait is over. With A failed, B owing an event and C clear, C is
    // uploaded.
    for (const QueuedCollection& collection : queue->pending) {
        const std::string& id = collection.collectionID;
        if (failures_.count(id) != 0 || authorizationBlocked_.count(id) != 0 || hasEventFor(events, id)) continue;
        auto cancellation = std::make_shared<UploadCancellationToken>();
        // Set before the call, so that a completion arriving at once already finds the upload it
        // belongs to and is not dropped by finish().
        active_ = ActiveUpload{collection, cancellation};
        changed();
        const QPointer<UploadCoordinator> self(this);
        dependencies_.upload(
            collection, cancellation,
            [self] {
                if (self) self->changed();
            },
            [self, collection](UploadResult result) {
                if (self) self->finish(collection, result);
            });
        return;
    }

    if (queue->sessionsUnreadable && queue->pending.empty() && events.empty()) {
        // Never "everything was sent": the card says the folder cannot be read.
        changed();
        return;
    }
    if (queue->pending.empty() && events.empty()) {
        // A pending event timer means the queue may have been unreadable a moment ago, so being
        // drained is announced only by the decision that follows the timer.
        if (eventRetry_) return;
        failures_.clear();
        authorizationBlocked_.clear();
        changed();
        if (onDrained_) onDrained_();
        return;
    }

    // Reached when something is left but nothing can start. Collections that still have an event
    // are passed over, as a session retry could not start them; their event has to go first.
    const bool somethingRetriable =
        std::any_of(queue->pending.begin(), queue->pending.end(), [&](const QueuedCollection& collection) {
            const auto failure = failures_.find(collection.collectionID);
            return failure != failures_.end() && failure->second.canRetryAutomatically() &&
                   !hasEventFor(events, collection.collectionID);
        });
    if (somethingRetriable) {
        scheduleRetry();
        changed();
    }
}

void UploadCoordinator::deliverEventsNow() {
    if (eventRetry_) eventRetry_->cancel();
    eventRetry_.reset();
    start();
}

// The timers go first, because a pending event retry would keep events waiting in startNext(). If
// a transfer is running, start() does nothing, but the cleared failures count when that transfer
// finishes. The last changed() covers the paths on which start() reports nothing.
void UploadCoordinator::uploadNow() {
    if (!uploadsAllowed()) return;
    cancelTimers();
    failures_.clear();
    start();
    changed();
}

void UploadCoordinator::pause(std::function<void()> completion) {
    if (uploadsAllowed()) return;
    cancelTimers();
    if (!active_ && !eventInFlight_) {
        if (completion) completion();
        return;
    }
    pauseWaiters_.push_back(std::move(completion));
    // Only an upload has a token to set. A running event delivery is waited for, and
    // finishDelivery() then answers the waiter.
    if (active_) active_->cancellation->cancel();
}

void UploadCoordinator::resetForIdentity() {
    if (active_ || eventInFlight_) {
        throw std::logic_error("upload coordinator: resetForIdentity() refused: a transfer is still in flight");
    }
    cancelTimers();
    failures_.clear();
    authorizationBlocked_.clear();
    pauseWaiters_.clear();
    eventQueueProblem_.reset();
    changed();
}

void UploadCoordinator::deliver(const CollectionClientEvent& event) {
    eventInFlight_ = event;
    changed();
    const QPointer<UploadCoordinator> self(this);
    dependencies_.deliverEvent(event, [self, event](DeliveryResult result) {
        if (self) self->finishDelivery(event, result);
    });
}

void UploadCoordinator::finishDelivery(const CollectionClientEvent& event, const DeliveryResult& result) {
    // Compared by event id, not collection, since one collection can have several events.
    if (!eventInFlight_ || eventInFlight_->eventID != event.eventID) return;
    eventInFlight_.reset();
    const std::string& id = event.collectionID;
    if (result) {
        if (!isCancellation(result)) diagnose(result, DiagnosticStage::uploadEvent);
        // A sign-in problem goes into authorizationBlocked_ alone, not into failures_, so
        // uploadNow() does not release it and no timer is set for it.
        if (requiresSignIn(result)) {
            authorizationBlocked_.insert(id);
            dependencies_.forgetCredential(id);
        } else {
            const UploadProblem problem = UploadProblem::classify(result);
            failures_.insert_or_assign(id, problem);
            if (problem.canRetryAutomatically()) scheduleEventRetry();
        }
    } else {
        // With the failure gone, the session folder of this collection may follow as soon as its
        // last event is delivered.
        failures_.erase(id);
    }
    changed();
    completePause();
    start();
}

void UploadCoordinator::finish(const QueuedCollection& collection, const UploadResult& result) {
    if (!active_ || active_->collection.collectionID != collection.collectionID) return;
    active_.reset();
    const std::string& id = collection.collectionID;

    if (const auto* error = std::get_if<std::exception_ptr>(&result)) {
        // A cancelled upload leaves no failure behind, so its collection stays eligible for the
        // next decision that is allowed to start transfers.
        if (!isCancellation(*error)) {
            diagnose(*error, DiagnosticStage::upload);
            const UploadProblem problem = UploadProblem::classify(*error);
            failures_.insert_or_assign(id, problem);
            if (problem == UploadProblem::authorization()) {
                dependencies_.forgetCredential(id);
                authorizationBlocked_.insert(id);
            }
            Log::app("upload stopped: " + logName(problem) + stopCause(problem, *error));
            noteSetAside(collection, problem);
        }
    } else {
        const UploadOutcome& outcome = std::get<UploadOutcome>(result);
        // A result without an error is not enough: the upload counts as done only for the
        // collection that was asked for and at the final status.
        if (outcome.collectionID == id && outcome.serverStatus == serverTrainingReady) {
            try {
                dependencies_.recordUploaded(id);
            } catch (...) {
                // The upload succeeded but could not be recorded. Waiters are answered, but no
                // next transfer is started from here, and the collection gets no entry in
                // failures_.
                if (onPersistenceFailure_) onPersistenceFailure_(std::current_exception());
                completePause();
                return;
            }
            try {
                // The credential is kept while events of this collection are still to be
                // delivered.
                if (!hasEventFor(dependencies_.pendingEvents(), id)) dependencies_.forgetCredential(id);
            } catch (...) {
                // The credential stays until the events can be read again.
            }
            failures_.erase(id);
            authorizationBlocked_.erase(id);
        } else {
            diagnose(std::make_exception_ptr(
                         ControlPlaneError(ControlPlaneError::MalformedResponse{"Unexpected upload completion"})),
                     DiagnosticStage::upload);
            using Why = UploadProblem::LocalData::Why;
            const bool other = outcome.collectionID != id;
            const std::string detail =
                other ? "the upload of " + id + " ended for collection " + Log::escaped(outcome.collectionID)
                      : Log::escaped(outcome.serverStatus);
            const UploadProblem problem =
                UploadProblem::localData(other ? Why::foreignRecording : Why::serverStatus, detail);
            failures_.insert_or_assign(id, problem);
            // For a status of "processing" the line ends with "(the server left it at processing,
            // short of training_ready)"; for another collection it names both ids instead.
            Log::app("upload stopped: " + logName(problem) + " (" +
                     (other ? detail : "the server left it at " + detail + ", short of " + serverTrainingReady) + ")");
            noteSetAside(collection, problem);
        }
    }
    changed();
    // Waiters run before start(), so a waiter that changes the lifecycle has done so by the time
    // the next decision asks for permission.
    completePause();
    start();
}

void UploadCoordinator::completePause() {
    if (uploadsAllowed() || active_ || eventInFlight_) return;
    std::vector<std::function<void()>> waiters;
    // Swapped out first, because a waiter may call resetForIdentity() or pause(), which change
    // pauseWaiters_ during the loop. It also makes each waiter run once.
    waiters.swap(pauseWaiters_);
    for (const auto& waiter : waiters) {
        if (waiter) waiter();
    }
}

void UploadCoordinator::scheduleRetry() {
    // One timer serves all failed sessions, and a later failure does not extend it: if A's wait
    // began at 0 s and C fails at 20 s, both are tried again at 30 s.
    if (retry_ || !uploadsAllowed()) return;
    const QPointer<UploadCoordinator> self(this);
    retry_ = scheduler_.schedule(retryDelaySeconds, [self] {
        if (self) self->retryFired();
    });
}

void UploadCoordinator::scheduleEventRetry() {
    if (eventRetry_ || !uploadsAllowed()) return;
    const QPointer<UploadCoordinator> self(this);
    eventRetry_ = scheduler_.schedule(retryDelaySeconds, [self] {
        if (self) self->eventRetryFired();
    });
}

void UploadCoordinator::scheduleListingRetry() {
    if (listingRetry_ || !uploadsAllowed()) return;
    const QPointer<UploadCoordinator> self(this);
    listingRetry_ = scheduler_.schedule(retryDelaySeconds, [self] {
        if (!self) return;
        self->listingRetry_.reset();
        self->start();
    });
}

void UploadCoordinator::retryFired() {
    // The pointer doubles as the mark of a pending timer. Left set, it would stop scheduleRetry()
    // from arming another and keep isSettled() false.
    retry_.reset();
    std::erase_if(failures_, [](const auto& entry) { return entry.second.canRetryAutomatically(); });
    start();
}

void UploadCoordinator::eventRetryFired() {
    // Failures stay recorded here, unlike in retryFired(): with the timer gone, startNext() lets
    // events with a retriable failure through by itself.
    eventRetry_.reset();
    start();
}

void UploadCoordinator::cancelTimers() {
    for (std::shared_ptr<ScheduledWork>* timer : {&retry_, &eventRetry_, &listingRetry_}) {
        if (*timer) (*timer)->cancel();
        timer->reset();
    }
}

void UploadCoordinator::cancelActiveUpload() {
    if (active_) active_->cancellation->cancel();
}

void UploadCoordinator::lifecycleChanged(const SessionLifecycle& state) {
    if (allowsUploads(state)) return;
    cancelTimers();
    // Only asks the upload to stop. active_ stays set until its completion reaches finish(), which
    // is what pause() waits for.
    if (active_) active_->cancellation->cancel();
}

// The runner and the control plane each have their own cancelled case, so both types are looked
// into. Null means success and is no cancellation.
bool UploadCoordinator::isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const UploadRunnerError& thrown) {
        return std::holds_alternative<UploadRunnerError::Cancelled>(thrown.value);
    } catch (const ControlPlaneError& thrown) {
        return std::holds_alternative<ControlPlaneError::Cancelled>(thrown.value);
    } catch (...) {
        return false;
    }
}

void UploadCoordinator::changed() const {
    if (onChange_) onChange_();
}

void UploadCoordinator::diagnose(const std::exception_ptr& error, DiagnosticStage stage) const {
    if (onDiagnostic_) onDiagnostic_(error, stage);
}
