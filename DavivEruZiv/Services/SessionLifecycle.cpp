/*
 * Maps each lifecycle event to the state it leads to, and states and event kinds to their printed
 * names. The mapping looks at the event alone; whether the event is allowed in the current state
 * is not checked here.
 */
#include "DavivEruZiv/Services/SessionLifecycle.h"

SessionLifecycle LifecycleEvent::destination() const {
    switch (kind_) {
    case Kind::showIdentity: return SessionLifecycle::identifying();
    case Kind::claim: return SessionLifecycle::claiming(code_);
    // The same state as for showIdentity, so the state alone does not tell which of the two events
    // led to it.
    case Kind::showClaimedProfile: return SessionLifecycle::identifying();
    case Kind::requestConsent: return SessionLifecycle::consenting();
    case Kind::showWorkspace: return SessionLifecycle::workspaceIdle();
    // The factories for prepared, capture and finalize require a code, so code_ is set here; claim
    // may have none and passes its optional on whole.
    case Kind::prepared: return SessionLifecycle::preparing(*code_);
    case Kind::capture: return SessionLifecycle::capturing(*code_);
    case Kind::finalize: return SessionLifecycle::finalizing(*code_);
    case Kind::cleanUp: return SessionLifecycle::cleaningUp();
    case Kind::switchIdentity: return SessionLifecycle::switchingIdentity();
    case Kind::quit: return SessionLifecycle::quitting(*quitMode_);
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new Kind lacks its case.
    return SessionLifecycle::quitting(SessionQuitMode::immediately);
}

std::string_view name(SessionLifecycle::Phase phase) {
    using Phase = SessionLifecycle::Phase;
    switch (phase) {
    case Phase::launching: return "launching";
    case Phase::identifying: return "identifying";
    case Phase::consenting: return "consenting";
    case Phase::claiming: return "claiming";
    case Phase::workspaceIdle: return "workspaceIdle";
    case Phase::preparing: return "preparing";
    case Phase::capturing: return "capturing";
    case Phase::finalizing: return "finalizing";
    case Phase::cleaningUp: return "cleaningUp";
    case Phase::switchingIdentity: return "switchingIdentity";
    case Phase::quitting: return "quitting";
    }
    return "quitting";
}

std::string_view name(LifecycleEvent::Kind kind) {
    using Kind = LifecycleEvent::Kind;
    switch (kind) {
    case Kind::showIdentity: return "showIdentity";
    case Kind::claim: return "claim";
    case Kind::showClaimedProfile: return "showClaimedProfile";
    case Kind::requestConsent: return "requestConsent";
    case Kind::showWorkspace: return "showWorkspace";
    case Kind::prepared: return "prepared";
    case Kind::capture: return "capture";
    case Kind::finalize: return "finalize";
    case Kind::cleanUp: return "cleanUp";
    case Kind::switchIdentity: return "switchIdentity";
    case Kind::quit: return "quit";
    }
    return "quit";
}
