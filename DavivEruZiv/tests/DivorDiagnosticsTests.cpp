// The reporting facade with an injected clock: which failures are reported,
// how repeats are folded into the first receipt, what the event says, and
// the receipt of a crash of the previous run.
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>

#include "DavivEruZiv/Services/LifecycleStore.h"
#include "DavivEruZiv/Diagnostics/CaptureDiagnosticFailure.h"
#include "DavivEruZiv/Diagnostics/DivorDiagnostics.h"
#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorMacCore/ControlPlane/ConsentGate.h"
#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorMacCore/Upload/UploadRunner.h"
#include "LanguageScope.h"

namespace {

using namespace std::chrono_literals;
using Date = DiagnosticReceipt::Date;
using json = nlohmann::json;

// 2026-03-01T09:30:00Z.
const Date startedAt{std::chrono::seconds{1'772'357'400}};
// Forty hexadecimal digits. In this form the value reaches the source_sha tag unchanged, whereas
// the six-character "abc123" used further down is reported as "unknown".
const std::string releaseSHA = "0123456789abcdef0123456789abcdef01234567";

// The reporters built here hold callbacks that capture this fixture, so they must not outlive it.
// Each test keeps its reporter as a local variable, which is destroyed before the fixture is.
class Reporter : public testing::Test {
protected:
    DivorDiagnostics make(CollectorBuildInfo build = {"com.tandrel.DavozuVuzuVevar", "1.4.0", "57", "unknown"},
                          std::optional<DiagnosticReceipt> restored = std::nullopt) {
        // The clock callback reads the member on each call instead of copying it, so a test moves
        // time for an existing reporter simply by assigning to now.
        return DivorDiagnostics(
            std::move(build), [this] { return now; }, std::move(restored),
            [this](const DiagnosticReceipt& receipt) {
                // report() may be called from several threads at once, so both sinks append under
                // the same mutex. The tests read the vectors without it, which is sound only once
                // no other thread is reporting.
                const std::lock_guard guard(lock);
                persisted.push_back(receipt);
            },
            [this](const ErrorReportEvent& event) {
                const std::lock_guard guard(lock);
                sent.push_back(event);
            });
    }

    // Not guarded by the mutex: change it only while no other thread is using the reporter.
    Date now = startedAt;
    std::mutex lock;
    std::vector<ErrorReportEvent> sent;
    std::vector<DiagnosticReceipt> persisted;
};

// Reporting this same failure at the same stage is what the tests use to produce a repeat.
const CaptureDiagnosticFailure systemBusy(CollectionFailureReason::systemBusy);

// Message and reason are fixed, so two failures made here differ only in the diagnostics passed
// in. That lets a test show which details separate one failure from another.
CaptureEngineError formatUnsupported(std::map<std::string, std::string> diagnostics) {
    return CaptureEngineError("no usable format", CaptureErrorReason::cameraFormatUnsupported, std::move(diagnostics),
                              std::nullopt);
}

TEST_F(Reporter, AHandledReportAndItsReceipt) {
    auto reporter = make({"com.example.Renamed", "1.4.0", "57", releaseSHA});
    const auto receipt = reporter.report(systemBusy, DiagnosticStage::recording);

    ASSERT_TRUE(receipt);
    // An ASSERT and not an EXPECT, because the test must stop here before sent[0] is read from an
    // empty vector.
    ASSERT_EQ(sent.size(), 1u);
    const ErrorReportEvent& event = sent[0];
    EXPECT_EQ(event.level, "error");
    EXPECT_EQ(event.timestamp, startedAt);
    EXPECT_EQ(event.message, "Collector recording: system_busy");
    // The fixed identifier, whatever the build calls itself.
    EXPECT_EQ(event.release, "com.tandrel.DavozuVuzuVevar@1.4.0+57");
    EXPECT_EQ(event.dist, "57");
    // The whole map is compared, so an additional tag fails the test just as a missing one does.
    EXPECT_EQ(event.tags, (std::map<std::string, std::string>{
                              {"diagnostic_stage", "recording"}, {"diagnostic_category", "system_busy"},
                              {"source_sha", releaseSHA}}));
    EXPECT_TRUE(event.contexts.empty());
    EXPECT_TRUE(event.exceptions.empty());

    // The receipt carries the ID of the event that was sent, which ties the two together. The
    // closing nullopt is the camera map: it is absent for a failure that is not a capture engine
    // error, which differs from present but empty.
    EXPECT_EQ(*receipt, (DiagnosticReceipt{event.eventID, DiagnosticStage::recording, "system_busy", "1.4.0", "57",
                                           startedAt, std::nullopt}));
    EXPECT_EQ(persisted, std::vector<DiagnosticReceipt>{*receipt});
    EXPECT_EQ(reporter.storedLatest(), receipt);
}

TEST_F(Reporter, NonReleaseBuildsTagTheirCodeAsUnknown) {
    auto reporter = make({"com.tandrel.DavozuVuzuVevar", "1.4.0", "57", "abc123"});
    reporter.report(systemBusy, DiagnosticStage::recording);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tags.at("source_sha"), "unknown");
}

struct ReportCategoryCase {
    std::string name;
    // A factory instead of a finished exception, so that a case can also supply something that is
    // not an exception class, such as a thrown int.
    std::function<std::exception_ptr()> error;
    // No value means the failure must go unreported: no receipt, no event, nothing persisted.
    std::optional<std::string> category;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name. Without
// it, a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const ReportCategoryCase& c, std::ostream* out) { *out << c.name; }

// The exception pointer holds exactly the deduced type. Passing an error through a reference to
// its base class would slice it, and the classification by type would then see the base.
template <typename Error>
std::function<std::exception_ptr()> failing(Error error) {
    return [error] { return std::make_exception_ptr(error); };
}

class ReportCategory : public testing::TestWithParam<ReportCategoryCase> {};

TEST_P(ReportCategory, Case) {
    const auto& c = GetParam();
    // Starting from a restored receipt gives the unreported cases something to preserve: the
    // latest receipt must still be this one afterwards, neither cleared nor replaced.
    const DiagnosticReceipt restored{"restored", DiagnosticStage::upload, "network", "1.3.0", "50", startedAt,
                                     std::nullopt};
    std::vector<ErrorReportEvent> sent;
    int persisted = 0;
    DivorDiagnostics reporter(
        {"com.tandrel.DavozuVuzuVevar", "1.4.0", "57", "unknown"}, [] { return startedAt; }, restored,
        [&persisted](const DiagnosticReceipt&) { ++persisted; },
        [&sent](const ErrorReportEvent& event) { sent.push_back(event); });
    // This passes a std::exception_ptr, while the fixture tests hand over the failure object
    // itself. Both forms of the call are therefore exercised in this document.
    const auto receipt = reporter.report(c.error(), DiagnosticStage::session);
    if (!c.category) {
        EXPECT_FALSE(receipt);
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(persisted, 0);
        EXPECT_EQ(reporter.storedLatest(), restored);
        return;
    }
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->category, *c.category);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tags.at("diagnostic_category"), *c.category);
}

// The two cancellations and the declined consent yield no report. A server rejection puts its
// status in the category, so Rejected{503, "down"} gives "HTTP 503 / server_rejected" without the
// body text. A std::runtime_error and a thrown int both end as "local_state_error". The names
// become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    DivorDiagnostics, ReportCategory,
    testing::ValuesIn(std::vector<ReportCategoryCase>{
        {"CancelledTransfer", failing(ControlPlaneError(ControlPlaneError::Cancelled{})), std::nullopt},
        {"CancelledUpload", failing(UploadRunnerError(UploadRunnerError::Cancelled{})), std::nullopt},
        {"DeclinedConsent", failing(ConsentError(ConsentError::Declined{})), std::nullopt},
        {"LocalRecordingFailure", failing(CaptureDiagnosticFailure(CollectionFailureReason::videoNotSaved)),
         "video_not_saved"},
        {"CameraSelection", failing(DeviceSelectionError::cameraNotFound(2)), "camera_selection"},
        {"CaptureEngine", failing(formatUnsupported({})), "camera_format_unsupported"},
        {"LifecycleRefusal",
         failing(InvalidLifecycleTransition(SessionLifecycle::launching(), LifecycleEvent::cleanUp())),
         "invalid_transition"},
        {"ServerRejection", failing(ControlPlaneError(ControlPlaneError::Rejected{503, "down"})),
         "HTTP 503 / server_rejected"},
        {"NoConnection", failing(ControlPlaneError(ControlPlaneError::Transport{"refused"})), "network"},
        {"AnythingElse", failing(std::runtime_error("disk full")), "local_state_error"},
        {"NotAnException", [] { return std::make_exception_ptr(42); }, "local_state_error"},
    }),
    [](const testing::TestParamInfo<ReportCategoryCase>& c) { return c.param.name; });

