#include "DavivEruZiv/Coordination/QuitPolicyCoordinator.h"

#include <QPointer>

#include <utility>

QuitPolicyCoordinator::QuitPolicyCoordinator(LifecycleStore& lifecycle, Dependencies dependencies)
    : lifecycle_(lifecycle), dependencies_(std::move(dependencies)) {}

QuitPolicyCoordinator::~QuitPolicyCoordinator() {
    if (quitObserver_) lifecycle_.removeObserver(*quitObserver_);
}

QuitPolicyCoordinator::TerminateReply QuitPolicyCoordinator::shouldTerminate() {
    using Phase = SessionLifecycle::Phase;
    const SessionLifecycle& state = lifecycle_.state();
    // The second pass: the participant already chose to quit now.
    if (state.phase() == Phase::quitting && state.quitMode() == SessionQuitMode::immediately) {
        call(dependencies_.stopCamera);
        return TerminateReply::now;
    }
    if (state.recording()) {
        if (state.phase() == Phase::finalizing && !quitOwed()) {
            askToWaitForSaving();
        } else {
            oweQuit();
        }
        return TerminateReply::cancel;
    }

    // Asked every time. Events alone are worth a question too, and so is a
    // sessions folder that cannot be read: it may hold a recording.
    const WaitingUploads waiting = waitingNow();
    if (waiting.any()) {
        // The question already on screen stays the only one.
        if (interaction_ == Interaction::asking) return TerminateReply::cancel;
        interaction_ = Interaction::asking;
        asked_ = waiting;
        const QPointer<QuitPolicyCoordinator> self(this);
        if (dependencies_.ask) {
            dependencies_.ask(waiting, [self](PendingUploadQuitChoice choice) {
                if (self) self->answer(choice);
            });
        }
        return TerminateReply::cancel;
    }

    call(dependencies_.finishPreparation);
    call(dependencies_.stopCamera);
    return TerminateReply::now;
}

void QuitPolicyCoordinator::waitingChanged() {
    if (interaction_ != Interaction::asking) return;
    const WaitingUploads waiting = waitingNow();
    if (waiting.any()) {
        if (waiting != asked_) {
            asked_ = waiting;
            if (dependencies_.retell) dependencies_.retell(waiting);
        }
        return;
    }
    // Nothing the question asks about waits any more: left on screen it
    // would offer to wait for what has already gone. The quit the
    // participant asked for is then one with nothing waiting, which ends
    // the application at once; the withdrawn question's own answer, a
    // cancel, changes nothing.
    interaction_ = Interaction::idle;
    call(dependencies_.withdraw);
    call(dependencies_.terminate);
}

WaitingUploads QuitPolicyCoordinator::waitingNow() const {
    return dependencies_.waiting ? dependencies_.waiting() : WaitingUploads{};
}

void QuitPolicyCoordinator::answer(PendingUploadQuitChoice choice) {
    interaction_ = Interaction::idle;
    switch (choice) {
    case PendingUploadQuitChoice::afterUpload:
        call(dependencies_.finishPreparation);
        if (!applyQuit(SessionQuitMode::afterUpload)) return;
        call(dependencies_.stopCamera);
        call(dependencies_.showUploadOnly);
        return;
    case PendingUploadQuitChoice::immediately:
        call(dependencies_.finishPreparation);
        call(dependencies_.cancelUpload);
        if (!applyQuit(SessionQuitMode::immediately)) return;
        call(dependencies_.stopCamera);
        // Comes back as a terminate request that the second pass answers.
        call(dependencies_.terminate);
        return;
    case PendingUploadQuitChoice::cancel: return;
    }
}

bool QuitPolicyCoordinator::applyQuit(SessionQuitMode mode) {
    try {
        lifecycle_.apply(LifecycleEvent::quit(mode));
        return true;
    } catch (const InvalidLifecycleTransition&) {
        return false;
    }
}

void QuitPolicyCoordinator::oweQuit() {
    if (quitObserver_) return;
    const QPointer<QuitPolicyCoordinator> self(this);
    quitObserver_ = lifecycle_.addObserver([self](const SessionLifecycle& state) {
        if (!self || state.recording()) return;
        // After the step that ended the recording has returned: the question
        // runs modally, and never inside a change of the lifecycle.
        QMetaObject::invokeMethod(
            self,
            [self] {
                if (self) self->askOwedQuit();
            },
            Qt::QueuedConnection);
    });
}

void QuitPolicyCoordinator::dropOwedQuit() {
    if (quitObserver_) lifecycle_.removeObserver(*std::exchange(quitObserver_, std::nullopt));
}

void QuitPolicyCoordinator::askOwedQuit() {
    if (!quitObserver_ || lifecycle_.state().recording()) return;
    lifecycle_.removeObserver(*std::exchange(quitObserver_, std::nullopt));
    // A quit already under way has taken its place.
    if (lifecycle_.state().phase() == SessionLifecycle::Phase::quitting) return;
    // There is nothing left to finish: the quit the participant asked for
    // goes the way of any other.
    call(dependencies_.terminate);
}

void QuitPolicyCoordinator::askToWaitForSaving() {
    if (savingAlert_) return;
    savingAlert_ = true;
    const QPointer<QuitPolicyCoordinator> self(this);
    // Never inside the terminate request: the alert runs modally.
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self) return;
            const SessionLifecycle::Phase phase = self->lifecycle_.state().phase();
            if (phase == SessionLifecycle::Phase::finalizing) {
                call(self->dependencies_.captureBusy);
            } else if (phase != SessionLifecycle::Phase::quitting) {
                // Saved in the meantime: nothing left to wait for.
                call(self->dependencies_.terminate);
            }
            if (self) self->savingAlert_ = false;
        },
        Qt::QueuedConnection);
}

void QuitPolicyCoordinator::call(const std::function<void()>& closure) {
    if (closure) closure();
}
