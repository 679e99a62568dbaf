/*
 * Checks the lifecycle store's transitions against a hand-written matrix of phases and event
 * kinds. The matrix is flattened into cells, and each cell becomes a parameterized test that
 * drives a fresh store to its phase, applies one event and expects either full acceptance or a
 * refusal that changes nothing. The remaining tests cover what the matrix cannot show: the store's
 * own table, cards and quit modes carried into states, observers that change the store during a
 * notification round, and replaced or absent refusal handlers. Standard output has to be captured
 * before the event is applied, since a refusal prints its line from inside that call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DavivEruZiv/Services/LifecycleStore.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"

namespace {

using Phase = SessionLifecycle::Phase;
using Kind = LifecycleEvent::Kind;

}  // namespace

// Readable failures: "preparing(S1)", "quit(afterUpload)".
void printPayload(std::optional<SessionCode> code, std::optional<SessionQuitMode> mode, std::ostream* out) {
    // The two parts are tested separately, so a state or event with neither prints as its bare
    // name, and claiming without a card can be told from claiming(S1) in a failure message.
    if (code) *out << "(" << rawValue(*code) << ")";
    if (mode) *out << (*mode == SessionQuitMode::afterUpload ? "(afterUpload)" : "(immediately)");
}

// GoogleTest finds PrintTo by argument-dependent lookup. It has to stay outside the unnamed
// namespace, because that lookup would not find it there for a type declared outside.
void PrintTo(const SessionLifecycle& state, std::ostream* out) {
    *out << name(state.phase());
    printPayload(state.code(), state.quitMode(), out);
}

void PrintTo(const LifecycleEvent& event, std::ostream* out) {
    *out << name(event.kind());
    printPayload(event.code(), event.quitMode(), out);
}

namespace {

// The events that bring a new store to one state of each phase; states that
// can carry a card carry S1.
std::vector<LifecycleEvent> roadTo(Phase phase) {
    // Each road may use only transitions that the matrix accepts. WatchedStore applies them
    // without a catch, so a refused step would throw out of its constructor and fail the cell
    // before its own event is tried.
    const auto s1 = SessionCode::s1;
    switch (phase) {
    case Phase::launching: return {};
    case Phase::identifying: return {LifecycleEvent::showIdentity()};
    case Phase::consenting: return {LifecycleEvent::showIdentity(), LifecycleEvent::requestConsent()};
    case Phase::claiming: return {LifecycleEvent::showWorkspace(), LifecycleEvent::claim(s1)};
    case Phase::workspaceIdle: return {LifecycleEvent::showWorkspace()};
    case Phase::preparing:
        return {LifecycleEvent::showWorkspace(), LifecycleEvent::claim(s1), LifecycleEvent::prepared(s1)};
    case Phase::capturing:
        return {LifecycleEvent::showWorkspace(), LifecycleEvent::claim(s1), LifecycleEvent::prepared(s1),
                LifecycleEvent::capture(s1)};
    case Phase::finalizing:
        return {LifecycleEvent::showWorkspace(), LifecycleEvent::claim(s1), LifecycleEvent::prepared(s1),
                LifecycleEvent::capture(s1), LifecycleEvent::finalize(s1)};
    case Phase::cleaningUp: return {LifecycleEvent::showWorkspace(), LifecycleEvent::cleanUp()};
    case Phase::switchingIdentity: return {LifecycleEvent::showWorkspace(), LifecycleEvent::switchIdentity()};
    case Phase::quitting: return {LifecycleEvent::quit(SessionQuitMode::afterUpload)};
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new phase lacks a road.
    return {};
}

// One event of a kind; `code` is the card it names where the kind has one.
LifecycleEvent eventOf(Kind kind, SessionCode code) {
    // Claim and prepared ignore `code` and name S4 and S5, cards that differ from the S1 of the
    // roads. Thus prepared(S5) applied to claiming(S1) must be accepted and end in preparing(S5):
    // the event's card replaces the state's and is not compared with it. Capture and finalize take
    // `code`, because for them the match decides.
    switch (kind) {
    case Kind::showIdentity: return LifecycleEvent::showIdentity();
    case Kind::claim: return LifecycleEvent::claim(SessionCode::s4);
    case Kind::showClaimedProfile: return LifecycleEvent::showClaimedProfile();
    case Kind::requestConsent: return LifecycleEvent::requestConsent();
    case Kind::showWorkspace: return LifecycleEvent::showWorkspace();
    case Kind::prepared: return LifecycleEvent::prepared(SessionCode::s5);
    case Kind::capture: return LifecycleEvent::capture(code);
    case Kind::finalize: return LifecycleEvent::finalize(code);
    case Kind::cleanUp: return LifecycleEvent::cleanUp();
    case Kind::switchIdentity: return LifecycleEvent::switchIdentity();
    case Kind::quit: return LifecycleEvent::quit(SessionQuitMode::immediately);
    }
    return LifecycleEvent::showIdentity();
}

// The phase after each event kind, in the order of the kinds; none where the
// event is refused. For capture and finalize the phase holds only when the
// event names the state's own card.
using Row = std::vector<std::optional<Phase>>;
const std::optional<Phase> refusedTransition = std::nullopt;

// Columns are matched to allLifecycleEventKinds by position alone, so a new kind needs an entry at
// the same place in each row. For example, index 1 is claim: the workspaceIdle row holds `cl`
// there and accepts it, while the launching row holds `no`. The quit column is filled in every
// row, so quitting is possible from any phase, including quitting itself.
const std::vector<std::pair<Phase, Row>>& matrix() {
    using P = Phase;
    const auto id = P::identifying, cl = P::claiming, co = P::consenting, ws = P::workspaceIdle, pr = P::preparing,
               ca = P::capturing, fi = P::finalizing, cu = P::cleaningUp, sw = P::switchingIdentity, qu = P::quitting;
    const auto no = refusedTransition;
    //                 showId claim showCP reqCon showWS prep capt final clean switch quit
    static const std::vector<std::pair<Phase, Row>> rows = {
        {P::launching,          {id, no, no, no, ws, no, no, no, no, no, qu}},
        {P::identifying,        {id, cl, no, co, no, no, no, no, no, no, qu}},
        {P::consenting,         {id, no, no, no, ws, pr, no, no, no, no, qu}},
        {P::claiming,           {id, no, id, co, ws, pr, no, no, no, no, qu}},
        {P::workspaceIdle,      {no, cl, no, no, ws, no, no, no, cu, sw, qu}},
        {P::preparing,          {no, no, no, no, ws, no, ca, fi, no, no, qu}},
        {P::capturing,          {no, no, no, no, no, no, no, fi, no, no, qu}},
        {P::finalizing,         {no, no, no, no, ws, no, no, no, no, no, qu}},
        {P::cleaningUp,         {no, no, no, no, ws, no, no, no, no, no, qu}},
        {P::switchingIdentity,  {id, no, no, no, no, no, no, no, no, no, qu}},
        {P::quitting,           {no, no, no, no, no, no, no, no, no, sw, qu}},
    };
    return rows;
}

struct Cell {
    Phase phase;
    Kind kind;
    // Empty means that the event is refused in this phase.
    std::optional<Phase> after;
};

void PrintTo(const Cell& cell, std::ostream* out) { *out << name(cell.phase) << " / " << name(cell.kind); }

std::vector<Cell> allCells() {
    std::vector<Cell> cells;
    for (const auto& [phase, row] : matrix()) {
        // Reads the row with at(), so a row shorter than the list of kinds throws instead of
        // reading past its end.
        for (std::size_t column = 0; column < allLifecycleEventKinds.size(); ++column) {
            cells.push_back({phase, allLifecycleEventKinds[column], row.at(column)});
        }
    }
    return cells;
}

// A store brought to the cell's state, with an observer and a refusal
// handler that count what reaches them.
struct WatchedStore {
    // The road is applied before the observer and the handler are attached, so both lists hold
    // only what the event under test causes. The two lambdas keep `this`, so a WatchedStore must
    // stay where it was built and not be copied or moved.
    explicit WatchedStore(Phase phase) {
        for (const auto& event : roadTo(phase)) store.apply(event);
        store.addObserver([this](const SessionLifecycle& state) { observed.push_back(state); });
        store.setOnInvalidTransition([this](const InvalidLifecycleTransition& error) { refusals.push_back(error); });
    }

    LifecycleStore store;
    std::vector<SessionLifecycle> observed;
    std::vector<InvalidLifecycleTransition> refusals;
};

// Expects the returned value, the stored state and the single notification to agree on the event's
// destination, with nothing printed and no refusal reported. The one notification is also required
// where the phase stays the same, as for showWorkspace in workspaceIdle.
void expectAccepted(Phase phase, const LifecycleEvent& event) {
    WatchedStore watched(phase);
    captureStandardOutput();
    const auto returned = watched.store.apply(event);
    EXPECT_EQ(capturedStandardOutput(), "");
    EXPECT_EQ(returned, event.destination());
    EXPECT_EQ(watched.store.state(), event.destination());
    EXPECT_EQ(watched.observed, std::vector<SessionLifecycle>{event.destination()});
    EXPECT_TRUE(watched.refusals.empty());
}

// Expects a refusal to be reported three ways, as a printed line, a handler call and an exception
// with equal contents, while the state stays as it was and no observer hears of it.
void expectRefused(Phase phase, const LifecycleEvent& event) {
    WatchedStore watched(phase);
    const SessionLifecycle before = watched.store.state();
    captureStandardOutput();
    // Keeps the exception beyond the catch block, so the capture is ended and compared first
    // whether or not anything was thrown. The ASSERT below then stops before an empty optional is
    // dereferenced.
    std::optional<InvalidLifecycleTransition> thrown;
    try {
        watched.store.apply(event);
    } catch (const InvalidLifecycleTransition& error) {
        thrown = error;
    }
    EXPECT_EQ(capturedStandardOutput(), "[DavivEruZiv] illegal lifecycle transition: " +
                                                          std::string(name(phase)) + " / " +
                                                          std::string(name(event.kind())) + "\n");
    const InvalidLifecycleTransition expected(before, event);
    ASSERT_TRUE(thrown.has_value());
    EXPECT_EQ(*thrown, expected);
    EXPECT_EQ(watched.refusals, std::vector<InvalidLifecycleTransition>{expected});
    EXPECT_EQ(watched.store.state(), before);
    EXPECT_TRUE(watched.observed.empty());
}

class LifecycleTransitionCell : public testing::TestWithParam<Cell> {};

TEST_P(LifecycleTransitionCell, MovesToTheTabledPhaseOrRefusesAndChangesNothing) {
    const Cell& cell = GetParam();
    const bool namesACard = cell.kind == Kind::capture || cell.kind == Kind::finalize;
    if (!namesACard) {
        const auto event = eventOf(cell.kind, SessionCode::s1);
        if (cell.after) {
            // expectAccepted measures the store only against event.destination(), so this check
            // ties that destination to the phase written in the matrix.
            ASSERT_EQ(event.destination().phase(), *cell.after);
            expectAccepted(cell.phase, event);
        } else {
            expectRefused(cell.phase, event);
        }
        return;
    }
    // The state's own card (S1 wherever a state carries one), then another.
    const auto own = eventOf(cell.kind, SessionCode::s1);
    if (cell.after) {
        expectAccepted(cell.phase, own);
    } else {
        expectRefused(cell.phase, own);
    }
    // Another card is refused even where the own card is accepted: preparing(S1) takes capture(S1)
    // but must refuse capture(S2). Where the own card was refused already, the other one must be
    // refused too.
    expectRefused(cell.phase, eventOf(cell.kind, SessionCode::s2));
}

// The generator builds names such as claiming_finalize. GoogleTest needs them unique and made of
// letters, digits and underscores, which is why the phase and the kind are joined with an
// underscore.
INSTANTIATE_TEST_SUITE_P(AllPhasesAndKinds, LifecycleTransitionCell, testing::ValuesIn(allCells()),
                         [](const auto& testCase) {
                             return std::string(name(testCase.param.phase)) + "_" +
                                    std::string(name(testCase.param.kind));
                         });

TEST(LifecycleStore, TheTableHasOneRowPerAllowedCellGroupedByKind) {
    std::vector<LifecycleStore::Transition> expected;
    for (std::size_t column = 0; column < allLifecycleEventKinds.size(); ++column) {
        for (const auto& [phase, row] : matrix()) {
            if (row.at(column)) expected.push_back({phase, allLifecycleEventKinds[column], *row.at(column)});
        }
    }
    const auto& table = LifecycleStore::transitions();
    // 36 is the number of filled matrix cells, row by row: 3 + 4 + 4 + 6 + 5 + 4 + 2 + 2 + 2 + 2 +
    // 2. Allowing or refusing a further cell changes this number as well as the matrix.
    ASSERT_EQ(table.size(), 36u);
    // Same rows; the order within a kind is the table's own.
    auto sortedTable = table;
    const auto byCell = [](const LifecycleStore::Transition& a, const LifecycleStore::Transition& b) {
        // Orders by event first and then by phase. A pair of the two occurs once in the matrix, so
        // both sorted lists have one definite order and can be compared element by element.
        return std::pair(a.event, a.from) < std::pair(b.event, b.from);
    };
    std::sort(sortedTable.begin(), sortedTable.end(), byCell);
    std::sort(expected.begin(), expected.end(), byCell);
    EXPECT_EQ(sortedTable, expected);
    // Checks the unsorted table: kinds must not go backwards, while rows of one kind may stand in
    // any order.
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                               [](const auto& a, const auto& b) { return a.event < b.event; }));
    // Repeated calls must give the same object, not a table rebuilt each time.
    EXPECT_EQ(&table, &LifecycleStore::transitions());
}

TEST(LifecycleStore, PayloadsTravelIntoTheState) {
    LifecycleStore store;
    EXPECT_EQ(store.state(), SessionLifecycle::launching());
    store.apply(LifecycleEvent::showIdentity());
    // A claim without a card is accepted and gives a claiming state that differs from one with a
    // card, so the absent card is part of the state's value.
    EXPECT_EQ(store.apply(LifecycleEvent::claim()), SessionLifecycle::claiming());
    EXPECT_NE(store.state(), SessionLifecycle::claiming(SessionCode::s4));
    store.apply(LifecycleEvent::showClaimedProfile());
    store.apply(LifecycleEvent::requestConsent());
    EXPECT_EQ(store.apply(LifecycleEvent::prepared(SessionCode::s5)), SessionLifecycle::preparing(SessionCode::s5));
    EXPECT_EQ(store.apply(LifecycleEvent::quit(SessionQuitMode::afterUpload)),
              SessionLifecycle::quitting(SessionQuitMode::afterUpload));
    // Quitting accepts a further quit, and the later mode replaces the earlier one: afterUpload
    // becomes immediately.
    EXPECT_EQ(store.apply(LifecycleEvent::quit(SessionQuitMode::immediately)),
              SessionLifecycle::quitting(SessionQuitMode::immediately));
}

TEST(LifecycleStore, ARefusalCarriesTheWholeStateAndEvent) {
    LifecycleStore store;
    store.apply(LifecycleEvent::showWorkspace());
    store.apply(LifecycleEvent::claim(SessionCode::s3));
    captureStandardOutput();
    try {
        // The card matches the state's S3, so the phase alone causes this refusal; finalize is
        // allowed only from preparing and capturing.
        store.apply(LifecycleEvent::finalize(SessionCode::s3));
        FAIL() << "finalize from claiming(S3) must be refused";
    } catch (const InvalidLifecycleTransition& error) {
        EXPECT_EQ(error.from, SessionLifecycle::claiming(SessionCode::s3));
        EXPECT_EQ(error.event, LifecycleEvent::finalize(SessionCode::s3));
        EXPECT_STREQ(error.what(), "illegal lifecycle transition: claiming / finalize");
    }
    EXPECT_EQ(capturedStandardOutput(),
              "[DavivEruZiv] illegal lifecycle transition: claiming / finalize\n");
    // Both errors concern the same phase and event kind and differ only in the card, S2 against
    // S3. Equality must therefore compare the whole state, not just the names that what() prints.
    EXPECT_NE(InvalidLifecycleTransition(SessionLifecycle::preparing(SessionCode::s2), LifecycleEvent::cleanUp()),
              InvalidLifecycleTransition(SessionLifecycle::preparing(SessionCode::s3), LifecycleEvent::cleanUp()));
}

TEST(LifecycleStore, EveryObserverOfARoundGetsThatRoundsStateEvenWhenAnotherAppliesAnEvent) {
    LifecycleStore store;
    bool nestedApplied = false;
    std::vector<SessionLifecycle> first;
    std::vector<SessionLifecycle> second;
    // Whichever observer runs first quits from inside the round.
    const auto reentrant = [&](std::vector<SessionLifecycle>& seen) {
        // `seen` is captured by reference although it is a parameter. It refers to the caller's
        // vector, `first` or `second`, so it stays valid after this outer lambda has returned.
        return [&store, &nestedApplied, &seen](const SessionLifecycle& state) {
            seen.push_back(state);
            // The flag is shared by both observers, so just one of them applies the nested quit,
            // whichever is called first with workspaceIdle.
            if (state == SessionLifecycle::workspaceIdle() && !nestedApplied) {
                nestedApplied = true;
                store.apply(LifecycleEvent::quit(SessionQuitMode::immediately));
                EXPECT_EQ(store.state(), SessionLifecycle::quitting(SessionQuitMode::immediately));
            }
        };
    };
    store.addObserver(reentrant(first));
    store.addObserver(reentrant(second));

    // The outer call must return the state that its own event produced, although the nested quit
    // has already moved the store on to quitting.
    EXPECT_EQ(store.apply(LifecycleEvent::showWorkspace()), SessionLifecycle::workspaceIdle());

    EXPECT_EQ(store.state(), SessionLifecycle::quitting(SessionQuitMode::immediately));
    const auto count = [](const std::vector<SessionLifecycle>& seen, const SessionLifecycle& state) {
        return std::count(seen.begin(), seen.end(), state);
    };
    // Counts the states instead of comparing sequences, because an observer may hear of the nested
    // quit before the workspaceIdle of the outer round. What is required is that each state
    // reaches each observer once.
    for (const auto* seen : {&first, &second}) {
        ASSERT_EQ(seen->size(), 2u);
        EXPECT_EQ(count(*seen, SessionLifecycle::workspaceIdle()), 1);
        EXPECT_EQ(count(*seen, SessionLifecycle::quitting(SessionQuitMode::immediately)), 1);
    }
}

TEST(LifecycleStore, ObserversAddedOrRemovedDuringARoundTakeEffectFromTheNext) {
    LifecycleStore store;
    int removedCalls = 0;
    int addedCalls = 0;
    int changerCalls = 0;
    const QUuid removed = store.addObserver([&](const SessionLifecycle&) { ++removedCalls; });
    store.addObserver([&](const SessionLifecycle&) {
        // Changes the observers only in the first round; otherwise every round would add one more
        // and the counts below would not hold.
        if (++changerCalls == 1) {
            store.removeObserver(removed);
            store.addObserver([&](const SessionLifecycle&) { ++addedCalls; });
        }
    });

    store.apply(LifecycleEvent::showWorkspace());
    // The removed observer is still called once in the round that removes it, whichever of the two
    // runs first, and the added one waits for the next round.
    EXPECT_EQ(removedCalls, 1);
    EXPECT_EQ(addedCalls, 0);

    store.apply(LifecycleEvent::showWorkspace());
    EXPECT_EQ(removedCalls, 1);
    EXPECT_EQ(addedCalls, 1);
    EXPECT_EQ(changerCalls, 2);

    // An identifier that no observer has must leave the others registered, as the next round
    // shows.
    store.removeObserver(QUuid::createUuid());
    store.apply(LifecycleEvent::showWorkspace());
    EXPECT_EQ(addedCalls, 2);
    EXPECT_EQ(changerCalls, 3);
}

TEST(LifecycleStore, ARefusalWithoutAHandlerStillLogsAndThrows) {
    LifecycleStore store;
    store.setOnInvalidTransition([](const InvalidLifecycleTransition&) { FAIL() << "replaced handler called"; });
    int calls = 0;
    store.setOnInvalidTransition([&](const InvalidLifecycleTransition&) { ++calls; });
    captureStandardOutput();
    EXPECT_THROW(store.apply(LifecycleEvent::claim()), InvalidLifecycleTransition);
    // A null handler switches the callback off. The count stays at 1 from the claim, while the
    // refused cleanUp is still printed and thrown.
    store.setOnInvalidTransition(nullptr);
    EXPECT_THROW(store.apply(LifecycleEvent::cleanUp()), InvalidLifecycleTransition);
    EXPECT_EQ(capturedStandardOutput(),
              "[DavivEruZiv] illegal lifecycle transition: launching / claim\n"
              "[DavivEruZiv] illegal lifecycle transition: launching / cleanUp\n");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(store.state(), SessionLifecycle::launching());
}

}  // namespace
