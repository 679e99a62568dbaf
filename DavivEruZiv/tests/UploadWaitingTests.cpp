// One rule for what waits for upload: the quit question, the upload card's
// count and the quit after upload all read UploadWaiting::of. The question
// used to count 0 while the sessions folder could not be listed (so Ctrl+Q
// quit without a word), to count a recording of another collection on every
// quit, and to promise "resume the next time" for an upload held for review.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DavivEruZiv/Copy/CopyCompletion.h"
#include "DavivEruZiv/Services/UploadWaiting.h"
#include "DavivEruZiv/Workspace/CampaignPresentationBuilder.h"
#include "DavivEruZiv/tests/LanguageScope.h"
#include "DivorMacCore/tests/CampaignFixtures.h"

namespace {

using Why = UploadProblem::LocalData::Why;

// The folder's last part and the collection id are the same string, so the ids in a case's
// failures and signInNeeded refer to the same session as its pending entry.
QueuedCollection queuedFor(const std::string& id) {
    return {"/data/sessions/" + id, id, QueuedCollectionSource::captured, 0, 0};
}

// One row of the sorting rule: the inputs from which ruleSnapshotOf builds a snapshot, then the
// result expected for them. An id in failures or signInNeeded concerns a queued session only if
// pending lists it too.
struct WaitRuleCase {
    std::string name;
    std::vector<std::string> pending;
    std::vector<std::pair<std::string, UploadProblem>> failures;
    // Kept apart from failures because the snapshot holds the two separately; the rows that await
    // a sign-in name their id in both.
    std::vector<std::string> signInNeeded;
    bool unreadable;
    // Not part of the snapshot: the test hands it to UploadWaiting::of as the second argument.
    bool events;
    WaitingUploads expected;
    // Written out for each row rather than worked out from expected, so that any() is checked
    // against a literal.
    bool anything;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WaitRuleCase; a failure then prints the row's name.
void PrintTo(const WaitRuleCase& c, std::ostream* out) { *out << c.name; }

// Turns a row into the snapshot that both the rule and the upload card are asked about. The row's
// events, expected and anything do not enter it.
UploadActivitySnapshot ruleSnapshotOf(const WaitRuleCase& c) {
    UploadActivitySnapshot snapshot;
    UploadQueueSnapshot queue;
    for (const std::string& id : c.pending) queue.pending.push_back(queuedFor(id));
    // Independent of pending: a row may have queued sessions and a listing that failed, as
    // EverythingAtOnce does.
    if (c.unreadable) queue.sessionsUnreadable = "cannot list /data/sessions: Permission denied";
    // The queue is copied here, so it must be filled before this line. It is set even when nothing
    // is pending, which makes NothingWaits a test of an empty queue.
    snapshot.queue = queue;
    for (const auto& [id, problem] : c.failures) snapshot.failures.insert_or_assign(id, problem);
    snapshot.authorizationBlocked.insert(c.signInNeeded.begin(), c.signInNeeded.end());
    return snapshot;
}

// Must stay above waitRuleCases, which copies it while being built: globals of one source file are
// initialized in the order they are defined.
const UploadProblem ofAnotherCollection =
    UploadProblem::localData(Why::foreignRecording, "manifest session_id is col_x but the collection is col_a");

// EverythingAtOnce shows the sorting: of four queued sessions col_a has no failure and counts as
// uploading, col_b (409) as held, col_c as awaiting a sign-in, and col_d, of another collection,
// nowhere, which gives 1 + 1 + 1. The upload card's test takes that row by its index 7, so a row
// added before it moves it.
const std::vector<WaitRuleCase> waitRuleCases = {
    {"OrdinaryUploadsWait", {"col_a", "col_b"}, {}, {}, false, false, {.uploading = 2}, true},
    // A dropped connection and a busy server are tried again by themselves.
    {"RetriedStopsStillUpload",
     {"col_a", "col_b"},
     {{"col_a", UploadProblem::network()}, {"col_b", UploadProblem::rejected(503)}},
     {},
     false,
     false,
     {.uploading = 2},
     true},
    {"AListingThatFailsMayHoldARecording", {}, {}, {}, true, false, {.folderUnreadable = true}, true},
    // It stays queued and on disk, but never goes up under this collection.
    {"AFolderOfAnotherCollectionIsNotCounted", {"col_a"}, {{"col_a", ofAnotherCollection}}, {}, false, false, {},
     false},
    {"AnUploadPausedForReviewIsCountedAsHeld",
     {"col_a", "col_b", "col_c"},
     {{"col_a", UploadProblem::rejected(400)},
      {"col_b", UploadProblem::localData(Why::busy, "/data/sessions/col_b")},
      {"col_c", UploadProblem::sessionFile("video.mp4", UploadProblem::SessionFile::Why::changed)}},
     {},
     false,
     false,
     {.heldForReview = 3},
     true},
    {"ARefusedCredentialAwaitsASignIn",
     {"col_a"},
     {{"col_a", UploadProblem::authorization()}},
     {"col_a"},
     false,
     false,
     {.awaitingSignIn = 1},
     true},
    {"EventsAloneWait", {}, {}, {}, false, true, {.events = true}, true},
    {"EverythingAtOnce",
     {"col_a", "col_b", "col_c", "col_d"},
     {{"col_b", UploadProblem::rejected(409)},
      {"col_c", UploadProblem::authorization()},
      {"col_d", ofAnotherCollection}},
     {"col_c"},
     true,
     true,
     {.uploading = 1, .heldForReview = 1, .awaitingSignIn = 1, .folderUnreadable = true, .events = true},
     true},
    {"NothingWaits", {}, {}, {}, false, false, {}, false},
};

class UploadWaitingRule : public testing::TestWithParam<WaitRuleCase> {};

}  // namespace

// Compares field by field, so that a failure shows which count went wrong.
TEST_P(UploadWaitingRule, SortsWhatWaitsByWhatBecomesOfIt) {
    const WaitRuleCase& c = GetParam();
    const WaitingUploads waiting = UploadWaiting::of(ruleSnapshotOf(c), c.events);
    EXPECT_EQ(waiting.uploading, c.expected.uploading);
    EXPECT_EQ(waiting.heldForReview, c.expected.heldForReview);
    EXPECT_EQ(waiting.awaitingSignIn, c.expected.awaitingSignIn);
    EXPECT_EQ(waiting.folderUnreadable, c.expected.folderUnreadable);
    EXPECT_EQ(waiting.events, c.expected.events);
    EXPECT_EQ(waiting.any(), c.anything) << "whether a quit asks at all";
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(UploadWaiting, UploadWaitingRule, testing::ValuesIn(waitRuleCases),
                         [](const testing::TestParamInfo<WaitRuleCase>& c) { return c.param.name; });

TEST(UploadWaiting, WithoutACampaignOnlyEventsWait) {
    EXPECT_EQ(UploadWaiting::of(UploadActivitySnapshot{}, false), WaitingUploads{});
    EXPECT_EQ(UploadWaiting::of(UploadActivitySnapshot{}, true), WaitingUploads{.events = true});
}

// The upload card counts what the question counts.
TEST(UploadWaiting, TheUploadCardCountsWhatTheQuestionCounts) {
    // The name is asserted next, so a reordered table stops the test instead of quietly checking
    // another row.
    const WaitRuleCase& mixed = waitRuleCases[7];
    ASSERT_EQ(mixed.name, "EverythingAtOnce");
    const UploadActivitySnapshot snapshot = ruleSnapshotOf(mixed);
    const auto progress =
        CampaignPresentationBuilder::progress(CampaignFixtures::campaign(), snapshot, std::nullopt,
                                              CampaignFixtures::day(1), false);
    // Has to end the test on failure, since progress is dereferenced below.
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->pendingCount, UploadWaiting::of(snapshot, false).sessions());
    // The comparison above would also pass if both sides counted wrongly alike, say 4 with col_d;
    // the literal rules that out.
    EXPECT_EQ(progress->pendingCount, 3) << "the folder of another collection is not one of them";
}

namespace {

// The counts are given by hand, not through UploadWaiting::of, so a failure here concerns the
// wording alone.
struct QuestionCase {
    std::string name;
    AppLanguage language;
    WaitingUploads waiting;
    std::string title;
    std::string body;
};

void PrintTo(const QuestionCase& c, std::ostream* out) { *out << c.name; }

// Serves as a whole body and as the start of a longer one, so it ends without a space and what
// follows brings its own.
const std::string uploadingTwo =
    "2 sessions have not finished uploading. You can wait and quit automatically after upload, or quit now. The "
    "remaining data will stay on this computer and resume the next time you open the App.";
// Closes the English bodies whose uploading count is 0; with two uploading beside two held it is
// absent, as waiting then still sends something.
const std::string nothingNow = "Nothing can be sent now, so \"Quit after upload\" also quits at once.";

// The held rows use 1 and 2 to cover both English forms, "1 session is" and "2 sessions are". The
// title says "may" only for the unreadable folder, where nothing is known to wait. Adjacent
// literals join without a break, so each space between sentences must be written.
const std::vector<QuestionCase> questionCases = {
    {"OrdinaryEnglish", AppLanguage::english, {.uploading = 2}, "Some data has not finished uploading", uploadingTwo},
    {"OrdinaryChinese", AppLanguage::chinese, {.uploading = 2}, "还有数据未上传",
     "还有 2 组数据尚未上传完成。可以等待上传完成后自动退出，也可以立即退出；未上传的数据会保存在本机，下次打开 App "
     "后自动继续。"},
    {"HeldForReviewEnglish", AppLanguage::english, {.heldForReview = 1}, "Some data has not finished uploading",
     "1 session is paused for review and will not upload before you quit. It stays on this computer; do not record "
     "it again, and contact the study coordinator. " +
         nothingNow},
    {"HeldForReviewChinese", AppLanguage::chinese, {.heldForReview = 1}, "还有数据未上传",
     "有 1 组数据已暂停上传，等待负责人核查，退出前不会上传。数据会保存在本机，无需重采，请联系采集负责人。"
     "目前没有可以发送的数据，选择“上传完成后退出”也会立即退出。"},
    {"UploadingBesideHeldEnglish", AppLanguage::english, {.uploading = 2, .heldForReview = 2},
     "Some data has not finished uploading",
     uploadingTwo +
         " 2 sessions are paused for review and will not upload before you quit. They stay on this computer; do not "
         "record them again, and contact the study coordinator."},
    {"AwaitingSignInChinese", AppLanguage::chinese, {.uploading = 1, .awaitingSignIn = 1}, "还有数据未上传",
     "还有 1 组数据尚未上传完成。可以等待上传完成后自动退出，也可以立即退出；未上传的数据会保存在本机，下次打开 App "
     "后自动继续。另有 1 组数据需要重新登录后才能上传，数据会保存在本机。"},
    {"UnreadableFolderEnglish", AppLanguage::english, {.folderUnreadable = true},
     "Some data may not have finished uploading",
     "The recordings folder on this computer cannot be read right now, so it may hold recordings that have not been "
     "uploaded. They stay on this computer and upload once the folder can be read again. " +
         nothingNow},
    {"UnreadableFolderChinese", AppLanguage::chinese, {.folderUnreadable = true}, "可能还有数据未上传",
     "本机的录制文件夹暂时无法读取，其中可能还有未上传的录制。数据会保存在本机，文件夹恢复可读后会继续上传。"
     "目前没有可以发送的数据，选择“上传完成后退出”也会立即退出。"},
};

class QuitQuestionWording : public testing::TestWithParam<QuestionCase> {};

}  // namespace

TEST_P(QuitQuestionWording, PromisesOnlyWhatWillHappen) {
    const QuestionCase& c = GetParam();
    // Set before the calls below, which are given only the counts and no language. It needs a
    // name: an unnamed temporary would be destroyed at the end of its own statement.
    const LanguageScope language(c.language);
    EXPECT_EQ(Copy::Completion::quitPendingTitle(c.waiting), c.title);
    // The whole text is compared, so a change of wording must be made in the table too.
    EXPECT_EQ(Copy::Completion::quitPendingBody(c.waiting), c.body);
}

INSTANTIATE_TEST_SUITE_P(UploadWaiting, QuitQuestionWording, testing::ValuesIn(questionCases),
                         [](const testing::TestParamInfo<QuestionCase>& c) { return c.param.name; });