struct RepeatCase {
    std::string name;
    // Offset of the second report from the first; it may be negative, for a clock that was set
    // back.
    Date::duration later;
    bool sameReceipt;
};

void PrintTo(const RepeatCase& c, std::ostream* out) { *out << c.name; }

class ReportRepeat : public Reporter, public testing::WithParamInterface<RepeatCase> {};

TEST_P(ReportRepeat, Case) {
    auto reporter = make();
    const auto first = reporter.report(systemBusy, DiagnosticStage::recording);
    now = startedAt + GetParam().later;
    const auto second = reporter.report(systemBusy, DiagnosticStage::recording);
    ASSERT_TRUE(first && second);
    if (GetParam().sameReceipt) {
        // The entire receipt is compared, timestamp included: a repeat hands back the time of the
        // first report, not its own.
        EXPECT_EQ(*second, *first);
        EXPECT_EQ(sent.size(), 1u);
    } else {
        EXPECT_NE(second->eventID, first->eventID);
        EXPECT_EQ(second->timestamp, now);
        EXPECT_EQ(sent.size(), 2u);
    }
    // Repeats too are the latest receipt, and are persisted as such.
    EXPECT_EQ(reporter.storedLatest(), second);
    // Persisting and sending part ways here: a folded repeat is persisted a second time although
    // only one event was sent.
    ASSERT_EQ(persisted.size(), 2u);
    EXPECT_EQ(persisted[1], *second);
}

