#pragma once
// The one lifecycle of the participant application, shared by every
// coordinator and the only thing that changes it. GUI thread only: events are
// applied, observers and the refusal handler run, synchronously on the
// thread that applies; there is no lock.
//
// An event either moves the state along a row of the fixed transition table
// and tells the observers, or is refused: one log line, the refusal handler
// once, then the same error thrown, and nothing else has changed. A refusal is
// the caller's programming fault, never the participant's.
#include <QUuid>

#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

#include "DavivEruZiv/Services/SessionLifecycle.h"

struct InvalidLifecycleTransition : std::logic_error {
    // what(): "illegal lifecycle transition: <phase> / <kind>"; no code or
    // mode, those stay in the fields.
    InvalidLifecycleTransition(SessionLifecycle from, LifecycleEvent event);

    SessionLifecycle from;  // the whole state, card code included
    LifecycleEvent event;

    bool operator==(const InvalidLifecycleTransition& other) const {
        return from == other.from && event == other.event;
    }
};

class LifecycleStore final {
public:
    struct Transition {
        SessionLifecycle::Phase from;
        LifecycleEvent::Kind event;
        SessionLifecycle::Phase to;

        bool operator==(const Transition&) const = default;
    };

    using Observer = std::function<void(const SessionLifecycle&)>;
    using InvalidTransitionHandler = std::function<void(const InvalidLifecycleTransition&)>;

    // Every allowed (phase, event kind) pair, grouped by event kind in the
    // order of LifecycleEvent::Kind; built once and shared by all stores.
    // `capture` and `finalize` also need the event's code to be the state's.
    static const std::vector<Transition>& transitions();

    LifecycleStore() = default;
    LifecycleStore(const LifecycleStore&) = delete;
    LifecycleStore& operator=(const LifecycleStore&) = delete;

    const SessionLifecycle& state() const { return state_; }

    // Returns the new state; throws InvalidLifecycleTransition when refused.
    // Observers are called from a copy taken after the state was set, each
    // with this call's state even when an earlier observer applied another
    // event: one added during the round is not called in it, one removed
    // during it still is.
    SessionLifecycle apply(const LifecycleEvent& event);

    // The key is a fresh random UUID; the owner removes its observer with it.
    QUuid addObserver(Observer observer);
    // An unknown key changes nothing.
    void removeObserver(const QUuid& key);

    // Replaces any earlier handler; an empty one removes it.
    void setOnInvalidTransition(InvalidTransitionHandler handler) { onInvalidTransition_ = std::move(handler); }

private:
    static bool allows(const SessionLifecycle& state, const LifecycleEvent& event);

    SessionLifecycle state_ = SessionLifecycle::launching();
    std::map<QUuid, Observer> observers_;
    InvalidTransitionHandler onInvalidTransition_;
};
