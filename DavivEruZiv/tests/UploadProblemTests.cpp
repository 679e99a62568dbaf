/*
 * Checks how the errors that can stop an upload are turned into the problem a participant sees. A
 * table feeds exceptions of many types to UploadProblem::classify and compares each result, by
 * value, with the problem expected. The tests after it build problems directly and check which of
 * them may be retried automatically and how their titles, details and explanations read in Chinese
 * and English. One test sends hostile bytes through both steps, from classification to the shown
 * text. The last covers the order in which a snapshot picks one problem when several exist at
 * once.
 */
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DavivEruZiv/Services/UploadActivitySnapshot.h"
#include "DavivEruZiv/Services/UploadProblem.h"
#include "DivorMacCore/Upload/UploadPlan.h"
#include "DivorMacCore/Upload/UploadRunner.h"
#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorMacCore/ControlPlane/OnboardingIdentity.h"
#include "DivorMacCore/Foundation/CurlLibrary.h"
#include "DivorMacCore/Foundation/FFmpegLibraries.h"
#include "LanguageScope.h"

namespace {

// One row of the classification table. The error is held as a function that yields an
// exception_ptr, so a row can also stand for a null pointer or for a thrown value that is no
// std::exception, such as an int.
struct ClassifyCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    std::string name;
    std::function<std::exception_ptr()> error;
    UploadProblem expected;
};

// GoogleTest finds this overload by the argument's type, so it has to stay in the same namespace
// as ClassifyCase. With it a failing case is reported by its name.
void PrintTo(const ClassifyCase& c, std::ostream* out) { *out << c.name; }

// Nothing is thrown here: the error is copied into the closure and wrapped each time the function
// is called. The pointer holds the static type Error, so pass the concrete error class; an
// argument typed as a base class would be sliced and classified as that base.
template <typename Error>
std::function<std::exception_ptr()> thrown(Error error) {
    return [error] { return std::make_exception_ptr(error); };
}

using Why = UploadProblem::LocalData::Why;

// The problem for an error that has no reason of its own; the text is then all that tells it
// apart.
UploadProblem other(const std::string& text) { return UploadProblem::localData(Why::other, text); }

// The message is the same for every status and appears in none of the expected problems: a 404
// must become rejected(404), carrying the number alone.
ControlPlaneError refusal(int status) { return ControlPlaneError(ControlPlaneError::Rejected{status, "server text"}); }

