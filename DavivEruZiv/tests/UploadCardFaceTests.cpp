/*
 * Checks how a campaign's upload progress becomes a card: its case, bar, title, detail and button.
 * Small helpers build a presentation from counts and flags, a table pairs each presentation with
 * the expected card, and one parameterized test builds the card in Chinese and in English and
 * compares the two. Several rows set more than one condition at once, so the table also fixes the
 * precedence: a running upload wins over a needed sign-in, that over an interruption, that over an
 * unreadable folder, and that over the counts.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "DavivEruZiv/Workspace/UploadCardFace.h"
#include "LanguageScope.h"

namespace {

// The words expected on the card in one language. They are compared character by character,
// including the line break that separates two parts of a detail.
struct Texts {
    std::string title;
    std::string detail;
    // Empty when the card must offer no button, which differs from a button with an empty label.
    std::optional<std::string> button;
};

// One row of the table. The case and the bar are expected once for both languages, because the
// language may change the words and nothing else.
struct FaceCase {
    std::string name;
    CampaignProgressPresentation presentation;
    UploadCardFace::Case which;
    // Empty means an indeterminate bar, expected while an upload runs whose part count is still 0.
    // An interrupted upload with the same unknown count expects 0.0 instead, so the two must not
    // be swapped.
    std::optional<double> bar;
    Texts chinese;
    Texts english;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FaceCase. Without it a failing row would be shown as raw bytes instead of its name.
void PrintTo(const FaceCase& c, std::ostream* out) { *out << c.name; }

// Builds the presentation from positional arguments, so the two flags are easy to swap: the first
// asks for a sign-in, the second marks an interruption. The defaults describe a campaign at rest,
// with no active upload, no flag set and no problem.
CampaignProgressPresentation state(int local, int pending, std::optional<CampaignUploadPresentation> active = {},
                                   bool signIn = false, bool interrupted = false,
                                   std::optional<UploadProblem> problem = {}) {
    CampaignProgressPresentation p;
    p.localCount = local;
    p.pendingCount = pending;
    p.activeUpload = active;
    p.uploadRequiresSignIn = signIn;
    p.uploadInterrupted = interrupted;
    p.uploadProblem = problem;
    return p;
}

// The order is session number, confirmed parts, total parts. With upload(2, 3, 12) the card speaks
// of session 2, shows 3 parts uploaded and 9 remaining, and fills a quarter of the bar.
CampaignUploadPresentation upload(int number, int confirmed, int total, bool awaiting = false) {
    return {number, confirmed, total, awaiting};
}

// Interrupted by `problem` with the upload of `stopped` waiting to go on.
CampaignProgressPresentation waiting(int pending, CampaignUploadPresentation stopped, UploadProblem problem,
                                     bool signIn = false) {
    // The active upload stays empty and the interrupted flag is set; the stopped upload goes into
    // its own field. Put into the active field it would be shown as running, since a running
    // upload outranks an interruption.
    CampaignProgressPresentation p = state(3, pending, {}, signIn, true, problem);
    p.waitingUpload = stopped;
    return p;
}

// The recordings' folder could not be listed.
CampaignProgressPresentation unreadable(CampaignProgressPresentation p) {
    // Sets the message on top of whatever the given presentation already holds, so the same counts
    // can be tested with a readable and an unreadable folder.
    p.sessionsUnreadable = "cannot list /home/p/.local/share/DavivEruZiv/sessions: Permission denied";
    return p;
}

// The detail is the listing error as it came, a line break, and then the advice. Only the title
// and the advice are translated, so the first line has to match the message set by unreadable() in
// both languages.
const Texts unreadableZh{"无法读取本机采集文件夹",
                         "cannot list /home/p/.local/share/DavivEruZiv/sessions: Permission denied\n"
                         "本机数据未被删除，请检查该文件夹的权限。",
                         std::nullopt};
const Texts unreadableEn{"Cannot read the collection folder",
                         "cannot list /home/p/.local/share/DavivEruZiv/sessions: Permission denied\n"
                         "No data was deleted. Check the folder's permissions.",
                         std::nullopt};

// Shared by the rows in which a sign-in outranks something else. They have no button, and neither
// the network problem nor the parts of a waiting upload may show through.
const Texts signInZh{"需要重新登录", "数据已保存在本机。请退出当前邮箱并重新登录后上传。", std::nullopt};
const Texts signInEn{"Sign in again", "Data is saved on this computer. Sign out, then sign in again.", std::nullopt};

// Sessions named as waiting leave out the one being shown: three pending with one uploading gives
// two, and one pending gives no mention at all. Confirmed parts above the total are capped, so 7
// of 5 expects a full bar and 0 remaining, not -2. The English texts also cover the singular, as
// in "1 part uploaded" and "1 session waiting".
const std::vector<FaceCase> faceCases = {
    {"VerifyingCountsTheOthersWaiting", state(4, 3, upload(3, 6, 6, true)), UploadCardFace::Case::verifying, 1.0,
     {"正在核验第 3 组", "分片已传完，等待服务器确认；本地数据仍保留。 另有 2 组等待。", std::nullopt},
     {"Verifying session 3", "Parts uploaded. Awaiting server confirmation; local data is kept. 2 more queued.",
      std::nullopt}},
    {"UploadingAloneNamesNoWaiting", state(4, 1, upload(2, 3, 12)), UploadCardFace::Case::uploading, 0.25,
     {"正在后台上传第 2 组", "已上传分片 3 · 未上传分片 9", std::nullopt},
     {"Uploading session 2", "3 parts uploaded · 9 parts remaining", std::nullopt}},
    {"UploadingWithThreePendingWaitsForTwo", state(4, 3, upload(2, 3, 12)), UploadCardFace::Case::uploading, 0.25,
     {"正在后台上传第 2 组", "已上传分片 3 · 未上传分片 9 · 2 组等待上传", std::nullopt},
     {"Uploading session 2", "3 parts uploaded · 9 parts remaining · 2 sessions waiting", std::nullopt}},
    {"MorePartsConfirmedThanPlannedLeavesNoneRemaining", state(1, 0, upload(1, 7, 5)), UploadCardFace::Case::uploading,
     1.0, {"正在后台上传第 1 组", "已上传分片 7 · 未上传分片 0", std::nullopt},
     {"Uploading session 1", "7 parts uploaded · 0 parts remaining", std::nullopt}},
    {"UnknownPartCountIsIndeterminate", state(1, 1, upload(1, 0, 0)), UploadCardFace::Case::uploading, std::nullopt,
     {"正在后台上传第 1 组", "已上传分片 0 · 未上传分片 0", std::nullopt},
     {"Uploading session 1", "0 parts uploaded · 0 parts remaining", std::nullopt}},
    {"AnActiveUploadOutranksSignIn", state(2, 2, upload(1, 1, 2), true, true, UploadProblem::authorization()),
     UploadCardFace::Case::uploading, 0.5, {"正在后台上传第 1 组", "已上传分片 1 · 未上传分片 1 · 1 组等待上传", std::nullopt},
     {"Uploading session 1", "1 part uploaded · 1 part remaining · 1 session waiting", std::nullopt}},
    {"SignInOutranksInterruption", state(2, 2, {}, true, true, UploadProblem::network()),
     UploadCardFace::Case::signInRequired, 0.0, signInZh, signInEn},
    {"InterruptedWithoutProblemAdvisesTheNetwork", state(2, 2, {}, false, true), UploadCardFace::Case::interrupted,
     0.0, {"上传暂时中断", "数据仍保存在本机，请检查网络后重试。", "重试上传"},
     {"Upload paused", "The data remains on this computer. Check the network and try again.", "Retry upload"}},
    {"InterruptedShowsTheProblemsOwnTexts", state(2, 2, {}, false, true, UploadProblem::rejected(503)),
     UploadCardFace::Case::interrupted, 0.0, {"服务器暂不可用（503）", "数据保留在本机，稍后自动重试。", "重试上传"},
     {"Server unavailable (503)", "Data is safe locally. Retrying shortly.", "Retry upload"}},
    {"ADroppedConnectionKeepsTheConfirmedParts", waiting(1, upload(1, 9, 39), UploadProblem::network()),
     UploadCardFace::Case::interrupted, 9.0 / 39,
     {"上传连接中断", "已上传分片 9 · 未上传分片 30\n数据保留在本机，恢复连接后自动重试。", "重试上传"},
     {"Connection interrupted", "9 parts uploaded · 30 parts remaining\nData is safe locally. Retrying when the connection returns.",
      "Retry upload"}},
    {"AServerBusyStopCountsTheOthersWaiting", waiting(3, upload(2, 2, 40), UploadProblem::rejected(503)),
     UploadCardFace::Case::interrupted, 0.05,
     {"服务器暂不可用（503）", "已上传分片 2 · 未上传分片 38 · 2 组等待上传\n数据保留在本机，稍后自动重试。", "重试上传"},
     {"Server unavailable (503)", "2 parts uploaded · 38 parts remaining · 2 sessions waiting\nData is safe locally. Retrying shortly.",
      "Retry upload"}},
    {"AStopBeforeThePlanShowsNoParts", waiting(1, upload(1, 0, 0), UploadProblem::network()),
     UploadCardFace::Case::interrupted, 0.0,
     {"上传连接中断", "数据保留在本机，恢复连接后自动重试。", "重试上传"},
     {"Connection interrupted", "Data is safe locally. Retrying when the connection returns.", "Retry upload"}},
    {"SignInOutranksAWaitingUpload", waiting(1, upload(1, 9, 39), UploadProblem::network(), true),
     UploadCardFace::Case::signInRequired, 0.0, signInZh, signInEn},
    {"OneQueued", state(3, 1), UploadCardFace::Case::queued, 0.0,
     {"1 组等待上传", "数据已保存在本机，可以立即上传。", "立即上传"},
     {"Queued: 1 session", "The data is saved on this computer and is ready to upload.", "Upload"}},
    {"TwoQueued", state(3, 2), UploadCardFace::Case::queued, 0.0,
     {"2 组等待上传", "数据已保存在本机，可以立即上传。", "立即上传"},
     {"Queued: 2 sessions", "The data is saved on this computer and is ready to upload.", "Upload"}},
    {"AllUploadedFillsTheBar", state(3, 0), UploadCardFace::Case::allUploaded, 1.0,
     {"全部已采集数据均已上传。", "当前没有未上传的数据。", std::nullopt},
     {"All data uploaded.", "There is currently no data waiting to upload.", std::nullopt}},
    // A folder that cannot be listed is never taken for one with nothing left.
    {"AnUnreadableFolderIsNotAllUploaded", unreadable(state(3, 0)), UploadCardFace::Case::unreadable, 0.0,
     unreadableZh, unreadableEn},
    {"AnUnreadableFolderIsNotNothingLocal", unreadable(state(0, 0)), UploadCardFace::Case::unreadable, 0.0,
     unreadableZh, unreadableEn},
    {"AnUnreadableFolderOutranksTheQueuedCount", unreadable(state(3, 1)), UploadCardFace::Case::unreadable, 0.0,
     unreadableZh, unreadableEn},
    {"AnInterruptionOutranksAnUnreadableFolder", unreadable(state(2, 2, {}, false, true, UploadProblem::rejected(503))),
     UploadCardFace::Case::interrupted, 0.0, {"服务器暂不可用（503）", "数据保留在本机，稍后自动重试。", "重试上传"},
     {"Server unavailable (503)", "Data is safe locally. Retrying shortly.", "Retry upload"}},
    {"NothingLocal", state(0, 0), UploadCardFace::Case::idle, 0.0,
     {"暂无待上传数据", "每组采集完成后自动上传。", std::nullopt},
     {"No data waiting", "Each session uploads automatically after collection.", std::nullopt}},
};

class UploadCardFaces : public testing::TestWithParam<FaceCase> {};

TEST_P(UploadCardFaces, Case) {
    const FaceCase& c = GetParam();
    for (const auto& [language, texts] : {std::pair{AppLanguage::chinese, c.chinese}, std::pair{AppLanguage::english, c.english}}) {
        // The card is built from the presentation alone, so the language must be set before the
        // call below. The scope lives for one pass of the loop, and the next pass makes its own.
        LanguageScope scope(language);
        const UploadCardFace face = UploadCardFace::of(c.presentation);
        EXPECT_EQ(face.which, c.which);
        // Compared exactly, without a tolerance. This works because the expected values are plain
        // quotients too: 9.0 / 39 is written as a division, and 0.05 is the double nearest to 2 /
        // 40.
        EXPECT_EQ(face.bar, c.bar);
        EXPECT_EQ(face.title, texts.title);
        EXPECT_EQ(face.detail, texts.detail);
        EXPECT_EQ(face.button, texts.button);
    }
}

// The row's name becomes part of the test's name, so it must be unique in the table and consist of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Workspace, UploadCardFaces, testing::ValuesIn(faceCases),
                         [](const testing::TestParamInfo<FaceCase>& c) { return c.param.name; });

}  // namespace
