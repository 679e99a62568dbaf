#pragma once
// Where the participant application stands (one state at a time) and the
// events that move it. Plain values: only the lifecycle store decides which
// event may follow which state. A state or an event carries a card code or a
// quit mode only where its case has one, so structural equality tells
// preparing(S2) from preparing(S3) and claiming() from claiming(S4).
#include <array>
#include <optional>
#include <string_view>

#include "DivorMacCore/Protocol/SessionCard.h"

// afterUpload: the camera is off, uploads go on and the application ends when
// they have drained.
enum class SessionQuitMode { afterUpload, immediately };

class SessionLifecycle {
public:
    enum class Phase {
        launching,
        identifying,
        consenting,
        claiming,
        workspaceIdle,
        preparing,
        capturing,
        finalizing,
        cleaningUp,
        switchingIdentity,
        quitting,
    };

    static SessionLifecycle launching() { return SessionLifecycle(Phase::launching); }
    static SessionLifecycle identifying() { return SessionLifecycle(Phase::identifying); }
    static SessionLifecycle consenting() { return SessionLifecycle(Phase::consenting); }
    // Without a code while an identity is claimed by e-mail; with the card's
    // code while the task side claims a session for that card.
    static SessionLifecycle claiming(std::optional<SessionCode> code = std::nullopt) {
        return SessionLifecycle(Phase::claiming, code);
    }
    static SessionLifecycle workspaceIdle() { return SessionLifecycle(Phase::workspaceIdle); }
    static SessionLifecycle preparing(SessionCode code) { return SessionLifecycle(Phase::preparing, code); }
    static SessionLifecycle capturing(SessionCode code) { return SessionLifecycle(Phase::capturing, code); }
    static SessionLifecycle finalizing(SessionCode code) { return SessionLifecycle(Phase::finalizing, code); }
    static SessionLifecycle cleaningUp() { return SessionLifecycle(Phase::cleaningUp); }
    static SessionLifecycle switchingIdentity() { return SessionLifecycle(Phase::switchingIdentity); }
    static SessionLifecycle quitting(SessionQuitMode mode) {
        return SessionLifecycle(Phase::quitting, std::nullopt, mode);
    }

    Phase phase() const { return phase_; }
    // A recording runs or is being saved: nothing may cover the target, and
    // a quit waits for its end.
    bool recording() const { return phase_ == Phase::capturing || phase_ == Phase::finalizing; }
    // The card this state is about: preparing, capturing, finalizing, and
    // claiming for a card; absent for every other state.
    std::optional<SessionCode> code() const { return code_; }
    // Present only while quitting.
    std::optional<SessionQuitMode> quitMode() const { return quitMode_; }

    bool operator==(const SessionLifecycle&) const = default;

private:
    explicit SessionLifecycle(Phase phase, std::optional<SessionCode> code = std::nullopt,
                              std::optional<SessionQuitMode> quitMode = std::nullopt)
        : phase_(phase), code_(code), quitMode_(quitMode) {}

    Phase phase_;
    std::optional<SessionCode> code_;
    std::optional<SessionQuitMode> quitMode_;
};

inline constexpr std::array<SessionLifecycle::Phase, 11> allLifecyclePhases = {
    SessionLifecycle::Phase::launching,     SessionLifecycle::Phase::identifying,
    SessionLifecycle::Phase::consenting,    SessionLifecycle::Phase::claiming,
    SessionLifecycle::Phase::workspaceIdle, SessionLifecycle::Phase::preparing,
    SessionLifecycle::Phase::capturing,     SessionLifecycle::Phase::finalizing,
    SessionLifecycle::Phase::cleaningUp,    SessionLifecycle::Phase::switchingIdentity,
    SessionLifecycle::Phase::quitting,
};

class LifecycleEvent {
public:
    enum class Kind {
        showIdentity,
        claim,
        showClaimedProfile,
        requestConsent,
        showWorkspace,
        prepared,
        capture,
        finalize,
        cleanUp,
        switchIdentity,
        quit,
    };

    static LifecycleEvent showIdentity() { return LifecycleEvent(Kind::showIdentity); }
    static LifecycleEvent claim(std::optional<SessionCode> code = std::nullopt) {
        return LifecycleEvent(Kind::claim, code);
    }
    static LifecycleEvent showClaimedProfile() { return LifecycleEvent(Kind::showClaimedProfile); }
    static LifecycleEvent requestConsent() { return LifecycleEvent(Kind::requestConsent); }
    static LifecycleEvent showWorkspace() { return LifecycleEvent(Kind::showWorkspace); }
    static LifecycleEvent prepared(SessionCode code) { return LifecycleEvent(Kind::prepared, code); }
    static LifecycleEvent capture(SessionCode code) { return LifecycleEvent(Kind::capture, code); }
    static LifecycleEvent finalize(SessionCode code) { return LifecycleEvent(Kind::finalize, code); }
    static LifecycleEvent cleanUp() { return LifecycleEvent(Kind::cleanUp); }
    static LifecycleEvent switchIdentity() { return LifecycleEvent(Kind::switchIdentity); }
    static LifecycleEvent quit(SessionQuitMode mode) { return LifecycleEvent(Kind::quit, std::nullopt, mode); }

    Kind kind() const { return kind_; }
    std::optional<SessionCode> code() const { return code_; }
    std::optional<SessionQuitMode> quitMode() const { return quitMode_; }

    // Fixed by the event alone, never by the state it is applied to; the
    // event's code or mode travels into the state.
    SessionLifecycle destination() const;

    bool operator==(const LifecycleEvent&) const = default;

private:
    explicit LifecycleEvent(Kind kind, std::optional<SessionCode> code = std::nullopt,
                            std::optional<SessionQuitMode> quitMode = std::nullopt)
        : kind_(kind), code_(code), quitMode_(quitMode) {}

    Kind kind_;
    std::optional<SessionCode> code_;
    std::optional<SessionQuitMode> quitMode_;
};

inline constexpr std::array<LifecycleEvent::Kind, 11> allLifecycleEventKinds = {
    LifecycleEvent::Kind::showIdentity,   LifecycleEvent::Kind::claim,
    LifecycleEvent::Kind::showClaimedProfile, LifecycleEvent::Kind::requestConsent,
    LifecycleEvent::Kind::showWorkspace,  LifecycleEvent::Kind::prepared,
    LifecycleEvent::Kind::capture,        LifecycleEvent::Kind::finalize,
    LifecycleEvent::Kind::cleanUp,        LifecycleEvent::Kind::switchIdentity,
    LifecycleEvent::Kind::quit,
};

// The case names ("workspaceIdle", "showClaimedProfile") as log lines and
// diagnostics print them.
std::string_view name(SessionLifecycle::Phase phase);
std::string_view name(LifecycleEvent::Kind kind);
