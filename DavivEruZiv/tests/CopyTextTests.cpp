/*
 * Pins the exact Chinese and English wording that the Copy functions return for collection modes,
 * upload counts, consent lines, policy text and failure advice. Most tests hand a table to
 * expectBothLanguages, whose rows hold a case name, a lambda that builds the text, the Chinese
 * result and then the English one. The lambdas take no language, so the choice reaches the Copy
 * functions through shared state, which LanguageScope sets where a test handles the language
 * itself. A reworded sentence needs the matching row changed with it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Copy/CopyCollection.h"
#include "DavivEruZiv/Copy/CopyCompletion.h"
#include "DavivEruZiv/Copy/CopyConsent.h"
#include "LanguageScope.h"

// A name is translated only when the whole value matches. "grid" becomes 网格 in Chinese, while
// "Grid" and "full " with its trailing space come back unchanged, so an unknown value stays
// visible instead of turning blank. English shows the raw value for known names too.
TEST(CopyCollection, NamesMatchWholeValuesOnly) {
    using namespace Copy::Collection;
    expectBothLanguages({
        {"grid mode", [] { return modeName("grid"); }, "网格", "grid"},
        {"countdown is a mode name too", [] { return modeName("countdown"); }, "倒计时", "countdown"},
        {"capitalised mode is unknown", [] { return modeName("Grid"); }, "Grid", "Grid"},
        {"mode with trailing space is unknown", [] { return modeName("full "); }, "full ", "full "},
        {"head bucket", [] { return headBucketName("bottom"); }, "下方", "bottom"},
        {"unknown head bucket", [] { return headBucketName("centre"); }, "centre", "centre"},
        {"extent", [] { return extentName("wide"); }, "宽范围", "wide"},
        {"pace", [] { return paceName("normal"); }, "正常速度", "normal"},
        {"unknown pace", [] { return paceName("fast!"); }, "fast!", "fast!"},
    });
}

// Unlike modeName, phaseName replaces known words inside a longer value: grid_countdown becomes
// 网格_倒计时 with the underscore kept. Case still counts, so in Pursuit_pursuit only the second word
// changes.
TEST(CopyCollection, PhaseNamesReplaceEveryWordWhereItStands) {
    using namespace Copy::Collection;
    expectBothLanguages({
        {"countdown", [] { return phaseName("countdown"); }, "倒计时", "countdown"},
        {"two words and the rest kept", [] { return phaseName("grid_countdown"); }, "网格_倒计时", "grid_countdown"},
        {"every occurrence", [] { return phaseName("random+random"); }, "随机点+随机点", "random+random"},
        {"case-sensitive", [] { return phaseName("Pursuit_pursuit"); }, "Pursuit_平滑追踪", "Pursuit_pursuit"},
        {"no known word", [] { return phaseName("fixation"); }, "fixation", "fixation"},
    });
}

// roundLine builds on the phase wording, so compound phases are translated word by word, and its
// English form is in capitals. The numbers are printed as passed, without clamping: round -1 of 0
// reads -1/0.
TEST(CopyCollection, Lines) {
    using namespace Copy::Collection;
    expectBothLanguages({
        {"mode line names the mode only in Chinese", [] { return modeLine("pursuit"); }, "模式：平滑追踪",
         "Mode: pursuit"},
        {"mode line of an unknown mode", [] { return modeLine("Full"); }, "模式：Full", "Mode: Full"},
        {"round line", [] { return roundLine("pursuit", 2, 3); }, "平滑追踪 — 第 2/3 轮", "PURSUIT — Round 2/3"},
        {"round line of a compound phase", [] { return roundLine("grid_countdown", 1, 12); }, "网格_倒计时 — 第 1/12 轮",
         "GRID_COUNTDOWN — Round 1/12"},
        {"negative numbers keep their sign", [] { return roundLine("grid", -1, 0); }, "网格 — 第 -1/0 轮",
         "GRID — Round -1/0"},
    });
}

// English picks singular or plural for each count separately, with 1 as the singular and 0 as a
// plural; the Chinese wording stays the same for any of the counts tried here. Large counts get no
// thousands separator.
TEST(CopyCompletion, CountsPluralsAndSeparators) {
    using namespace Copy::Completion;
    // The arguments of uploadQueueDetail are uploaded parts, remaining parts and waiting sessions,
    // all plain numbers, so a swapped pair would still compile. The waiting section and its
    // separator appear for 1 and 2 but are left out for 0 and -1.
    expectBothLanguages({
        {"one part is one", [] { return uploadQueueDetail(1, 4, 0); }, "已上传分片 1 · 未上传分片 4",
         "1 part uploaded · 4 parts remaining"},
        {"one session waiting", [] { return uploadQueueDetail(10, 0, 1); }, "已上传分片 10 · 未上传分片 0 · 1 组等待上传",
         "10 parts uploaded · 0 parts remaining · 1 session waiting"},
        {"two sessions waiting", [] { return uploadQueueDetail(0, 1000000, 2); },
         "已上传分片 0 · 未上传分片 1000000 · 2 组等待上传",
         "0 parts uploaded · 1000000 parts remaining · 2 sessions waiting"},
        {"negative waiting adds nothing", [] { return uploadQueueDetail(3, 2, -1); }, "已上传分片 3 · 未上传分片 2",
         "3 parts uploaded · 2 parts remaining"},
        {"confirmation alone", [] { return serverConfirmationDetail(0); }, "分片已传完，等待服务器确认；本地数据仍保留。",
         "Parts uploaded. Awaiting server confirmation; local data is kept."},
        {"confirmation with a queue", [] { return serverConfirmationDetail(3); },
         "分片已传完，等待服务器确认；本地数据仍保留。 另有 3 组等待。",
         "Parts uploaded. Awaiting server confirmation; local data is kept. 3 more queued."},
        {"one queued", [] { return queuedUploadTitle(1); }, "1 组等待上传", "Queued: 1 session"},
        {"none queued is plural", [] { return queuedUploadTitle(0); }, "0 组等待上传", "Queued: 0 sessions"},
        {"verifying", [] { return serverConfirmationTitle(7); }, "正在核验第 7 组", "Verifying session 7"},
        {"uploading", [] { return backgroundUploadTitle(12); }, "正在后台上传第 12 组", "Uploading session 12"},
        {"saved", [] { return savedInBackground(2); }, "第 2 组已保存，正在后台上传。",
         "Session 2 was saved and is uploading in the background."},
        {"server issues", [] { return serverIssueSummary(1); }, "服务端报告 1 项问题。请保留本机数据并联系为你安排采集的同事。",
         "The server reported 1 issue. Keep the local data and contact whoever arranged the collection."},
        {"several server issues", [] { return serverIssueSummary(3); },
         "服务端报告 3 项问题。请保留本机数据并联系为你安排采集的同事。",
         "The server reported 3 issues. Keep the local data and contact whoever arranged the collection."},
        {"one part each way", [] { return uploadQueueDetail(1, 1, 0); }, "已上传分片 1 · 未上传分片 1",
         "1 part uploaded · 1 part remaining"},
    });
}

TEST(CopyCompletion, QuitPendingBodyChoosesTheEnglishNumber) {
    // The English ending shared by both session rows, which therefore differ only in "1 session
    // has" and "2 sessions have". It starts with a space because it is joined directly to those
    // words.
    const std::string rest =
        " not finished uploading. You can wait and quit automatically after upload, or quit now. The remaining data "
        "will stay on this computer and resume the next time you open the App.";
    // Each row names one field and leaves the others at their defaults. With only events set, the
    // body switches to a text about unsent records, which carries no count.
    expectBothLanguages({
        {"one session", [] { return Copy::Completion::quitPendingBody({.uploading = 1}); },
         "还有 1 组数据尚未上传完成。可以等待上传完成后自动退出，也可以立即退出；未上传的数据会保存在本机，下次打开 App "
         "后自动继续。",
         "1 session has" + rest},
        {"two sessions", [] { return Copy::Completion::quitPendingBody({.uploading = 2}); },
         "还有 2 组数据尚未上传完成。可以等待上传完成后自动退出，也可以立即退出；未上传的数据会保存在本机，下次打开 App "
         "后自动继续。",
         "2 sessions have" + rest},
        {"only events", [] { return Copy::Completion::quitPendingBody({.events = true}); },
         "还有记录尚未发送到服务器。可以等待发送完成后自动退出，也可以立即退出；未发送的记录会保存在本机，下次打开 App "
         "后自动继续。",
         "Some records have not been sent to the server yet. You can wait and quit automatically after they are sent, "
         "or quit now. They will stay on this computer and be sent the next time you open the App."},
    });
}

// These lines insert their arguments as given: the e-mail is already masked when it is passed in,
// and the name limit is whatever number the caller supplies. In English the completion line also
// follows the count, "All 1 point" against "All 5 points".
TEST(CopyConsent, Lines) {
    expectBothLanguages({
        {"profile", [] { return Copy::Consent::profileLine("p***@example.com", "2026-03"); },
         "档案：p***@example.com · 政策 2026-03", "Profile: p***@example.com · Policy 2026-03"},
        {"progress", [] { return Copy::Consent::acknowledgementProgress(2, 5); },
         "已勾选 2/5 项确认；全部勾选后才能开始采集。", "2 of 5 confirmed; tick them all to start the collection."},
        {"complete", [] { return Copy::Consent::acknowledgementsComplete(5); }, "已勾选全部 5 项确认，可以开始采集。",
         "All 5 points confirmed — the collection can start."},
        {"the one point complete", [] { return Copy::Consent::acknowledgementsComplete(1); },
         "已勾选全部 1 项确认，可以开始采集。", "All 1 point confirmed — the collection can start."},
        {"name limit", [] { return Copy::ConsentSignature::nameTooLong(64); }, "姓名不能超过 64 个字符。",
         "The name may be at most 64 characters."},
    });
}

// The text is split at the first slash that has a space on both sides, Chinese before it and
// English after it, so "甲 / A / B" gives "A / B" in English. A lead such as "S1 — " belongs to the
// Chinese half but is repeated for English, unless the English half brings its own, as "V1 —
// Video" does. Text without a separator is returned whole in both languages.
TEST(CopyPolicyText, PicksOneHalf) {
    expectBothLanguages({
        {"no separator", [] { return Copy::policyText("Zoruzo 2026"); }, "Zoruzo 2026", "Zoruzo 2026"},
        {"slash without spaces does not split", [] { return Copy::policyText("视频/标签"); }, "视频/标签", "视频/标签"},
        {"two halves", [] { return Copy::policyText("视频 / Video"); }, "视频", "Video"},
        {"lead carried to English", [] { return Copy::policyText("S1 — 视频 / Video"); }, "S1 — 视频", "S1 — Video"},
        {"English has its own lead", [] { return Copy::policyText("S1 — 视频 / V1 — Video"); }, "S1 — 视频",
         "V1 — Video"},
        {"only the first separator splits", [] { return Copy::policyText("甲 / A / B"); }, "甲", "A / B"},
        {"empty halves", [] { return Copy::policyText(" / "); }, "", ""},
    });
}

TEST(CopyLanguage, UnsetLanguageReadsEnglish) {
    // The empty optional stands for no language having been chosen. The object is named so that it
    // lasts through both checks.
    LanguageScope unset(std::nullopt);
    EXPECT_EQ(Copy::Collection::modeName("grid"), "grid");
    // pick takes the Chinese text first and the English second. This check shows the fallback
    // directly, whereas "grid" above would also come back unchanged if the name were simply
    // unknown.
    EXPECT_EQ(Copy::pick("中", "en"), "en");
}

TEST(CopyCollection, ResultStatusPerStatus) {
    using Copy::Collection::resultStatus;
    expectBothLanguages({
        {"complete", [] { return resultStatus(SessionStatus::complete); }, "已完成", "COMPLETE"},
        {"aborted", [] { return resultStatus(SessionStatus::aborted); }, "本组已取消", "SESSION CANCELLED"},
        {"failed", [] { return resultStatus(SessionStatus::failed); }, "校验失败", "FAILED"},
    });
}

// The body is a reason and a piece of advice, each with its own label, separated by one empty
// line. Three reasons are pinned word for word here; the next test checks the whole list by
// structure and uniqueness.
TEST(CopyCompletion, LocalValidationFailedBodyPairsSentenceAndAdvice) {
    using Copy::Completion::localValidationFailedBody;
    expectBothLanguages({
        {"unknown", [] { return localValidationFailedBody(CollectionFailureReason::unknown); },
         "原因：本次采集没有完整保存。\n\n建议：请退出并重新打开 DavozuVuzuVevar 后重试；如果仍然失败，请联系安排采集的同事。",
         "Reason: This collection was not saved completely.\n\nWhat to do: Quit and reopen DavozuVuzuVevar, then try "
         "again. If it still fails, contact whoever arranged the collection."},
        {"system busy", [] { return localValidationFailedBody(CollectionFailureReason::systemBusy); },
         "原因：采集过程中画面出现卡顿，未达到采集要求。\n\n建议：请保存当前工作，关闭视频会议、录屏、浏览器视频及其他正在运行"
         "的软件，将电脑接通电源，然后重新采集。",
         "Reason: The camera image stuttered during collection and did not meet the collection requirements.\n\nWhat "
         "to do: Save your work, close video calls, screen recording, browser video, and other running apps, connect "
         "your computer to power, then collect again."},
        {"target display unstable", [] { return localValidationFailedBody(CollectionFailureReason::targetDisplayUnstable); },
         "原因：采集过程中屏幕目标显示不稳定。\n\n建议：请关闭其他正在运行的软件，退出并重新打开 DavozuVuzuVevar，然后重新采集。",
         "Reason: The on-screen target was not displayed steadily during collection.\n\nWhat to do: Close other "
         "running apps, quit and reopen DavozuVuzuVevar, then collect again."},
    });
}

TEST(CopyCompletion, EveryFailureReasonHasItsOwnExplanation) {
    for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
        LanguageScope scope(language);
        // Started afresh for each language, so a body is compared only with others in the same
        // language.
        std::vector<std::string> bodies;
        // Going through the shared list means a reason added there is tested without a change
        // here, and fails if it merely borrows another reason's text.
        for (const CollectionFailureReason reason : allCollectionFailureReasons) {
            const std::string body = Copy::Completion::localValidationFailedBody(reason);
            // Puts the text into any failure message, since the position check below would
            // otherwise print only two numbers.
            SCOPED_TRACE(body);
            // Searching from the front and from the back must end at the same position, so a
            // second empty line fails, and so does a third newline in a row.
            EXPECT_EQ(body.find("\n\n"), body.rfind("\n\n")) << "exactly one empty line";
            for (const auto& earlier : bodies) EXPECT_NE(body, earlier);
            // Added only after the comparison, or the body would be compared with itself.
            bodies.push_back(body);
        }
    }
}