// Several rows differ only in what decides the result. A 401 or 403 from the control plane asks
// for sign-in, while 404 and 503 stay rejections with their number; onboarding errors follow the
// same split for 401 and 500. A failed connection, a missed deadline and a stalled part all become
// the network problem. For a missing library the expected value names file and package, and also
// the function when the library loaded but lacks it. Errors without a kind of their own keep their
// text, and an empty text gives the same problem as no text.
const std::vector<ClassifyCase> classifyCases = {
    {"ControlPlane401NeedsSignIn", thrown(refusal(401)), UploadProblem::authorization()},
    {"ControlPlane403NeedsSignIn", thrown(refusal(403)), UploadProblem::authorization()},
    {"ControlPlane404IsRejected", thrown(refusal(404)), UploadProblem::rejected(404)},
    {"ControlPlane503IsRejected", thrown(refusal(503)), UploadProblem::rejected(503)},
    {"TransportIsNetwork", thrown(ControlPlaneError(ControlPlaneError::Transport{"Could not resolve host"})),
     UploadProblem::network()},
    {"MissedDeadlineIsNetwork", thrown(ControlPlaneError(ControlPlaneError::DeadlineExceeded{60})),
     UploadProblem::network()},
    {"StalledPartIsNetwork", thrown(ControlPlaneError(ControlPlaneError::Stalled{60, 1024})), UploadProblem::network()},
    // An answer that cannot be read is named as such; its bytes, the
    // server's own, are no detail of the participant's notice.
    {"AnswerTooLargeIsAnUnreadableAnswer", thrown(ControlPlaneError(ControlPlaneError::AnswerTooLarge{8388608})),
     UploadProblem::localData(Why::serverAnswer, "")},
    {"CancelledIsLocalData", thrown(ControlPlaneError(ControlPlaneError::Cancelled{})), other("request cancelled")},
    {"MalformedIsAnUnreadableAnswer", thrown(ControlPlaneError(ControlPlaneError::MalformedResponse{"no body"})),
     UploadProblem::localData(Why::serverAnswer, "")},
    {"MissingETagIsAnUnreadableAnswer", thrown(ControlPlaneError(ControlPlaneError::MissingETag{"raw/x", 2})),
     UploadProblem::localData(Why::serverAnswer, "")},
    {"NotEligibleNeedsSignIn", thrown(OnboardingError(OnboardingError::NotEligible{"不在名单"})),
     UploadProblem::authorization()},
    {"OnboardingServer401NeedsSignIn", thrown(OnboardingError(OnboardingError::Server{401, "no"})),
     UploadProblem::authorization()},
    {"OnboardingServer500IsRejected", thrown(OnboardingError(OnboardingError::Server{500, "no"})),
     UploadProblem::rejected(500)},
    {"OnboardingLockedIsLocalData", thrown(OnboardingError(OnboardingError::Locked{"later", 30})),
     other(OnboardingError(OnboardingError::Locked{"later", 30}).what())},
    {"LibcurlGoneIsAMissingLibrary",
     thrown(CurlLibrary::LoadError("Cannot load libcurl.so.4: libcurl.so.4: cannot open shared object file")),
     UploadProblem::missingLibrary("libcurl.so.4", "libcurl4")},
    {"FFmpegGoneIsAMissingLibrary",
     thrown(FFmpegLibraries::LoadError(FFmpegLibraries::Library::avformat, "Cannot load FFmpeg's libavformat")),
     UploadProblem::missingLibrary(FFmpegLibraries::fileName(FFmpegLibraries::Library::avformat),
                                   FFmpegLibraries::packageName(FFmpegLibraries::Library::avformat))},
    {"CurlLackingAFunctionIsAMissingLibraryNamingIt",
     thrown(CurlLibrary::LoadError("libcurl.so.4 has no function curl_multi_poll: undefined symbol", "curl_multi_poll")),
     UploadProblem::missingLibrary("libcurl.so.4", "libcurl4", "curl_multi_poll")},
    {"PlantedFIFOIsTheSessionFile",
     thrown(UploadPlanError(UploadPlanError::UnreadableArtifact{"video.mp4", "it is not a regular file",
                                                                UploadPlanError::UnreadableArtifact::Kind::notRegular})),
     UploadProblem::sessionFile("video.mp4", UploadProblem::SessionFile::Why::notRegular)},
    {"PlantedLinkIsTheSessionFile",
     thrown(UploadPlanError(UploadPlanError::UnreadableArtifact{"labels.csv", "it is a link",
                                                                UploadPlanError::UnreadableArtifact::Kind::link})),
     UploadProblem::sessionFile("labels.csv", UploadProblem::SessionFile::Why::link)},
    {"ForeignFolderIsLocalDataNamedSo",
     thrown(UploadRunnerError(UploadRunnerError::SessionIdentityMismatch{"answered with col_b"})),
     UploadProblem::localData(Why::foreignRecording, "answered with col_b")},
    {"MissingFolderIsLocalDataNamedSo", thrown(UploadRunnerError(UploadRunnerError::SessionNotFound{"/d/col_a"})),
     UploadProblem::localData(Why::sessionMissing, "/d/col_a")},
    {"BusyFolderIsLocalDataNamedSo", thrown(UploadRunnerError(UploadRunnerError::SessionBusy{"/d/col_a"})),
     UploadProblem::localData(Why::busy, "/d/col_a")},
    {"UnreadableConfigIsLocalDataNamedSo",
     thrown(UploadRunnerError(UploadRunnerError::UnreadableSessionConfig{"not JSON"})),
     UploadProblem::localData(Why::configUnreadable, "not JSON")},
    {"UnreadableRecordIsLocalDataNamedSo",
     thrown(UploadRunnerError(UploadRunnerError::RecordUnreadableNow{"cannot read r: EIO"})),
     UploadProblem::localData(Why::recordUnreadable, "cannot read r: EIO")},
    {"ServerStatusIsLocalDataNamedSo",
     thrown(UploadRunnerError(UploadRunnerError::UnexpectedServerStatus{"training_ready", "rejected"})),
     UploadProblem::localData(Why::serverStatus, "rejected")},
    {"AFileChangedAfterItsPartsIsTheSessionFile",
     thrown(UploadRunnerError(UploadRunnerError::ChangedAfterPartsWereSent{"labels.csv", 2, 3})),
     UploadProblem::sessionFile("labels.csv", UploadProblem::SessionFile::Why::changed)},
    {"AnyOtherErrorIsLocalDataNamedByItsText", thrown(std::runtime_error("disk full")), other("disk full")},
    {"AnErrorWithoutTextIsUnnamedLocalData", thrown(std::runtime_error("")), UploadProblem::localData()},
    {"NoErrorIsLocalData", [] { return std::exception_ptr(); }, UploadProblem::localData()},
    {"NonStandardThrowIsLocalData", [] { return std::make_exception_ptr(42); }, UploadProblem::localData()},
};

