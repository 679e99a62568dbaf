#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "DavivEruZiv/Coordination/QuitPolicyCoordinator.h"
#include "DavivEruZiv/tests/GuiTestApplication.h"

namespace {

using Phase = SessionLifecycle::Phase;
using Reply = QuitPolicyCoordinator::TerminateReply;
using Interaction = QuitPolicyCoordinator::Interaction;
using Calls = std::vector<std::string>;

const auto s2 = SessionCode::s2;

std::vector<LifecycleEvent> roadToState(const std::string& state) {
    const std::vector<LifecycleEvent> preparing = {LifecycleEvent::showWorkspace(), LifecycleEvent::claim(s2),
                                                   LifecycleEvent::prepared(s2)};
    auto then = [](std::vector<LifecycleEvent> road, std::vector<LifecycleEvent> more) {
        road.insert(road.end(), more.begin(), more.end());
        return road;
    };
    if (state == "identifying") return {LifecycleEvent::showIdentity()};
    if (state == "workspaceIdle") return {LifecycleEvent::showWorkspace()};
    if (state == "preparing") return preparing;
    if (state == "capturing") return then(preparing, {LifecycleEvent::capture(s2)});
    if (state == "finalizing") return then(preparing, {LifecycleEvent::capture(s2), LifecycleEvent::finalize(s2)});
    if (state == "quittingAfterUpload")
        return {LifecycleEvent::showWorkspace(), LifecycleEvent::quit(SessionQuitMode::afterUpload)};
    if (state == "quittingImmediately")
        return {LifecycleEvent::showWorkspace(), LifecycleEvent::quit(SessionQuitMode::immediately)};
    ADD_FAILURE() << "no road to " << state;
    return {};
}

// Every dependency writes its name into one list, so a test reads both which
// closures ran and in which order.
class QuitPolicyFixture {
public:
    QuitPolicyFixture() : coordinator(std::make_unique<QuitPolicyCoordinator>(lifecycle, dependencies())) {}

    QuitPolicyCoordinator::Dependencies dependencies() {
        auto record = [this](const char* name) {
            return [this, name] { calls.emplace_back(name); };
        };
        return {
            [this] {
                calls.emplace_back("waiting");
                WaitingUploads now = besides;
                now.uploading = pending;
                now.events = events;
                return now;
            },
            [this](const WaitingUploads& waiting, std::function<void(PendingUploadQuitChoice)> answer) {
                calls.push_back("ask(" + said(waiting) + ")");
                answers.push_back(std::move(answer));
            },
            record("stopCamera"),
            record("cancelUpload"),
            record("showUploadOnly"),
            record("finishPreparation"),
            record("notifyComplete"),
            record("terminate"),
            record("captureBusy"),
            record("notifyWaiting"),
            [this](const WaitingUploads& waiting) { calls.push_back("retell(" + said(waiting) + ")"); },
            record("withdraw"),
        };
    }

    void drive(const std::string& state) {
        for (const LifecycleEvent& event : roadToState(state)) lifecycle.apply(event);
    }

    // Leaves a question open (interaction asking) and forgets how it got there.
    void openQuestion() {
        const long long before = pending;
        pending = 1;
        EXPECT_EQ(coordinator->shouldTerminate(), Reply::cancel);
        EXPECT_EQ(coordinator->interaction(), Interaction::asking);
        pending = before;
        calls.clear();
    }

    // The sessions' count, then whatever else waits.
    static std::string said(const WaitingUploads& waiting) {
        std::string text = std::to_string(waiting.sessions());
        if (waiting.heldForReview > 0) text += ", " + std::to_string(waiting.heldForReview) + " held for review";
        if (waiting.awaitingSignIn > 0) text += ", " + std::to_string(waiting.awaitingSignIn) + " awaiting sign-in";
        if (waiting.folderUnreadable) text += ", folder unreadable";
        return text;
    }

