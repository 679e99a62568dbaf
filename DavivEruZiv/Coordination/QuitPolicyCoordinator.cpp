#include "DavivEruZiv/Coordination/QuitPolicyCoordinator.h"

#include <QPointer>

#include <algorithm>
#include <utility>

QuitPolicyCoordinator::QuitPolicyCoordinator(LifecycleStore& lifecycle, Dependencies dependencies)
    : lifecycle_(lifecycle), dependencies_(std::move(dependencies)) {}

QuitPolicyCoordinator::TerminateReply QuitPolicyCoordinator::shouldTerminate() {
    using Phase = SessionLifecycle::Phase;
    const SessionLifecycle& state = lifecycle_.state();
    // The second pass: the participant already chose to quit now.
    if (state.phase() == Phase::quitting && state.quitMode() == SessionQuitMode::immediately) {
        call(dependencies_.stopCamera);
        return TerminateReply::now;
    }
    if (state.phase() == Phase::capturing || state.phase() == Phase::finalizing) {
        call(dependencies_.captureBusy);
        return TerminateReply::cancel;
    }

    // Both are asked every time, the sessions first; pending events alone
    // count as one thing left to send.
    const long long sessions = dependencies_.pendingCount ? dependencies_.pendingCount() : 0;
    const bool events = dependencies_.hasPendingEvents ? dependencies_.hasPendingEvents() : false;
    const long long count = std::max(sessions, events ? 1LL : 0LL);
    if (count > 0) {
        // The question already on screen stays the only one.
        if (interaction_ == Interaction::asking) return TerminateReply::cancel;
        interaction_ = Interaction::asking;
        const QPointer<QuitPolicyCoordinator> self(this);
        if (dependencies_.ask) {
            dependencies_.ask(count, [self](PendingUploadQuitChoice choice) {
                if (self) self->answer(choice);
            });
        }
        return TerminateReply::cancel;
    }

    call(dependencies_.finishPreparation);
    call(dependencies_.stopCamera);
    return TerminateReply::now;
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

void QuitPolicyCoordinator::call(const std::function<void()>& closure) {
    if (closure) closure();
}