class UploadProblemClassify : public testing::TestWithParam<ClassifyCase> {};

// The exception is made inside the test body, when the row's function is called. classify receives
// the pointer itself, so it also has to cope with a null one, as the row NoErrorIsLocalData
// requires.
TEST_P(UploadProblemClassify, Case) { EXPECT_EQ(UploadProblem::classify(GetParam().error()), GetParam().expected); }

// ValuesIn copies the table, and the lambda names each test after its row instead of its index.
INSTANTIATE_TEST_SUITE_P(Coordination, UploadProblemClassify, testing::ValuesIn(classifyCases),
                         [](const testing::TestParamInfo<ClassifyCase>& c) { return c.param.name; });

}  // namespace

// Pins the line between problems that are retried without the participant and those that wait for
// someone to act.
TEST(UploadProblem, RetriesNetworkTroubleAndTransientStatusesOnly) {
    // Among the 4xx codes listed here, just 408, 425 and 429 count as transient; 500 and 599 are
    // the two ends of the 5xx range.
    for (const int status : {408, 425, 429, 500, 503, 599}) {
        EXPECT_TRUE(UploadProblem::rejected(status).canRetryAutomatically()) << status;
    }
    // 499 and 600 lie directly outside the 5xx range, so a bound that is off by one fails here.
    for (const int status : {400, 404, 413, 499, 600}) {
        EXPECT_FALSE(UploadProblem::rejected(status).canRetryAutomatically()) << status;
    }
    EXPECT_TRUE(UploadProblem::network().canRetryAutomatically());
    EXPECT_FALSE(UploadProblem::authorization().canRetryAutomatically());
    EXPECT_FALSE(UploadProblem::localData().canRetryAutomatically());
    // Trying again does not bring a library back, so this waits for the participant.
    EXPECT_FALSE(UploadProblem::missingLibrary("libcurl.so.4", "libcurl4").canRetryAutomatically());
    // Equality must look at the names inside a problem and not just at its kind. The
    // classification table relies on this: if only kinds were compared, a row expecting the wrong
    // library would still pass.
    EXPECT_NE(UploadProblem::missingLibrary("libcurl.so.4", "libcurl4"),
              UploadProblem::missingLibrary("libavcodec.so.59", "libavcodec59"));
    // Likewise two rejections differ by their number, even when both may be retried.
    EXPECT_NE(UploadProblem::rejected(500), UploadProblem::rejected(501));
}

// Pins the exact wording of the short forms, so a change to any of these texts has to be made here
// too, in both languages.
TEST(UploadProblem, ShortTitlesAndDetails) {
    // Each row gives a label, a function that produces the text, then the Chinese and the English
    // wording. It is a function and not a finished string because the text depends on the language
    // in force when it is made. Rejections split by whether they are retried: 503 reads as
    // unavailable and 413 as refused. The titles show the number, while the details for 429 and
    // 400 leave it out. A refused status and a local data problem share one detail, since for both
    // the automatic retry is paused.
    expectBothLanguages({
        {"network title", [] { return UploadProblem::network().shortTitle(); }, "上传连接中断", "Connection interrupted"},
        {"authorization title", [] { return UploadProblem::authorization().shortTitle(); }, "需要重新登录",
         "Sign in again"},
        {"local data title", [] { return UploadProblem::localData().shortTitle(); }, "上传需要核查",
         "Upload needs review"},
        {"retriable status title", [] { return UploadProblem::rejected(503).shortTitle(); }, "服务器暂不可用（503）",
         "Server unavailable (503)"},
        {"refused status title", [] { return UploadProblem::rejected(413).shortTitle(); }, "服务器未接受数据（413）",
         "Server refused data (413)"},
        {"network detail", [] { return UploadProblem::network().shortDetail(); }, "数据保留在本机，恢复连接后自动重试。",
         "Data is safe locally. Retrying when the connection returns."},
        {"authorization detail names this computer", [] { return UploadProblem::authorization().shortDetail(); },
         "数据已保存在本机。请退出当前邮箱并重新登录后上传。", "Data is saved on this computer. Sign out, then sign in again."},
        {"retriable detail", [] { return UploadProblem::rejected(429).shortDetail(); }, "数据保留在本机，稍后自动重试。",
         "Data is safe locally. Retrying shortly."},
        {"refused detail", [] { return UploadProblem::rejected(400).shortDetail(); },
         "已暂停自动重试，数据已保留。无需重采，请联系负责人。",
         "Auto-retry paused. Data is preserved. Do not re-record; contact the coordinator."},
        {"local data detail", [] { return UploadProblem::localData().shortDetail(); },
         "已暂停自动重试，数据已保留。无需重采，请联系负责人。",
         "Auto-retry paused. Data is preserved. Do not re-record; contact the coordinator."},
    });
}