    LifecycleStore lifecycle;
    // Sessions that upload, and client events.
    long long pending = 0;
    bool events = false;
    // Everything else that waits.
    WaitingUploads besides;
    Calls calls;
    std::vector<std::function<void(PendingUploadQuitChoice)>> answers;
    std::unique_ptr<QuitPolicyCoordinator> coordinator;
};

struct RequestCase {
    std::string name;
    std::string state;
    long long pending;
    bool events;
    bool asking;  // a question is already open
    Reply reply;
    Calls calls;
    Interaction interactionAfter;
    WaitingUploads besides = {};
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

const Calls counted = {"waiting"};

Calls plus(Calls calls, const Calls& more) {
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
}

const std::vector<RequestCase> requestCases = {
    // A recording is never cut short, and the pending count is not even
    // asked; the refusal waits for the recording's end.
    {"CapturingIsBusy", "capturing", 3, true, false, Reply::cancel, {}, Interaction::idle},
    {"FinalizingIsBusy", "finalizing", 0, false, false, Reply::cancel, {}, Interaction::idle},
    {"CapturingIsBusyWhileAsking", "capturing", 3, false, true, Reply::cancel, {}, Interaction::asking},
    // The second pass after "quit now": nothing is counted or asked.
    {"QuittingImmediatelyTerminates", "quittingImmediately", 3, true, false, Reply::now, {"stopCamera"},
     Interaction::idle},
    {"QuittingImmediatelyTerminatesWhileAsking", "quittingImmediately", 3, true, true, Reply::now, {"stopCamera"},
     Interaction::asking},
    {"SessionsPendingAsk", "workspaceIdle", 3, false, false, Reply::cancel, plus(counted, {"ask(3)"}),
     Interaction::asking},
    // An event is no session: the question counts the upload queue only.
    {"OnlyEventsPendingAskWithoutSessions", "workspaceIdle", 0, true, false, Reply::cancel, plus(counted, {"ask(0)"}),
     Interaction::asking},
    {"SessionsAndEventsAskForTheSessions", "workspaceIdle", 2, true, false, Reply::cancel, plus(counted, {"ask(2)"}),
     Interaction::asking},
    {"OpenQuestionIsTheOnlyOne", "workspaceIdle", 3, true, true, Reply::cancel, counted, Interaction::asking},
    {"NothingPendingTerminates", "workspaceIdle", 0, false, false, Reply::now,
     plus(counted, {"finishPreparation", "stopCamera"}), Interaction::idle},
    {"PreparationIsFinishedBeforeTerminating", "preparing", 0, false, false, Reply::now,
     plus(counted, {"finishPreparation", "stopCamera"}), Interaction::idle},
    {"IdentityPageTerminates", "identifying", 0, false, false, Reply::now,
     plus(counted, {"finishPreparation", "stopCamera"}), Interaction::idle},
    {"PreparingWithSessionsAsks", "preparing", 4, false, false, Reply::cancel, plus(counted, {"ask(4)"}),
     Interaction::asking},
    // Quitting after upload is no shortcut: a further request is decided anew.
    {"QuittingAfterUploadAsksAgain", "quittingAfterUpload", 2, false, false, Reply::cancel, plus(counted, {"ask(2)"}),
     Interaction::asking},
    // One rule for what waits, whatever can still upload: a sessions folder
    // that cannot be listed may hold a recording (it used to quit without a
    // word), and sessions that wait for a review or a sign-in are asked about
    // with what becomes of them.
    {"AnUnreadableSessionsFolderAsks", "workspaceIdle", 0, false, false, Reply::cancel,
     plus(counted, {"ask(0, folder unreadable)"}), Interaction::asking, {.folderUnreadable = true}},
    {"SessionsHeldForReviewAsk", "workspaceIdle", 1, false, false, Reply::cancel,
     plus(counted, {"ask(2, 1 held for review)"}), Interaction::asking, {.heldForReview = 1}},
    {"SessionsAwaitingSignInAsk", "workspaceIdle", 0, false, false, Reply::cancel,
     plus(counted, {"ask(2, 2 awaiting sign-in)"}), Interaction::asking, {.awaitingSignIn = 2}},
    {"QuittingAfterUploadDrainedTerminates", "quittingAfterUpload", 0, false, false, Reply::now,
     plus(counted, {"finishPreparation", "stopCamera"}), Interaction::idle},
};

class QuitPolicyRequest : public testing::TestWithParam<RequestCase> {};

}  // namespace

TEST_P(QuitPolicyRequest, AnswersAndCallsInOrder) {
    const RequestCase& c = GetParam();
    QuitPolicyFixture f;
    if (c.asking) f.openQuestion();
    f.drive(c.state);
    f.pending = c.pending;
    f.events = c.events;
    f.besides = c.besides;
    const SessionLifecycle before = f.lifecycle.state();

    EXPECT_EQ(f.coordinator->shouldTerminate(), c.reply);
    EXPECT_EQ(f.calls, c.calls);
    EXPECT_EQ(f.coordinator->interaction(), c.interactionAfter);
    EXPECT_TRUE(f.lifecycle.state() == before) << "a request alone never moves the lifecycle";
}

INSTANTIATE_TEST_SUITE_P(QuitPolicy, QuitPolicyRequest, testing::ValuesIn(requestCases),
                         [](const testing::TestParamInfo<RequestCase>& c) { return c.param.name; });

namespace {

struct AnswerCase {
    std::string name;
    std::string state;
    PendingUploadQuitChoice choice;
    Calls calls;
    std::optional<SessionQuitMode> quitMode;  // none: the lifecycle stays where it was
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

const std::vector<AnswerCase> answerCases = {
    {"AfterUploadKeepsRunning", "workspaceIdle", PendingUploadQuitChoice::afterUpload,
     {"finishPreparation", "stopCamera", "showUploadOnly"}, SessionQuitMode::afterUpload},
    {"AfterUploadFromPreparation", "preparing", PendingUploadQuitChoice::afterUpload,
     {"finishPreparation", "stopCamera", "showUploadOnly"}, SessionQuitMode::afterUpload},
    {"ImmediatelyCancelsTheUploadAndTerminates", "workspaceIdle", PendingUploadQuitChoice::immediately,
     {"finishPreparation", "cancelUpload", "stopCamera", "terminate"}, SessionQuitMode::immediately},
    {"ImmediatelyWhileQuittingAfterUpload", "quittingAfterUpload", PendingUploadQuitChoice::immediately,
     {"finishPreparation", "cancelUpload", "stopCamera", "terminate"}, SessionQuitMode::immediately},
    {"CancelLeavesEverything", "workspaceIdle", PendingUploadQuitChoice::cancel, {}, std::nullopt},
};

class QuitPolicyAnswer : public testing::TestWithParam<AnswerCase> {};

}  // namespace

TEST_P(QuitPolicyAnswer, CarriesOutTheChoice) {
    const AnswerCase& c = GetParam();
    QuitPolicyFixture f;
    f.drive(c.state);
    f.pending = 2;
    ASSERT_EQ(f.coordinator->shouldTerminate(), Reply::cancel);
    ASSERT_EQ(f.answers.size(), 1u);
    const SessionLifecycle before = f.lifecycle.state();
    f.calls.clear();

    f.answers.front()(c.choice);

    EXPECT_EQ(f.calls, c.calls);
    EXPECT_EQ(f.coordinator->interaction(), Interaction::idle);
    if (c.quitMode) {
        EXPECT_TRUE(f.lifecycle.state() == SessionLifecycle::quitting(*c.quitMode));
    } else {
        EXPECT_TRUE(f.lifecycle.state() == before);
    }
}

INSTANTIATE_TEST_SUITE_P(QuitPolicy, QuitPolicyAnswer, testing::ValuesIn(answerCases),
                         [](const testing::TestParamInfo<AnswerCase>& c) { return c.param.name; });

TEST(QuitPolicy, QuitNowEndsInTheSecondPass) {
    QuitPolicyFixture f;
    f.drive("workspaceIdle");
    f.pending = 3;
    // The application's terminate goes back through the policy, as the
    // application's one quit path does.
    std::optional<Reply> secondPass;
    f.coordinator = nullptr;
    auto dependencies = f.dependencies();
    dependencies.terminate = [&] {
        f.calls.emplace_back("terminate");
        secondPass = f.coordinator->shouldTerminate();
    };
    f.coordinator = std::make_unique<QuitPolicyCoordinator>(f.lifecycle, std::move(dependencies));

    ASSERT_EQ(f.coordinator->shouldTerminate(), Reply::cancel);
    f.answers.front()(PendingUploadQuitChoice::immediately);

    EXPECT_EQ(secondPass, Reply::now);
    EXPECT_EQ(f.calls, plus(counted, {"ask(3)", "finishPreparation", "cancelUpload", "stopCamera", "terminate",
                                      "stopCamera"}));
}

TEST(QuitPolicy, AfterUploadThenAnotherRequestAsksAgain) {
    QuitPolicyFixture f;
    f.drive("workspaceIdle");
    f.pending = 2;
    ASSERT_EQ(f.coordinator->shouldTerminate(), Reply::cancel);
    f.answers.front()(PendingUploadQuitChoice::afterUpload);
    f.calls.clear();

    EXPECT_EQ(f.coordinator->shouldTerminate(), Reply::cancel);
    EXPECT_EQ(f.calls, plus(counted, {"ask(2)"}));
    EXPECT_EQ(f.answers.size(), 2u);
}

TEST(QuitPolicy, ResetInteractionForgetsTheOpenQuestion) {
    QuitPolicyFixture f;
    f.drive("workspaceIdle");
    f.pending = 1;
    ASSERT_EQ(f.coordinator->shouldTerminate(), Reply::cancel);
    f.coordinator->resetInteraction();
    EXPECT_EQ(f.coordinator->interaction(), Interaction::idle);
    EXPECT_EQ(f.coordinator->shouldTerminate(), Reply::cancel);
    EXPECT_EQ(f.answers.size(), 2u) << "a new request asks again";
}

TEST(QuitPolicy, AnswerAfterTheCoordinatorIsGoneDoesNothing) {
    QuitPolicyFixture f;
    f.drive("workspaceIdle");
    f.pending = 1;
    ASSERT_EQ(f.coordinator->shouldTerminate(), Reply::cancel);
    f.coordinator = nullptr;
    f.calls.clear();

    f.answers.front()(PendingUploadQuitChoice::immediately);

    EXPECT_TRUE(f.calls.empty());
    EXPECT_TRUE(f.lifecycle.state() == SessionLifecycle::workspaceIdle());
}

namespace {

// The question while it is on screen, asked with 3 sessions waiting, and
// what waits when the uploads change: it says the count anew, and once
// nothing waits it goes and the quit goes ahead. It used to say "3 sessions"
// beside a sidebar that said everything was uploaded.
struct FollowCase {
    std::string name;
    bool asking;
    long long pending;
    bool events;
    Calls calls;
    Interaction interactionAfter;
    WaitingUploads besides = {};
};

void PrintTo(const FollowCase& c, std::ostream* out) { *out << c.name; }

const std::vector<FollowCase> followCases = {
    {"FewerSessionsAreSaid", true, 2, false, plus(counted, {"retell(2)"}), Interaction::asking},
    {"TheSameIsNotSaidAgain", true, 3, false, counted, Interaction::asking},
    // The count stays, but one session no longer uploads: what the question
    // promises for it changes.
    {"AnUploadHeldForReviewIsSaidThoughTheCountStays", true, 2, false,
     plus(counted, {"retell(3, 1 held for review)"}), Interaction::asking, {.heldForReview = 1}},
    // Nothing uploads any more, but the folder that cannot be read may hold
    // a recording: the question stays and says so.
    {"AnUnreadableFolderKeepsTheQuestion", true, 0, false, plus(counted, {"retell(0, folder unreadable)"}),
     Interaction::asking, {.folderUnreadable = true}},
    {"OnlyEventsLeftAreSaidAsRecords", true, 0, true, plus(counted, {"retell(0)"}), Interaction::asking},
    {"NothingLeftTakesTheQuestionAwayAndQuits", true, 0, false, plus(counted, {"withdraw", "terminate"}),
     Interaction::idle},
    {"WithoutAQuestionNothingIsAsked", false, 0, false, {}, Interaction::idle},
};

class QuitPolicyQuestionFollows : public testing::TestWithParam<FollowCase> {};

}  // namespace

TEST_P(QuitPolicyQuestionFollows, WhatWaits) {
    const FollowCase& c = GetParam();
    QuitPolicyFixture f;
    f.drive("workspaceIdle");
    if (c.asking) {
        f.pending = 3;
        ASSERT_EQ(f.coordinator->shouldTerminate(), Reply::cancel);
        f.calls.clear();
    }
    f.pending = c.pending;
    f.events = c.events;
    f.besides = c.besides;

    f.coordinator->waitingChanged();

    EXPECT_EQ(f.calls, c.calls);
    EXPECT_EQ(f.coordinator->interaction(), c.interactionAfter);
    EXPECT_TRUE(f.lifecycle.state() == SessionLifecycle::workspaceIdle());
}

INSTANTIATE_TEST_SUITE_P(QuitPolicy, QuitPolicyQuestionFollows, testing::ValuesIn(followCases),
                         [](const testing::TestParamInfo<FollowCase>& c) { return c.param.name; });

// Taken away because nothing waits: the request it makes ends the
// application as any quit with nothing waiting, the withdrawn question's
// cancel changes nothing, and a count that changed in between is said once.
TEST(QuitPolicy, AQuestionWhoseUploadsFinishedEndsTheApplication) {
    QuitPolicyFixture f;
    f.drive("workspaceIdle");
    std::optional<Reply> request;
    f.coordinator = nullptr;
    auto dependencies = f.dependencies();
    dependencies.terminate = [&] {
        f.calls.emplace_back("terminate");
        request = f.coordinator->shouldTerminate();
    };
    f.coordinator = std::make_unique<QuitPolicyCoordinator>(f.lifecycle, std::move(dependencies));
    f.pending = 2;
    ASSERT_EQ(f.coordinator->shouldTerminate(), Reply::cancel);
    f.pending = 1;
    f.coordinator->waitingChanged();
    f.coordinator->waitingChanged();
    f.pending = 0;
    f.coordinator->waitingChanged();
    f.answers.front()(PendingUploadQuitChoice::cancel);

    EXPECT_EQ(request, Reply::now);
    EXPECT_EQ(f.calls, plus(plus(plus(counted, {"ask(2)"}), plus(plus(counted, {"retell(1)"}), counted)),
                            plus(counted, {"withdraw", "terminate", "waiting",
                                           "finishPreparation", "stopCamera"})));
    EXPECT_EQ(f.coordinator->interaction(), Interaction::idle);
}

namespace {

// A quit refused while the target moves, and what the lifecycle did next: the
// quit is asked for again once, on a later turn, and only when the recording
// has ended and been saved; anything sooner would cover the moving target,
// and an alert to finish the recording then would speak of one that is over.
struct RefusalCase {
    std::string name;
    std::string state;
    std::vector<LifecycleEvent> then;
    Calls said;
    bool stillOwed;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

const std::vector<RefusalCase> refusalCases = {
    {"AskedForOnceAfterTheRecordingIsSaved", "capturing",
     {LifecycleEvent::finalize(s2), LifecycleEvent::showWorkspace()}, {"terminate"}, false},
    {"NotAskedForWhileTheRecordingIsSaved", "capturing", {LifecycleEvent::finalize(s2)}, {}, true},
    {"NotAskedForWhenTheApplicationQuitsAnyway", "capturing",
     {LifecycleEvent::quit(SessionQuitMode::immediately)}, {}, false},
};

class QuitPolicyRefusal : public testing::TestWithParam<RefusalCase> {};

}  // namespace

TEST_P(QuitPolicyRefusal, IsSaidOnlyAfterTheRecording) {
    const RefusalCase& c = GetParam();
    guiTestApplication();
    QuitPolicyFixture f;
    f.drive(c.state);

    EXPECT_EQ(f.coordinator->shouldTerminate(), Reply::cancel);
    EXPECT_EQ(f.coordinator->shouldTerminate(), Reply::cancel);
    QCoreApplication::processEvents();
    EXPECT_EQ(f.calls, Calls{}) << "nothing while the target moves";
    EXPECT_TRUE(f.coordinator->quitOwed());

    for (const LifecycleEvent& event : c.then) {
        f.lifecycle.apply(event);
        EXPECT_EQ(f.calls, Calls{}) << "never inside a change of the lifecycle";
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(f.calls, c.said) << "two refused requests, one quit asked for again";
    EXPECT_EQ(f.coordinator->quitOwed(), c.stillOwed);
}

INSTANTIATE_TEST_SUITE_P(QuitPolicy, QuitPolicyRefusal, testing::ValuesIn(refusalCases),
                         [](const testing::TestParamInfo<RefusalCase>& c) { return c.param.name; });

// A quit while a recording is only being saved: no target moves, and the
// alert to wait for the saving fits, once, on a later turn; a saving that
// ended before that turn leaves the quit to go the way of any other.
TEST(QuitPolicy, AQuitOwedSinceTheTargetMovedTakesNoAlertWhileSaving) {
    guiTestApplication();
    QuitPolicyFixture f;
    f.drive("capturing");
    ASSERT_EQ(f.coordinator->shouldTerminate(), Reply::cancel);
    f.lifecycle.apply(LifecycleEvent::finalize(s2));
    EXPECT_EQ(f.coordinator->shouldTerminate(), Reply::cancel);
    QCoreApplication::processEvents();
    EXPECT_EQ(f.calls, Calls{}) << "the quit is already owed: no alert to wait beside it";
    f.lifecycle.apply(LifecycleEvent::showWorkspace());
    QCoreApplication::processEvents();
    EXPECT_EQ(f.calls, Calls{"terminate"});
}

struct SavingCase {
    std::string name;
    std::vector<LifecycleEvent> beforeTheTurn;
    Calls said;
};

void PrintTo(const SavingCase& c, std::ostream* out) { *out << c.name; }

const std::vector<SavingCase> savingCases = {
    {"StillSavingSaysToWait", {}, {"captureBusy"}},
    {"SavedBeforeTheTurnAsksForTheQuit", {LifecycleEvent::showWorkspace()}, {"terminate"}},
    {"QuittingAnywaySaysNothing", {LifecycleEvent::quit(SessionQuitMode::immediately)}, {}},
};

class QuitPolicyWhileSaving : public testing::TestWithParam<SavingCase> {};

TEST_P(QuitPolicyWhileSaving, AnswersOnceOnALaterTurn) {
    const SavingCase& c = GetParam();
    guiTestApplication();
    QuitPolicyFixture f;
    f.drive("finalizing");

    EXPECT_EQ(f.coordinator->shouldTerminate(), Reply::cancel);
    EXPECT_EQ(f.coordinator->shouldTerminate(), Reply::cancel);
    EXPECT_EQ(f.calls, Calls{}) << "never inside the terminate request";
    EXPECT_FALSE(f.coordinator->quitOwed());
    for (const LifecycleEvent& event : c.beforeTheTurn) f.lifecycle.apply(event);
    QCoreApplication::processEvents();
    EXPECT_EQ(f.calls, c.said) << "two refused requests, one answer";
}

INSTANTIATE_TEST_SUITE_P(QuitPolicy, QuitPolicyWhileSaving, testing::ValuesIn(savingCases),
                         [](const testing::TestParamInfo<SavingCase>& c) { return c.param.name; });

// A signal while a quit is owed: the quit that follows the recording is the
// only answer, never a question beside it.
TEST(QuitPolicy, AQuitDroppedForAForcedQuitIsNeverAskedForAgain) {
    guiTestApplication();
    QuitPolicyFixture f;
    f.drive("capturing");
    ASSERT_EQ(f.coordinator->shouldTerminate(), Reply::cancel);
    f.coordinator->dropOwedQuit();
    EXPECT_FALSE(f.coordinator->quitOwed());
    f.lifecycle.apply(LifecycleEvent::finalize(s2));
    f.lifecycle.apply(LifecycleEvent::showWorkspace());
    QCoreApplication::processEvents();
    EXPECT_EQ(f.calls, Calls{});
}

TEST(QuitPolicy, AQuitOwedByACoordinatorThatIsGoneIsNeverAskedForAgain) {
    guiTestApplication();
    QuitPolicyFixture f;
    f.drive("capturing");
    ASSERT_EQ(f.coordinator->shouldTerminate(), Reply::cancel);
    f.coordinator = nullptr;

    f.lifecycle.apply(LifecycleEvent::finalize(s2));
    f.lifecycle.apply(LifecycleEvent::showWorkspace());
    QCoreApplication::processEvents();

    EXPECT_TRUE(f.calls.empty());
}

TEST(QuitPolicy, TheNextRecordingOwesItsOwnQuit) {
    guiTestApplication();
    QuitPolicyFixture f;
    f.drive("capturing");
    ASSERT_EQ(f.coordinator->shouldTerminate(), Reply::cancel);
    f.lifecycle.apply(LifecycleEvent::finalize(s2));
    f.lifecycle.apply(LifecycleEvent::showWorkspace());
    QCoreApplication::processEvents();
    ASSERT_EQ(f.calls, Calls{"terminate"});
    f.calls.clear();
    for (const LifecycleEvent& event :
         {LifecycleEvent::claim(s2), LifecycleEvent::prepared(s2), LifecycleEvent::capture(s2)}) {
        f.lifecycle.apply(event);
    }

    ASSERT_EQ(f.coordinator->shouldTerminate(), Reply::cancel);
    f.lifecycle.apply(LifecycleEvent::finalize(s2));
    f.lifecycle.apply(LifecycleEvent::showWorkspace());
    QCoreApplication::processEvents();
    EXPECT_EQ(f.calls, Calls{"terminate"});
}