// The window is half open. At 299.9 s the second report is still folded into the first, at exactly
// 300 s it is a new event. A negative age such as -1 s also starts a new one, so a clock set back
// cannot keep a failure silent.
INSTANTIATE_TEST_SUITE_P(DivorDiagnostics, ReportRepeat,
                         testing::ValuesIn(std::vector<RepeatCase>{
                             {"Immediately", 0s, true},
                             {"JustInsideTheWindow", 299'900ms, true},
                             {"AtTheEndOfTheWindow", 300s, false},
                             {"ClockSetBack", -1s, false},
                         }),
                         [](const testing::TestParamInfo<RepeatCase>& c) { return c.param.name; });

TEST_F(Reporter, RepeatsAreCountedFromTheFirstReportNotTheLast) {
    auto reporter = make();
    const auto first = reporter.report(systemBusy, DiagnosticStage::recording);
    now = startedAt + 200s;
    EXPECT_EQ(reporter.report(systemBusy, DiagnosticStage::recording), first);
    // Only 100 s after the repeat but 300 s after the first report. If a repeat renewed the
    // window, this report would still be folded and a steadily recurring failure would never be
    // sent again.
    now = startedAt + 300s;
    EXPECT_NE(reporter.report(systemBusy, DiagnosticStage::recording)->eventID, first->eventID);
    EXPECT_EQ(sent.size(), 2u);
}

// Each pair of stage and reason is a separate failure, so the nested loops fill the memory with
// distinct entries. The clock stands still throughout, which rules out expiry as the cause of a
// new event.
TEST_F(Reporter, SixtyFourRememberedFailuresAndOneMoreStartAfresh) {
    auto reporter = make();
    std::vector<DiagnosticReceipt> firsts;
    for (const auto stage : allDiagnosticStages) {
        for (const auto reason : allCollectionFailureReasons) {
            // This leaves only the inner loop. The outer one goes on, but each remaining stage
            // breaks at once because the count no longer changes.
            if (firsts.size() == DivorDiagnostics::maximumRemembered) break;
            firsts.push_back(*reporter.report(CaptureDiagnosticFailure(reason), stage));
        }
    }
    // Guards the set-up as well: with fewer than 64 pairs of stage and reason, the memory would
    // not be full and the next report would prove nothing.
    ASSERT_EQ(firsts.size(), 64u);
    const auto extra = reporter.report(ControlPlaneError(ControlPlaneError::Transport{"x"}), DiagnosticStage::upload);
    EXPECT_EQ(sent.size(), 65u);
    // The map was emptied before the 65th was stored: it alone is remembered.
    EXPECT_EQ(reporter.report(ControlPlaneError(ControlPlaneError::Transport{"y"}), DiagnosticStage::upload), extra);
    // The first pair reported above, now forgotten, so it gets a new event ID. The total becomes
    // 64 + 1 + 1 = 66; the "y" report added nothing, since the transport message does not
    // distinguish failures.
    const CaptureDiagnosticFailure firstFailure(allCollectionFailureReasons[0]);
    EXPECT_NE(reporter.report(firstFailure, allDiagnosticStages[0])->eventID, firsts[0].eventID);
    EXPECT_EQ(sent.size(), 66u);
}

TEST_F(Reporter, OneFailureFromTwoThreadsIsOneEvent) {
    auto reporter = make();
    // Holds each thread until both have arrived, so that the two reports overlap as closely as
    // possible instead of running one after the other.
    std::latch ready(2);
    std::optional<DiagnosticReceipt> receipts[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            ready.arrive_and_wait();
            // Each thread writes its own array element, so the results need no lock.
            receipts[i] = reporter.report(systemBusy, DiagnosticStage::recording);
        });
    }
    // Joining must come before the checks: it makes the threads' writes to receipts and sent
    // visible here.
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(receipts[0] && receipts[1]);
    // The thread that comes second receives the first one's receipt, not an empty result.
    EXPECT_EQ(*receipts[0], *receipts[1]);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Reporter, CameraDetailsThatSurviveTheFilter) {
    auto reporter = make();
    const auto receipt = reporter.report(
        formatUnsupported({{"requested", "1920x1080@30"}, {"format_count", "0"}, {"camera", "/dev/video0"}}),
        DiagnosticStage::cameraPreparation);
    ASSERT_TRUE(receipt);
    // The device path under "camera" is dropped, while the requested format and the format count
    // are kept.
    EXPECT_EQ(receipt->camera,
              (std::map<std::string, std::string>{{"format_count", "0"}, {"requested", "1920x1080@30"}}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].contexts, (json{{"camera_capture", {{"format_count", "0"}, {"requested", "1920x1080@30"}}}}));

    // The same failure with another camera detail is another failure ...
    reporter.report(formatUnsupported({{"requested", "1280x720@30"}}), DiagnosticStage::cameraPreparation);
    // Only the requested format changed, from 1920x1080@30 to 1280x720@30, within the same instant
    // and stage. That is enough for a second event.
    EXPECT_EQ(sent.size(), 2u);
    // ... while details the filter drops make no difference.
    EXPECT_EQ(reporter.report(formatUnsupported({{"requested", "1920x1080@30"}, {"format_count", "0"},
                                                 {"camera", "/dev/video2"}}),
                              DiagnosticStage::cameraPreparation),
              receipt);
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(Reporter, CaptureFailureWithNothingKeptHasAnEmptyCameraMap) {
    auto reporter = make();
    const auto receipt =
        reporter.report(formatUnsupported({{"camera", "/dev/video0"}}), DiagnosticStage::cameraPreview);
    ASSERT_TRUE(receipt);
    // The map is present but empty, unlike the absent map of a failure that does not come from the
    // capture engine.
    EXPECT_EQ(receipt->camera, (std::map<std::string, std::string>{}));
    ASSERT_EQ(sent.size(), 1u);
    // The event treats the empty map differently from the receipt: it leaves the context out
    // altogether.
    EXPECT_FALSE(sent[0].contexts.contains("camera_capture"));
    // Empty detail: any other camera failure of this reason is the same one.
    EXPECT_EQ(reporter.report(formatUnsupported({}), DiagnosticStage::cameraPreview), receipt);
}

// The three optional fields are copied into the crash event; version and build are what the
// receipt must then contain.
struct RememberedCrashCase {
    std::string name;
    std::optional<std::string> release;
    std::optional<std::string> dist;
    std::optional<Date> timestamp;
    std::string version;
    std::string build;
};

void PrintTo(const RememberedCrashCase& c, std::ostream* out) { *out << c.name; }

class RememberCrash : public Reporter, public testing::WithParamInterface<RememberedCrashCase> {};

TEST_P(RememberCrash, Case) {
    const auto& c = GetParam();
    auto reporter = make();
    ErrorReportEvent crash;
    crash.release = c.release;
    crash.dist = c.dist;
    crash.timestamp = c.timestamp;
    // Moved away from startedAt so that the two sources of the receipt's time can be told apart: a
    // crash without a timestamp gets the current clock, 09:30:42, and the others keep 09:30:00.
    now = startedAt + 42s;

    const DiagnosticReceipt receipt = reporter.rememberCrash(crash);

    EXPECT_EQ(receipt, (DiagnosticReceipt{crash.eventID, DiagnosticStage::crash, "native_crash", c.version, c.build,
                                          c.timestamp.value_or(now), std::nullopt}));
    // Remembering a crash persists its receipt and makes it the latest, but sends no event.
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(persisted, std::vector<DiagnosticReceipt>{receipt});
    EXPECT_EQ(reporter.storedLatest(), receipt);
}

// The version is the piece after "@" and the build is what follows the first "+", unless a dist is
// given: "1.4.0+57" with dist "60" gives build 60. In "@@1.4.0+57+9" the empty piece is skipped,
// and the second plus stays in the build as "57+9".
INSTANTIATE_TEST_SUITE_P(
    DivorDiagnostics, RememberCrash,
    testing::ValuesIn(std::vector<RememberedCrashCase>{
        {"NoReleaseNoDist", std::nullopt, std::nullopt, std::nullopt, "unknown", "unknown"},
        {"ReleaseWithoutDist", "com.tandrel.DavozuVuzuVevar@1.4.0+57", std::nullopt, startedAt, "1.4.0", "57"},
        {"DistIsTheBuild", "com.tandrel.DavozuVuzuVevar@1.4.0+57", "60", startedAt, "1.4.0", "60"},
        {"ReleaseWithoutBuild", "com.tandrel.DavozuVuzuVevar@1.4.0", std::nullopt, startedAt, "1.4.0", "unknown"},
        {"EmptyPiecesLeftOutAndOneSplitAtPlus", "com.tandrel.DavozuVuzuVevar@@1.4.0+57+9", std::nullopt, startedAt,
         "1.4.0", "57+9"},
    }),
    [](const testing::TestParamInfo<RememberedCrashCase>& c) { return c.param.name; });

// Whether this run keeps its reports reaches every receipt it hands out,
// repeats, crashes and the receipt restored from an earlier run included:
// the copy text's closing note speaks of a delivery only a kept report has.
struct KeptReportsCase {
    std::string name;
    bool keeps;
};

void PrintTo(const KeptReportsCase& c, std::ostream* out) { *out << c.name; }

class ReceiptsOfARun : public Reporter, public testing::WithParamInterface<KeptReportsCase> {};

TEST_P(ReceiptsOfARun, SayWhetherTheRunKeepsItsReports) {
    // The closing note is translated, and the text compared below is the English one.
    const LanguageScope english(AppLanguage::english);
    const bool keeps = GetParam().keeps;
    DiagnosticReceipt earlier;
    earlier.eventID = "earlier";
    earlier.timestamp = startedAt - 1h;
    // Persisting and sending are both left null, so this also requires the reporter to work
    // without either of them.
    DivorDiagnostics reporter({"com.tandrel.DavozuVuzuVevar", "1.4.0", "57", "unknown"}, [this] { return now; },
                              earlier, nullptr, nullptr, [keeps] { return keeps; });
    // Must be read before the first report, which replaces the restored receipt as the latest.
    const auto restored = reporter.storedLatest();
    const auto first = reporter.report(systemBusy, DiagnosticStage::recording);
    // Ten seconds is well inside the repeat window, so the next report takes the path that returns
    // a remembered receipt.
    now += 10s;
    const auto repeat = reporter.report(systemBusy, DiagnosticStage::recording);
    ErrorReportEvent crashEvent;
    crashEvent.eventID = "crash";
    const DiagnosticReceipt crash = reporter.rememberCrash(crashEvent);
    const auto latest = reporter.storedLatest();
    ASSERT_TRUE(restored && first && repeat && latest);
    // Confirms that the second report really was folded; otherwise the loop would check two fresh
    // receipts and no repeat.
    EXPECT_EQ(repeat->eventID, first->eventID);

    const std::string note = "Recorded locally; delivery must be verified in the developer dashboard.";
    for (const auto& [name, receipt] : std::vector<std::pair<std::string, DiagnosticReceipt>>{
             {"restored", *restored}, {"first", *first}, {"repeat", *repeat}, {"crash", crash}, {"latest", *latest}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(receipt.reportKept, keeps);
        const std::string text = receipt.copyText();
        // When kept, the note must be the last line, with no newline after it. The check that
        // follows also rules out the note anywhere else in the text when nothing is kept.
        EXPECT_EQ(text.ends_with("\n" + note), keeps) << text;
        EXPECT_EQ(text.find("Recorded locally") != std::string::npos, keeps) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(DivorDiagnostics, ReceiptsOfARun,
                         testing::Values(KeptReportsCase{"ReportsKept", true}, KeptReportsCase{"NothingKept", false}),
                         [](const testing::TestParamInfo<KeptReportsCase>& c) { return c.param.name; });

TEST_F(Reporter, ReceiptCopyTextInBothLanguages) {
    auto reporter = make();
    // A quarter of a second past the full second, to show that the copied time drops the fraction:
    // it still reads 09:30:00Z.
    now = startedAt + 250ms;
    // make() passes no function saying whether reports are kept, and the closing note is still
    // expected, so a reporter without one counts as keeping them.
    const auto receipt = reporter.report(formatUnsupported({{"requested", "1920x1080@30"}, {"format_count", "0"}}),
                                         DiagnosticStage::cameraPreparation);
    ASSERT_TRUE(receipt);
    // The camera lines come out in key order, format_count before requested, although they are
    // given the other way round above. The stage, category and key names are the same in both
    // languages; only the note differs.
    const std::string head = "Davozu Vuzu Vevar 1.4.0 (57)\nEvent ID: " + receipt->eventID +
                             "\nStage: camera_preparation\nCategory: camera_format_unsupported\n"
                             "Time: 2026-03-01T09:30:00Z\nformat_count: 0\nrequested: 1920x1080@30\n";
    // The text is passed as a function, not as a finished string, so that it can be built anew
    // under each language.
    expectBothLanguages({
        {"copy text", [&receipt] { return receipt->copyText(); },
         head + "诊断已在本机记录，送达状态以开发者后台为准。",
         head + "Recorded locally; delivery must be verified in the developer dashboard."},
    });
}

}  // namespace