// Pins the long form. It differs from the short one mainly in naming the cause of a local stop,
// such as the file or the server's status.
TEST(UploadProblem, ParticipantExplanations) {
    // Local stops share a frame: a fixed opening, the cause, then the same closing advice. With
    // the cause "disk full" the English text opens "The upload could not finish: disk full." and
    // goes on with "Your data is preserved locally." Without a cause, as in the plain local data
    // row, the colon and what follows it are dropped. How the detail is used depends on the
    // reason: a server status is worked into the sentence, while an unreadable answer has no
    // detail to show.
    expectBothLanguages({
        {"network", [] { return UploadProblem::network().participantExplanation(); },
         "上传连接中断，数据仍保存在本机。恢复连接后会自动重试。",
         "The upload connection was interrupted. Your data is safe locally and will retry automatically."},
        {"authorization", [] { return UploadProblem::authorization().participantExplanation(); },
         "数据已保存在本机。请退出当前邮箱并重新登录后上传。", "Data is saved on this computer. Sign out, then sign in again."},
        {"local data", [] { return UploadProblem::localData().participantExplanation(); },
         "上传未能完成，本地数据已保留。请联系采集负责人核查文件或上传状态，无需重采。",
         "The upload could not finish. Your data is preserved locally. Contact the study coordinator to check the "
         "files or upload state; do not re-record."},
        {"a FIFO in the session folder",
         [] {
             // The file's name appears in the text, so the coordinator knows which one to look at.
             return UploadProblem::sessionFile("video.mp4", UploadProblem::SessionFile::Why::notRegular)
                 .participantExplanation();
         },
         "上传未能完成：录制文件夹中的 video.mp4 不是普通文件（可能是管道、设备或文件夹），上传不会读取它。本地数据已保留。请联系采集负责人核查文件或上传状态，无需重采。",
         "The upload could not finish: video.mp4 in the recording's folder is not a regular file (a FIFO, a device or "
         "a folder), which the upload never reads. Your data is preserved locally. Contact the study coordinator to "
         "check the files or upload state; do not re-record."},
        {"a link in the session folder",
         [] {
             // A link has wording of its own, apart from the one for a FIFO, device or folder,
             // though the upload reads neither.
             return UploadProblem::sessionFile("labels.csv", UploadProblem::SessionFile::Why::link)
                 .participantExplanation();
         },
         "上传未能完成：录制文件夹中的 labels.csv 是一个链接，上传不会读取它。本地数据已保留。请联系采集负责人核查文件或上传状态，无需重采。",
         "The upload could not finish: labels.csv in the recording's folder is a link, which the upload never reads. "
         "Your data is preserved locally. Contact the study coordinator to check the files or upload state; do not "
         "re-record."},
        {"a folder of another collection",
         [] {
             // The detail follows the explained reason in brackets. The sentence also says that
             // nothing was sent, which holds for this reason and for the unreadable record but is
             // not claimed in the other rows.
             return UploadProblem::localData(Why::foreignRecording, "session folder col_a is not col_b's")
                 .participantExplanation();
         },
         "上传未能完成：录制不属于采集服务器上你的采集，未发送任何内容（session folder col_a is not col_b's）。本地数据已保留。"
         "请联系采集负责人核查文件或上传状态，无需重采。",
         "The upload could not finish: the recording does not belong to your collection at the collection server, "
         "so nothing of it was sent (session folder col_a is not col_b's). Your data is preserved locally. Contact "
         "the study coordinator to check the files or upload state; do not re-record."},
        {"an upload record that cannot be read now",
         [] {
             // The text says the record is kept, so the participant does not take the upload's
             // progress for lost.
             return UploadProblem::localData(Why::recordUnreadable, "cannot read r: Input/output error")
                 .participantExplanation();
         },
         "上传未能完成：暂时无法读取上传记录，记录已保留，未发送任何内容（cannot read r: Input/output error）。本地数据已保留。"
         "请联系采集负责人核查文件或上传状态，无需重采。",
         "The upload could not finish: its upload record cannot be read now; the record is kept and nothing was "
         "sent (cannot read r: Input/output error). Your data is preserved locally. Contact the study coordinator "
         "to check the files or upload state; do not re-record."},
        {"the server's status",
         [] { return UploadProblem::localData(Why::serverStatus, "remote_verified").participantExplanation(); },
         "上传未能完成：采集服务器将上传停在 remote_verified，未达到 training_ready。本地数据已保留。"
         "请联系采集负责人核查文件或上传状态，无需重采。",
         "The upload could not finish: the collection server left it at remote_verified, short of training_ready. "
         "Your data is preserved locally. Contact the study coordinator to check the files or upload state; do not "
         "re-record."},
        {"an answer of the server that cannot be read",
         [] { return UploadProblem::localData(Why::serverAnswer, "").participantExplanation(); },
         "上传未能完成：无法读取采集服务器的答复。本地数据已保留。请联系采集负责人核查文件或上传状态，无需重采。",
         "The upload could not finish: the collection server's answer could not be read. Your data is preserved "
         "locally. Contact the study coordinator to check the files or upload state; do not re-record."},
        {"any other stop, by its own text",
         [] { return UploadProblem::localData(Why::other, "disk full").participantExplanation(); },
         "上传未能完成：disk full。本地数据已保留。请联系采集负责人核查文件或上传状态，无需重采。",
         "The upload could not finish: disk full. Your data is preserved locally. Contact the study coordinator to "
         "check the files or upload state; do not re-record."},
        {"retriable status", [] { return UploadProblem::rejected(502).participantExplanation(); },
         "服务器暂时无法处理上传（HTTP 502），稍后会自动重试。本地数据已保留，无需重采。",
         "The server cannot process the upload yet (HTTP 502). Retrying shortly. Your local data is preserved; do "
         "not re-record."},
        {"refused status", [] { return UploadProblem::rejected(422).participantExplanation(); },
         "服务器未接受上传数据（HTTP 422），已暂停自动重试。数据保留在本机，无需重采；请联系采集负责人核查，修复后点击“重试上传”。",
         "The server did not accept the upload (HTTP 422). Auto-retry is paused and local data is preserved. Do not "
         "re-record; contact the study coordinator, then choose Retry upload after the issue is fixed."},
    });
}

