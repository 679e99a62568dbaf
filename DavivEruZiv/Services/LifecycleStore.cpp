/*
 * Holds the rules for which lifecycle event may follow which phase, and moves the shared state
 * along them. A table of rows (phase, event kind, destination phase) is built once from a list of
 * the phases each kind may start from. Applying an event looks its row up first; a match sets the
 * state and then tells the observers, while a miss goes to the log, the handler and the caller as
 * an exception.
 */
#include "DavivEruZiv/Services/LifecycleStore.h"

#include <algorithm>
#include <string>
#include <utility>

#include "DivorMacCore/Foundation/Log.h"

namespace {

std::string refusalText(const SessionLifecycle& from, const LifecycleEvent& event) {
    return "illegal lifecycle transition: " + std::string(name(from.phase())) + " / " +
           std::string(name(event.kind()));
}

std::vector<LifecycleStore::Transition> buildTransitions() {
    using Phase = SessionLifecycle::Phase;
    using Kind = LifecycleEvent::Kind;
    // To allow a new move, add its source phase here; a pair that is not listed is refused. A kind
    // may list its own destination: showWorkspace is allowed from workspaceIdle, and quit from
    // every phase, quitting included.
    const std::vector<std::pair<Kind, std::vector<Phase>>> allowedSources = {
        {Kind::showIdentity,
         {Phase::launching, Phase::identifying, Phase::claiming, Phase::consenting, Phase::switchingIdentity}},
        {Kind::claim, {Phase::identifying, Phase::workspaceIdle}},
        {Kind::showClaimedProfile, {Phase::claiming}},
        {Kind::requestConsent, {Phase::identifying, Phase::claiming}},
        {Kind::showWorkspace,
         {Phase::launching, Phase::consenting, Phase::claiming, Phase::preparing, Phase::finalizing,
          Phase::workspaceIdle, Phase::cleaningUp}},
        {Kind::prepared, {Phase::consenting, Phase::claiming}},
        {Kind::capture, {Phase::preparing}},
        {Kind::finalize, {Phase::preparing, Phase::capturing}},
        {Kind::cleanUp, {Phase::workspaceIdle}},
        {Kind::switchIdentity, {Phase::workspaceIdle, Phase::quitting}},
        {Kind::quit, {allLifecyclePhases.begin(), allLifecyclePhases.end()}},
    };
    // The destination phase of a kind does not depend on the payload.
    const auto destinationPhase = [](Kind kind) {
        switch (kind) {
        case Kind::showIdentity:
        case Kind::showClaimedProfile: return Phase::identifying;
        case Kind::claim: return Phase::claiming;
        case Kind::requestConsent: return Phase::consenting;
        case Kind::showWorkspace: return Phase::workspaceIdle;
        case Kind::prepared: return Phase::preparing;
        case Kind::capture: return Phase::capturing;
        case Kind::finalize: return Phase::finalizing;
        case Kind::cleanUp: return Phase::cleaningUp;
        case Kind::switchIdentity: return Phase::switchingIdentity;
        case Kind::quit: return Phase::quitting;
        }
        // Not reached for the kinds named above. The switch has no default, so a compiler that
        // warns about unhandled enumerators points out a new kind.
        return Phase::quitting;
    };
    std::vector<LifecycleStore::Transition> rows;
    for (const auto& [kind, sources] : allowedSources) {
        // One row per source: requestConsent gives (identifying, requestConsent, consenting) and
        // (claiming, requestConsent, consenting).
        for (const Phase from : sources) rows.push_back({from, kind, destinationPhase(kind)});
    }
    return rows;
}

}  // namespace

// The message is built from the parameters because the base class is initialised before the
// members `from` and `event`.
InvalidLifecycleTransition::InvalidLifecycleTransition(SessionLifecycle fromValue, LifecycleEvent eventValue)
    : std::logic_error(refusalText(fromValue, eventValue)), from(fromValue), event(eventValue) {}

const std::vector<LifecycleStore::Transition>& LifecycleStore::transitions() {
    static const std::vector<Transition> table = buildTransitions();
    return table;
}

bool LifecycleStore::allows(const SessionLifecycle& state, const LifecycleEvent& event) {
    // The destination is part of the comparison, so an event whose own destination phase differs
    // from the table's is refused too.
    const Transition wanted{state.phase(), event.kind(), event.destination().phase()};
    const auto& table = transitions();
    if (std::find(table.begin(), table.end(), wanted) == table.end()) return false;
    // Two empty codes compare equal, so has_value() is what refuses a capture or finalize when
    // neither side names a card.
    if (event.kind() == LifecycleEvent::Kind::capture || event.kind() == LifecycleEvent::Kind::finalize) {
        // A recording moves on only for the card the state is about.
        return state.code().has_value() && state.code() == event.code();
    }
    return true;
}

SessionLifecycle LifecycleStore::apply(const LifecycleEvent& event) {
    if (!allows(state_, event)) {
        // Built while state_ is still the old one, which the refusal must show. An exception
        // thrown by the handler would leave in place of this one.
        const InvalidLifecycleTransition refusal(state_, event);
        Log::app(refusal.what());
        // A copy: the handler may replace itself.
        if (const auto handler = onInvalidTransition_) handler(refusal);
        throw refusal;
    }
    // Kept in a local because an observer may apply another event and change state_. The state is
    // set before the round, so an observer that throws ends the round but does not undo the move.
    const SessionLifecycle next = event.destination();
    state_ = next;
    // Copying the functions lets observers add or remove entries without disturbing this loop. The
    // map is sorted by random key, so observers must not rely on the order in which they were
    // added.
    std::vector<Observer> round;
    round.reserve(observers_.size());
    for (const auto& entry : observers_) round.push_back(entry.second);
    for (const auto& observer : round) observer(next);
    return next;
}

QUuid LifecycleStore::addObserver(Observer observer) {
    QUuid key = QUuid::createUuid();
    while (observers_.contains(key)) key = QUuid::createUuid();
    // emplace keeps an existing entry and drops the new one, hence the search for an unused key
    // first.
    observers_.emplace(key, std::move(observer));
    return key;
}

void LifecycleStore::removeObserver(const QUuid& key) { observers_.erase(key); }