// Whatever an unreadable answer held (markup, control characters, a line
// that pretends to be ours), none of its bytes reaches the notice in either
// language; the log keeps them, escaped, through the error's own text.
TEST(UploadProblem, TheServersOwnBytesNeverReachTheNotice) {
    // Mixes markup, a terminal escape sequence and a line break followed by words that look like a
    // message of the program.
    const std::string bytes = "<b>pay here</b>\x1b[31m\nupload complete";
    // The problem comes from classify and is not built by hand, because that is the step that must
    // drop the bytes. Here they arrive inside a MalformedResponse, for which the table above
    // expects an empty detail.
    const UploadProblem problem = UploadProblem::classify(
        std::make_exception_ptr(ControlPlaneError(ControlPlaneError::MalformedResponse{bytes})));
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::chinese}) {
        // The texts are made in the loop below, while this scope is in force. The problem itself
        // was built once, outside it, and carries no language.
        LanguageScope scope(language);
        // All three forms are checked, since each is put together separately.
        for (const std::string& shown : {problem.participantExplanation(), problem.shortTitle(), problem.shortDetail()}) {
            // The pieces are searched for one by one, so a text that lets through only some of the
            // bytes, say with the tags stripped, fails as well.
            for (const char* part : {"pay here", "\x1b", "upload complete", "<b>"}) {
                EXPECT_EQ(shown.find(part), std::string::npos) << "\"" << part << "\" reached: " << shown;
            }
        }
    }
}

// Each step adds a problem of higher rank and leaves the earlier ones in place, so the order of
// the steps is part of the test.
TEST(UploadActivitySnapshot, ShowsSignInFirstThenTheEventQueueThenTheFirstCollection) {
    UploadActivitySnapshot snapshot;
    // An empty snapshot has no problem to show.
    EXPECT_FALSE(snapshot.problem());

    // col_b is listed first, yet col_a must win: the id decides, not the position in the list or
    // the kind of problem. The retriable network trouble of col_b stays hidden behind the refusal
    // of col_a.
    snapshot.failures = {{"col_b", UploadProblem::network()}, {"col_a", UploadProblem::rejected(413)}};
    EXPECT_EQ(snapshot.problem(), UploadProblem::rejected(413)) << "the id that sorts first";

    // Both collection failures are still there, so this shows that the event queue outranks them.
    snapshot.eventQueueProblem = UploadProblem::localData();
    EXPECT_EQ(snapshot.problem(), UploadProblem::localData());

    // A blocked sign-in goes before everything else. col_c has no entry among the failures; being
    // listed as blocked is enough, and the problem shown does not name the collection.
    snapshot.authorizationBlocked = {"col_c"};
    EXPECT_EQ(snapshot.problem(), UploadProblem::authorization());
}
