// The privacy filter as the error-report client applies it: what an event,
// a breadcrumb and a camera map may keep, and what never leaves the machine.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DavivEruZiv/Diagnostics/DivorDiagnosticPrivacy.h"
#include "DivorCaptureEngine/CaptureContracts.h"

namespace {

using json = nlohmann::json;
using Camera = std::map<std::string, std::string>;
using namespace DivorDiagnosticPrivacy;

std::string formats(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += (i == 0 ? "" : "; ") + std::string("1280x720@1.000-30.000");
    return text;
}

// ---------------------------------------------------------------- safeCamera

struct SafeCameraCase {
    std::string name;
    Camera camera;
    Camera kept;
};

void PrintTo(const SafeCameraCase& c, std::ostream* out) { *out << c.name; }

const std::vector<SafeCameraCase> safeCameraCases = {
    {"EveryKeyThatPasses",
     {{"requested", "1920x1080@30"},
      {"supported", "1280x720@1.000-30.000; 640x480@7.500-29.970"},
      {"format_count", "2"},
      {"formats_truncated", "false"},
      {"system_domain", "system"},
      {"system_code", "-16"}},
     {{"requested", "1920x1080@30"},
      {"supported", "1280x720@1.000-30.000; 640x480@7.500-29.970"},
      {"format_count", "2"},
      {"formats_truncated", "false"},
      {"system_domain", "system"},
      {"system_code", "-16"}}},
    {"UnknownKeysAndPathsAreLeftOut", {{"camera", "/dev/video0"}, {"device_name", "Integrated Camera"}}, {}},
    {"RequestedWithWords", {{"requested", "1920x1080@30fps"}}, {}},
    {"RequestedWithTrailingLineFeed", {{"requested", "1920x1080@30\n"}}, {}},
    {"ThirtyTwoSupportedFormatsKept", {{"supported", formats(32)}}, {{"supported", formats(32)}}},
    {"ThirtyThreeSupportedFormatsDroppedOthersStay",
     {{"supported", formats(33)}, {"requested", "1280x720@30"}, {"format_count", "33"}},
     {{"requested", "1280x720@30"}, {"format_count", "33"}}},
    {"SupportedLongerThan2048Dropped",
     {{"supported", formats(71)}, {"format_count", "71"}},
     {{"format_count", "71"}}},
    {"SupportedWithTrailingSeparator", {{"supported", formats(1) + "; "}}, {}},
    {"SupportedWithoutThreeDecimals", {{"supported", "1280x720@1-30"}}, {}},
    {"EmptySupported", {{"supported", ""}}, {}},
    {"FormatCountOfSixDigits", {{"format_count", "123456"}}, {}},
    {"TruncatedIsTrueOrFalseOnly", {{"formats_truncated", "yes"}}, {}},
    {"GenericDomainKept", {{"system_domain", "generic"}, {"system_code", "2"}},
     {{"system_domain", "generic"}, {"system_code", "2"}}},
    {"OtherPlatformsDomainDroppedWithItsCode", {{"system_domain", "NSPOSIXErrorDomain"}, {"system_code", "16"}}, {}},
    {"CodeWithoutDomainDropped", {{"system_code", "16"}}, {}},
    {"CodeOfThirteenDigitsDroppedDomainStays", {{"system_domain", "system"}, {"system_code", "1234567890123"}},
     {{"system_domain", "system"}}},
};

class SafeCamera : public testing::TestWithParam<SafeCameraCase> {};

TEST_P(SafeCamera, Case) { EXPECT_EQ(safeCamera(GetParam().camera), GetParam().kept); }

INSTANTIATE_TEST_SUITE_P(DiagnosticPrivacy, SafeCamera, testing::ValuesIn(safeCameraCases),
                         [](const testing::TestParamInfo<SafeCameraCase>& c) { return c.param.name; });

// -------------------------------------------------------------- safeCategory

struct SafeCategoryCase {
    std::string name;
    std::optional<std::string> category;
    bool kept;
};

void PrintTo(const SafeCategoryCase& c, std::ostream* out) { *out << c.name; }

const std::vector<SafeCategoryCase> safeCategoryCases = {
    {"None", std::nullopt, false},
    {"CaptureReason", "camera_format_unsupported", true},
    {"UnspecifiedCaptureReason", "capture_engine", true},
    {"ListedNetwork", "network", true},
    {"ListedNativeCrash", "native_crash", true},
    {"ListedLocalState", "local_state_error", true},
    {"RecordingReason", "target_display_unstable", true},
    {"ServerRejected503", "HTTP 503 / server_rejected", true},
    {"ServerRejected600", "HTTP 600 / server_rejected", false},
    {"ServerRejected50", "HTTP 50 / server_rejected", false},
    {"CancelledIsNeverReported", "cancelled", false},
    {"DeclinedConsentIsNeverReported", "consent_declined", false},
    {"TrailingLineFeed", "network\n", false},
    {"OtherCase", "Network", false},
    {"ServerText", "HTTP 503 / service down", false},
};

class SafeCategory : public testing::TestWithParam<SafeCategoryCase> {};

TEST_P(SafeCategory, Case) {
    const auto& c = GetParam();
    EXPECT_EQ(safeCategory(c.category), c.kept ? c.category : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(DiagnosticPrivacy, SafeCategory, testing::ValuesIn(safeCategoryCases),
                         [](const testing::TestParamInfo<SafeCategoryCase>& c) { return c.param.name; });

TEST(DiagnosticPrivacy, EveryCaptureReasonIsACategory) {
    for (const auto reason : allCaptureErrorReasons) {
        const std::string text(rawValue(reason));
        EXPECT_EQ(safeCategory(text), text) << text;
    }
}

// --------------------------------------------------------- scrubBreadcrumb

struct BreadcrumbCase {
    std::string name;
    ErrorReportBreadcrumb breadcrumb;
    std::optional<json> keptData;  // none: dropped
};

void PrintTo(const BreadcrumbCase& c, std::ostream* out) { *out << c.name; }

ErrorReportBreadcrumb crumb(std::optional<std::string> category, json data) {
    ErrorReportBreadcrumb breadcrumb;
    breadcrumb.category = std::move(category);
    breadcrumb.data = std::move(data);
    breadcrumb.level = "warning";
    breadcrumb.message = "the participant typed a@b.c";
    breadcrumb.type = "user";
    breadcrumb.timestamp = ErrorReportTime(std::chrono::seconds(1'800'000'000));
    return breadcrumb;
}

const std::vector<BreadcrumbCase> breadcrumbCases = {
    {"LifecyclePhaseKeptPathDropped",
     crumb("divor.lifecycle", {{"phase", "capturing"}, {"path", "/home/ana/data"}}), json{{"phase", "capturing"}}},
    {"OperationStageKept", crumb("divor.operation", {{"stage", "camera_preparation"}}),
     json{{"stage", "camera_preparation"}}},
    {"UnknownPhaseAndStageLeaveEmptyData", crumb("divor.lifecycle", {{"phase", "Capturing"}, {"stage", "crashes"}}),
     json::object()},
    {"NonTextValuesNeverPass", crumb("divor.operation", {{"stage", 7}, {"phase", json::array({"capturing"})}}),
     json::object()},
    {"NavigationDropped", crumb("navigation", {{"phase", "capturing"}}), std::nullopt},
    {"NetworkDropped", crumb("http", {}), std::nullopt},
    {"ConsoleDropped", crumb("console", {}), std::nullopt},
    {"NoCategoryDropped", crumb(std::nullopt, {{"phase", "capturing"}}), std::nullopt},
};

class ScrubBreadcrumb : public testing::TestWithParam<BreadcrumbCase> {};

TEST_P(ScrubBreadcrumb, Case) {
    const auto& c = GetParam();
    const auto scrubbed = scrubBreadcrumb(c.breadcrumb);
    ASSERT_EQ(scrubbed.has_value(), c.keptData.has_value());
    if (!scrubbed) return;
    EXPECT_EQ(scrubbed->data, *c.keptData);
    EXPECT_EQ(scrubbed->category, c.breadcrumb.category);
    EXPECT_EQ(scrubbed->timestamp, c.breadcrumb.timestamp);
    EXPECT_EQ(scrubbed->level, "info");
    EXPECT_FALSE(scrubbed->message || scrubbed->type);
}

INSTANTIATE_TEST_SUITE_P(DiagnosticPrivacy, ScrubBreadcrumb, testing::ValuesIn(breadcrumbCases),
                         [](const testing::TestParamInfo<BreadcrumbCase>& c) { return c.param.name; });

// --------------------------------------------------------------------- scrub

struct ScrubCase {
    std::string name;
    std::function<void(ErrorReportEvent&)> prepare;
    std::function<void(const ErrorReportEvent&)> check;
};

void PrintTo(const ScrubCase& c, std::ostream* out) { *out << c.name; }

const std::string releaseName = "com.tandrel.DavozuVuzuVevar@1.2+34";
const std::string sha = "0123456789abcdef0123456789ABCDEF01234567";

// A handled report as the diagnostics make one, with everything that must
// not leave added by whoever touched it.
ErrorReportEvent handledReport() {
    ErrorReportEvent event;
    event.eventID = "0123456789abcdef0123456789abcdef";
    event.level = "error";
    event.timestamp = ErrorReportTime(std::chrono::seconds(1'800'000'000));
    event.platform = "cocoa";
    event.release = releaseName;
    event.dist = "34";
    event.environment = "production";
    event.sdk = {{"name", "someone-else"}, {"version", "9"}, {"integrations", {"all"}}};
    event.user = ErrorReportUser{"participant-7", "ana@example.org", "Ana Lima", "203.0.113.9"};
    event.serverName = "anas-laptop";
    event.extra = {{"email", "ana@example.org"}};
    event.request = {{"url", "https://cp.example.org/v1?token=secret"}};
    event.tags = {{"diagnostic_stage", "upload"},
                  {"diagnostic_category", "HTTP 503 / server_rejected"},
                  {"source_sha", sha},
                  {"lifecycle_phase", "workspaceIdle"},
                  {"email", "ana@example.org"}};
    event.message = "upload failed for ana@example.org";
    event.fingerprint = std::vector<std::string>{"custom"};
    event.contexts = {{"os", {{"name", "debian"}, {"version", "12"}, {"build", "6.1.0-18-amd64"}}},
                      {"device",
                       {{"model", "ThinkPad_X1_Carbon_Gen_11"}, {"family", "ThinkPad_X1"}, {"arch", "x86_64"}}},
                      {"app", {{"app_name", "DavivEruZiv"}}}};
    return event;
}

ErrorReportFrame frame(std::string fileName) {
    ErrorReportFrame result;
    result.instructionAddress = 0x7f0000001234;
    result.imageAddress = 0x7f0000000000;
    result.symbolAddress = 0x7f0000001200;
    result.inApp = true;
    result.function = "VideoRecorder::finish";
    result.fileName = std::move(fileName);
    result.absolutePath = "/home/ana/src/DivorCaptureEngine/VideoRecorder.cpp";
    result.package = "/opt/divor/bin/DavivEruZiv";
    result.module = "/opt/divor/lib/module.so";
    result.lineNumber = 120;
    result.columnNumber = 7;
    result.variables = {{"email", "ana@example.org"}};
    return result;
}

ErrorReportException nativeException(std::string type) {
    ErrorReportException exception;
    exception.type = std::move(type);
    exception.value = "cannot open /home/ana/data/session_1/video.mp4";
    exception.module = "/opt/divor/bin/DavivEruZiv";
    exception.threadID = 4242;
    exception.stackTrace = ErrorReportStackTrace{{frame("/home/ana/src/VideoRecorder.cpp")}, {{"rip", "0x1"}}};
    exception.mechanism = ErrorReportMechanism{"signal", false, true, "free text", {{"signal", 11}}};
    return exception;
}

const std::vector<ScrubCase> scrubCases = {
    {"PersonalDataLeavesOnlyANeutralUser", [](ErrorReportEvent&) {},
     [](const ErrorReportEvent& e) {
         EXPECT_EQ(e.toJSON().at("user"), (json{{"ip_address", "0.0.0.0"}}));
         EXPECT_FALSE(e.serverName);
         EXPECT_TRUE(e.extra.is_null());
         EXPECT_TRUE(e.request.is_null());
         EXPECT_EQ(e.tags.count("email"), 0u);
         const std::string text = e.toJSON().dump();
         for (const char* secret : {"ana@", "Ana Lima", "participant-7", "anas-laptop", "secret", "203.0.113.9"}) {
             EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
         }
     }},
    {"FixedPlatformAndClientRecord", [](ErrorReportEvent&) {},
     [](const ErrorReportEvent& e) {
         EXPECT_EQ(e.platform, "native");
         EXPECT_EQ(e.sdk, (json{{"name", "divor-error-reporter"}, {"version", "1"}}));
         EXPECT_EQ(e.eventID, "0123456789abcdef0123456789abcdef");
         EXPECT_EQ(e.level, "error");
         EXPECT_EQ(e.timestamp, ErrorReportTime(std::chrono::seconds(1'800'000'000)));
     }},
    {"AllowedTagsKept", [](ErrorReportEvent&) {},
     [](const ErrorReportEvent& e) {
         EXPECT_EQ(e.tags, (std::map<std::string, std::string>{{"diagnostic_stage", "upload"},
                                                               {"diagnostic_category", "HTTP 503 / server_rejected"},
                                                               {"source_sha", sha},
                                                               {"lifecycle_phase", "workspaceIdle"}}));
     }},
    {"HandledReportGetsMessageAndFingerprint", [](ErrorReportEvent&) {},
     [](const ErrorReportEvent& e) {
         EXPECT_EQ(e.message, "Collector upload: HTTP 503 / server_rejected");
         EXPECT_EQ(e.fingerprint,
                   (std::vector<std::string>{"divor-handled-v1", "upload", "HTTP 503 / server_rejected"}));
         EXPECT_TRUE(e.exceptions.empty());
     }},
    {"ServerRejected600LosesCategoryAndFingerprint",
     [](ErrorReportEvent& e) { e.tags["diagnostic_category"] = "HTTP 600 / server_rejected"; },
     [](const ErrorReportEvent& e) {
         EXPECT_EQ(e.message, "Collector upload: diagnostic_error");
         EXPECT_FALSE(e.fingerprint);
         EXPECT_EQ(e.tags.count("diagnostic_category"), 0u);
     }},
    {"ServerRejected50LosesCategoryAndFingerprint",
     [](ErrorReportEvent& e) { e.tags["diagnostic_category"] = "HTTP 50 / server_rejected"; },
     [](const ErrorReportEvent& e) {
         EXPECT_EQ(e.message, "Collector upload: diagnostic_error");
         EXPECT_FALSE(e.fingerprint);
     }},
    {"UnknownStageReadsUnknown", [](ErrorReportEvent& e) { e.tags["diagnostic_stage"] = "Upload"; },
     [](const ErrorReportEvent& e) {
         EXPECT_EQ(e.message, "Collector unknown: HTTP 503 / server_rejected");
         EXPECT_FALSE(e.fingerprint);
         EXPECT_EQ(e.tags.count("diagnostic_stage"), 0u);
     }},
    {"NonReleaseCodeSHADropped", [](ErrorReportEvent& e) { e.tags["source_sha"] = "unknown"; },
     [](const ErrorReportEvent& e) { EXPECT_EQ(e.tags.count("source_sha"), 0u); }},
    {"PhaseOfAnotherSpellingDropped", [](ErrorReportEvent& e) { e.tags["lifecycle_phase"] = "WorkspaceIdle"; },
     [](const ErrorReportEvent& e) { EXPECT_EQ(e.tags.count("lifecycle_phase"), 0u); }},
    {"ReleaseKept", [](ErrorReportEvent&) {}, [](const ErrorReportEvent& e) { EXPECT_EQ(e.release, releaseName); }},
    {"ReleaseWithLetterDropped", [](ErrorReportEvent& e) { e.release = "com.tandrel.DavozuVuzuVevar@1.2b+34"; },
     [](const ErrorReportEvent& e) { EXPECT_FALSE(e.release); }},
    {"ReleaseOfAnotherBundleDropped", [](ErrorReportEvent& e) { e.release = "com.example.Other@1.2+34"; },
     [](const ErrorReportEvent& e) { EXPECT_FALSE(e.release); }},
    {"ReleaseWithEmptyBuildDropped", [](ErrorReportEvent& e) { e.release = "com.tandrel.DavozuVuzuVevar@1.2+"; },
     [](const ErrorReportEvent& e) { EXPECT_FALSE(e.release); }},
    {"ReleaseEndingInLineFeedDropped", [](ErrorReportEvent& e) { e.release = releaseName + "\n"; },
     [](const ErrorReportEvent& e) { EXPECT_FALSE(e.release); }},
    {"DistOfTwelveDigitsKept", [](ErrorReportEvent& e) { e.dist = "123456789012"; },
     [](const ErrorReportEvent& e) { EXPECT_EQ(e.dist, "123456789012"); }},
    {"DistOfThirteenDigitsDropped", [](ErrorReportEvent& e) { e.dist = "1234567890123"; },
     [](const ErrorReportEvent& e) { EXPECT_FALSE(e.dist); }},
    {"DistWithLetterDropped", [](ErrorReportEvent& e) { e.dist = "34a"; },
     [](const ErrorReportEvent& e) { EXPECT_FALSE(e.dist); }},
    {"StagingBecomesProduction", [](ErrorReportEvent& e) { e.environment = "staging"; },
     [](const ErrorReportEvent& e) { EXPECT_EQ(e.environment, "production"); }},
    {"MissingEnvironmentBecomesProduction", [](ErrorReportEvent& e) { e.environment.reset(); },
     [](const ErrorReportEvent& e) { EXPECT_EQ(e.environment, "production"); }},
    {"VerificationEnvironmentStays", [](ErrorReportEvent& e) { e.environment = "diagnostics-verification"; },
     [](const ErrorReportEvent& e) { EXPECT_EQ(e.environment, "diagnostics-verification"); }},
    {"CrashKeepsExceptionsWithFixedValueAndNoMessage",
     [](ErrorReportEvent& e) { e.exceptions = {nativeException("SIGSEGV"), nativeException("std::runtime_error")}; },
     [](const ErrorReportEvent& e) {
         ASSERT_EQ(e.exceptions.size(), 2u);
         EXPECT_EQ(e.exceptions[0].type, "SIGSEGV");
         EXPECT_EQ(e.exceptions[1].type, "std::runtime_error");
         for (const auto& exception : e.exceptions) {
             EXPECT_EQ(exception.value, "Native exception; inspect the stack trace");
             EXPECT_EQ(exception.threadID, 4242);
             EXPECT_FALSE(exception.module);
             EXPECT_EQ(exception.mechanism, (ErrorReportMechanism{"signal", false, true, std::nullopt, nullptr}));
         }
         EXPECT_FALSE(e.message);
         EXPECT_FALSE(e.fingerprint);
     }},
    {"ExceptionTypeWithSlashBecomesNativeException",
     [](ErrorReportEvent& e) { e.exceptions = {nativeException("/home/ana/crash")}; },
     [](const ErrorReportEvent& e) { EXPECT_EQ(e.exceptions.at(0).type, "NativeException"); }},
    {"ExceptionTypeOf101CharactersBecomesNativeException",
     [](ErrorReportEvent& e) { e.exceptions = {nativeException(std::string(101, 'E'))}; },
     [](const ErrorReportEvent& e) { EXPECT_EQ(e.exceptions.at(0).type, "NativeException"); }},
    {"ExceptionTypeOf100CharactersKept",
     [](ErrorReportEvent& e) { e.exceptions = {nativeException(std::string(100, 'E'))}; },
     [](const ErrorReportEvent& e) { EXPECT_EQ(e.exceptions.at(0).type, std::string(100, 'E')); }},
    {"MechanismTypeWithSpaceBecomesGeneric",
     [](ErrorReportEvent& e) {
         e.exceptions = {nativeException("SIGABRT")};
         e.exceptions[0].mechanism->type = "signal handler";
     },
     [](const ErrorReportEvent& e) { EXPECT_EQ(e.exceptions.at(0).mechanism->type, "generic"); }},
    {"FramesKeepOnlyFileNames",
     [](ErrorReportEvent& e) {
         e.stackTrace = ErrorReportStackTrace{{frame("/home/ana/src/VideoRecorder.cpp"), frame("main.cpp")},
                                              {{"rsp", "0x7ffd"}}};
     },
     [](const ErrorReportEvent& e) {
         ASSERT_TRUE(e.stackTrace);
         EXPECT_TRUE(e.stackTrace->registers.empty());
         ASSERT_EQ(e.stackTrace->frames.size(), 2u);
         const auto& first = e.stackTrace->frames[0];
         EXPECT_EQ(first.fileName, "VideoRecorder.cpp");
         EXPECT_EQ(first.package, "DavivEruZiv");
         EXPECT_EQ(first.module, "module.so");
         EXPECT_FALSE(first.absolutePath);
         EXPECT_TRUE(first.variables.is_null());
         EXPECT_EQ(first.instructionAddress, 0x7f0000001234u);
         EXPECT_EQ(first.imageAddress, 0x7f0000000000u);
         EXPECT_EQ(first.symbolAddress, 0x7f0000001200u);
         EXPECT_EQ(first.inApp, true);
         EXPECT_EQ(first.function, "VideoRecorder::finish");
         EXPECT_EQ(first.lineNumber, 120);
         EXPECT_EQ(first.columnNumber, 7);
         EXPECT_EQ(e.stackTrace->frames[1].fileName, "main.cpp");
     }},
    {"AddressesAndPathsKeepOnlyAFileName",
     [](ErrorReportEvent& e) {
         e.stackTrace = ErrorReportStackTrace{{frame("https://cdn.example.org/a/player.js?token=abc#L3"),
                                               frame("libdivor.so#section"), frame("/usr/lib/"),
                                               frame("10.1.2.3"), frame("my notes.txt")},
                                              {}};
     },
     [](const ErrorReportEvent& e) {
         ASSERT_TRUE(e.stackTrace);
         std::vector<std::optional<std::string>> names;
         for (const auto& f : e.stackTrace->frames) names.push_back(f.fileName);
         EXPECT_EQ(names, (std::vector<std::optional<std::string>>{"player.js", "libdivor.so", "lib", std::nullopt,
                                                                   std::nullopt}));
     }},
    {"FunctionsAreIdentifiersOnly",
     [](ErrorReportEvent& e) {
         ErrorReportStackTrace stack;
         for (const char* function : {"main", "CrashHandler::install", "_ZN12VideoWriter6finishEv",
                                      "operator() const", "ana@example.org", "std::vector<int>::at", ":x", "a:b"}) {
             ErrorReportFrame f = frame("main.cpp");
             f.function = function;
             stack.frames.push_back(f);
         }
         e.stackTrace = stack;
     },
     [](const ErrorReportEvent& e) {
         ASSERT_TRUE(e.stackTrace);
         std::vector<std::optional<std::string>> functions;
         for (const auto& f : e.stackTrace->frames) functions.push_back(f.function);
         EXPECT_EQ(functions, (std::vector<std::optional<std::string>>{
                                  "main", "CrashHandler::install", "_ZN12VideoWriter6finishEv", std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
     }},
    {"ExceptionAndMechanismTypesAreWords",
     [](ErrorReportEvent& e) {
         e.exceptions = {nativeException("SIG10"), nativeException("camera.error"), nativeException("Error: x"),
                         nativeException("bad-alloc")};
         e.exceptions[1].mechanism->type = "os.signal";
         e.exceptions[2].mechanism->type = "a:b";
         e.exceptions[3].mechanism->type = "cpp-exception";
     },
     [](const ErrorReportEvent& e) {
         ASSERT_EQ(e.exceptions.size(), 4u);
         EXPECT_EQ(e.exceptions[0].type, "SIG10");
         EXPECT_EQ(e.exceptions[0].mechanism->type, "signal");
         for (std::size_t i = 1; i < 4; ++i) {
             EXPECT_EQ(e.exceptions[i].type, "NativeException");
             EXPECT_EQ(e.exceptions[i].mechanism->type, "generic");
         }
     }},
    {"ImagesOfAnotherKindLeftOutIdentifiersChecked",
     [](ErrorReportEvent& e) {
         e.debugImages = std::vector<ErrorReportDebugImage>{
             {.type = "elf", .debugID = "ana@example.org", .codeFile = "/usr/lib/libc.so.6"},
             {.type = "Ana Kowalska", .codeFile = "/usr/lib/libm.so.6"},
         };
     },
     [](const ErrorReportEvent& e) {
         ASSERT_TRUE(e.debugImages);
         EXPECT_EQ(*e.debugImages,
                   (std::vector<ErrorReportDebugImage>{{.type = "elf", .codeFile = "libc.so.6"}}));
     }},
    {"UnknownLevelBecomesError", [](ErrorReportEvent& e) { e.level = "ana@example.org"; },
     [](const ErrorReportEvent& e) { EXPECT_EQ(e.level, "error"); }},
    {"EventIdentifierOfAnotherFormReplaced", [](ErrorReportEvent& e) { e.eventID = "ana@example.org"; },
     [](const ErrorReportEvent& e) {
         EXPECT_EQ(e.eventID.size(), 32u);
         EXPECT_EQ(e.eventID.find_first_not_of("0123456789abcdef"), std::string::npos);
     }},
    {"ThreadsNamedMainOrWorker",
     [](ErrorReportEvent& e) {
         e.threads = std::vector<ErrorReportThread>{
             {1, "divor-mac-app.capture", false, true, true, std::nullopt},
             {2, "com.anas.queue", true, false, false, ErrorReportStackTrace{{frame("/home/a/x.cpp")}, {}}},
             {3, "divor-reports", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         };
     },
     [](const ErrorReportEvent& e) {
         ASSERT_TRUE(e.threads);
         ASSERT_EQ(e.threads->size(), 3u);
         EXPECT_EQ((*e.threads)[0], (ErrorReportThread{1, "main", false, true, true, std::nullopt}));
         EXPECT_EQ((*e.threads)[1].name, "worker");
         EXPECT_EQ((*e.threads)[1].crashed, true);
         EXPECT_EQ((*e.threads)[1].stackTrace->frames.at(0).fileName, "x.cpp");
         EXPECT_EQ((*e.threads)[2].name, "worker");
     }},
    {"DebugImagesKeepTheFileName",
     [](ErrorReportEvent& e) {
         e.debugImages = std::vector<ErrorReportDebugImage>{
             {"elf", "b5381a45-7c1e-4e33-9e7b-0e5c3d1a2b3c", "451a38b5", "/usr/lib/x86_64-linux-gnu/libQt6Core.so.6",
              "/usr/lib/debug/libQt6Core.so.6.debug", 0x7f10, 0x0, 0x5000},
             {"elf", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         };
     },
     [](const ErrorReportEvent& e) {
         ASSERT_TRUE(e.debugImages);
         EXPECT_EQ((*e.debugImages)[0],
                   (ErrorReportDebugImage{"elf", "b5381a45-7c1e-4e33-9e7b-0e5c3d1a2b3c", std::nullopt,
                                          "libQt6Core.so.6", std::nullopt, 0x7f10, 0x0, 0x5000}));
         EXPECT_FALSE((*e.debugImages)[1].codeFile);
     }},
    {"NoThreadsOrImagesStayNone", [](ErrorReportEvent&) {},
     [](const ErrorReportEvent& e) { EXPECT_FALSE(e.threads || e.debugImages || e.stackTrace || e.breadcrumbs); }},
    {"MachineContextsKept", [](ErrorReportEvent&) {},
     [](const ErrorReportEvent& e) {
         EXPECT_EQ(e.contexts, (json{{"os", {{"name", "debian"}, {"version", "12"}, {"build", "6.1.0-18-amd64"}}},
                                     {"device",
                                      {{"model", "ThinkPad_X1_Carbon_Gen_11"},
                                       {"family", "ThinkPad_X1"},
                                       {"arch", "x86_64"}}}}));
     }},
    {"MachineNamesWithSpacesOrWithoutLettersDropped",
     [](ErrorReportEvent& e) {
         e.contexts["device"]["model"] = "ThinkPad X1 Carbon Gen 11";
         e.contexts["device"]["family"] = "10.0.0.7";
     },
     [](const ErrorReportEvent& e) { EXPECT_EQ(e.contexts.at("device"), (json{{"arch", "x86_64"}})); }},
    {"KernelReleasesKeptAddressesNot",
     [](ErrorReportEvent& e) { e.contexts["os"]["build"] = "5.14.0-362.8.1.el9_3.x86_64"; },
     [](const ErrorReportEvent& e) { EXPECT_EQ(e.contexts.at("os").at("build"), "5.14.0-362.8.1.el9_3.x86_64"); }},
    {"OsNameWithSlashDropped",
     [](ErrorReportEvent& e) {
         e.contexts["os"]["name"] = "Debian GNU/Linux";
         e.contexts["os"]["kernel_version"] = "6.1.0";
         e.contexts["device"] = {{"model", 7}, {"arch", "x86_64\n"}, {"family", std::string(81, 'a')}};
     },
     [](const ErrorReportEvent& e) {
         EXPECT_EQ(e.contexts.at("os"), (json{{"version", "12"}, {"build", "6.1.0-18-amd64"}}));
         EXPECT_EQ(e.contexts.at("device"), json::object());
     }},
    {"ContextsAlwaysHoldOsAndDevice", [](ErrorReportEvent& e) { e.contexts = json::object(); },
     [](const ErrorReportEvent& e) {
         EXPECT_EQ(e.contexts, (json{{"os", json::object()}, {"device", json::object()}}));
     }},
    {"CameraContextFiltered",
     [](ErrorReportEvent& e) {
         e.contexts["camera_capture"] = {
             {"requested", "1920x1080@30"},
             {"camera", "/dev/video0"},
             {"format_count", 3},
             {"system_domain", "system"}};
     },
     [](const ErrorReportEvent& e) {
         EXPECT_EQ(e.contexts.at("camera_capture"), (json{{"requested", "1920x1080@30"}, {"system_domain", "system"}}));
     }},
    {"CameraContextWithNothingAllowedLeftOut",
     [](ErrorReportEvent& e) { e.contexts["camera_capture"] = {{"camera", "/dev/video0"}}; },
     [](const ErrorReportEvent& e) { EXPECT_FALSE(e.contexts.contains("camera_capture")); }},
    {"BreadcrumbsFilteredInOrder",
     [](ErrorReportEvent& e) {
         e.breadcrumbs = std::vector<ErrorReportBreadcrumb>{crumb("divor.lifecycle", {{"phase", "preparing"}}),
                                                            crumb("navigation", {}),
                                                            crumb("divor.operation", {{"stage", "recording"}})};
     },
     [](const ErrorReportEvent& e) {
         ASSERT_TRUE(e.breadcrumbs);
         ASSERT_EQ(e.breadcrumbs->size(), 2u);
         EXPECT_EQ((*e.breadcrumbs)[0].data, (json{{"phase", "preparing"}}));
         EXPECT_EQ((*e.breadcrumbs)[1].data, (json{{"stage", "recording"}}));
     }},
};

class Scrub : public testing::TestWithParam<ScrubCase> {};

TEST_P(Scrub, Case) {
    ErrorReportEvent event = handledReport();
    GetParam().prepare(event);
    const ErrorReportEvent scrubbed = scrub(event);
    GetParam().check(scrubbed);
    // Scrubbing what was scrubbed changes nothing.
    EXPECT_EQ(scrub(scrubbed), scrubbed);
}

INSTANTIATE_TEST_SUITE_P(DiagnosticPrivacy, Scrub, testing::ValuesIn(scrubCases),
                         [](const testing::TestParamInfo<ScrubCase>& c) { return c.param.name; });

// ------------------------------------------------------ personal data table

// Every place an event can carry text, filled with one datum.
struct EventField {
    const char* name;
    std::function<void(ErrorReportEvent&, const std::string&)> put;
    // Takes one word (a function, type, file or machine name), which by its
    // shape alone cannot be told from a user name or a serial number.
    bool takesAWord = false;
};

ErrorReportFrame& firstFrame(ErrorReportEvent& e) { return e.exceptions.at(0).stackTrace->frames.at(0); }
ErrorReportDebugImage& firstImage(ErrorReportEvent& e) { return e.debugImages->at(0); }
ErrorReportBreadcrumb& firstCrumb(ErrorReportEvent& e) { return e.breadcrumbs->at(0); }

const std::vector<EventField> eventFields = {
    {"level", [](ErrorReportEvent& e, const std::string& v) { e.level = v; }},
    {"event_id", [](ErrorReportEvent& e, const std::string& v) { e.eventID = v; }},
    {"release", [](ErrorReportEvent& e, const std::string& v) { e.release = v; }},
    {"dist", [](ErrorReportEvent& e, const std::string& v) { e.dist = v; }},
    {"environment", [](ErrorReportEvent& e, const std::string& v) { e.environment = v; }},
    {"user", [](ErrorReportEvent& e, const std::string& v) { e.user = ErrorReportUser{v, v, v, v}; }},
    {"server_name", [](ErrorReportEvent& e, const std::string& v) { e.serverName = v; }},
    {"extra", [](ErrorReportEvent& e, const std::string& v) { e.extra = {{"note", v}}; }},
    {"request", [](ErrorReportEvent& e, const std::string& v) { e.request = {{"url", v}}; }},
    {"tag diagnostic_stage", [](ErrorReportEvent& e, const std::string& v) { e.tags["diagnostic_stage"] = v; }},
    {"tag diagnostic_category",
     [](ErrorReportEvent& e, const std::string& v) { e.tags["diagnostic_category"] = v; }},
    {"tag source_sha", [](ErrorReportEvent& e, const std::string& v) { e.tags["source_sha"] = v; }},
    {"tag lifecycle_phase", [](ErrorReportEvent& e, const std::string& v) { e.tags["lifecycle_phase"] = v; }},
    {"other tag", [](ErrorReportEvent& e, const std::string& v) { e.tags["user"] = v; }},
    {"message", [](ErrorReportEvent& e, const std::string& v) { e.message = v; }},
    {"fingerprint", [](ErrorReportEvent& e, const std::string& v) { e.fingerprint = std::vector<std::string>{v}; }},
    {"exception type", [](ErrorReportEvent& e, const std::string& v) { e.exceptions.at(0).type = v; }, true},
    {"exception value", [](ErrorReportEvent& e, const std::string& v) { e.exceptions.at(0).value = v; }},
    {"exception module", [](ErrorReportEvent& e, const std::string& v) { e.exceptions.at(0).module = v; }},
    {"mechanism type", [](ErrorReportEvent& e, const std::string& v) { e.exceptions.at(0).mechanism->type = v; },
     true},
    {"mechanism description",
     [](ErrorReportEvent& e, const std::string& v) { e.exceptions.at(0).mechanism->description = v; }},
    {"mechanism data",
     [](ErrorReportEvent& e, const std::string& v) { e.exceptions.at(0).mechanism->data = {{"note", v}}; }},
    {"frame function", [](ErrorReportEvent& e, const std::string& v) { firstFrame(e).function = v; }, true},
    {"frame file name", [](ErrorReportEvent& e, const std::string& v) { firstFrame(e).fileName = v; }, true},
    {"frame absolute path", [](ErrorReportEvent& e, const std::string& v) { firstFrame(e).absolutePath = v; }},
    {"frame package", [](ErrorReportEvent& e, const std::string& v) { firstFrame(e).package = v; }, true},
    {"frame module", [](ErrorReportEvent& e, const std::string& v) { firstFrame(e).module = v; }, true},
    {"frame variables", [](ErrorReportEvent& e, const std::string& v) { firstFrame(e).variables = {{"v", v}}; }},
    {"registers",
     [](ErrorReportEvent& e, const std::string& v) { e.exceptions.at(0).stackTrace->registers["rax"] = v; }},
    {"thread name", [](ErrorReportEvent& e, const std::string& v) { e.threads->at(0).name = v; }},
    {"image type", [](ErrorReportEvent& e, const std::string& v) { firstImage(e).type = v; }},
    {"image debug_id", [](ErrorReportEvent& e, const std::string& v) { firstImage(e).debugID = v; }},
    {"image code_id", [](ErrorReportEvent& e, const std::string& v) { firstImage(e).codeID = v; }},
    {"image code_file", [](ErrorReportEvent& e, const std::string& v) { firstImage(e).codeFile = v; }, true},
    {"image debug_file", [](ErrorReportEvent& e, const std::string& v) { firstImage(e).debugFile = v; }},
    {"os name", [](ErrorReportEvent& e, const std::string& v) { e.contexts["os"]["name"] = v; }, true},
    {"os version", [](ErrorReportEvent& e, const std::string& v) { e.contexts["os"]["version"] = v; }},
    {"os build", [](ErrorReportEvent& e, const std::string& v) { e.contexts["os"]["build"] = v; }},
    {"device model", [](ErrorReportEvent& e, const std::string& v) { e.contexts["device"]["model"] = v; }, true},
    {"device family", [](ErrorReportEvent& e, const std::string& v) { e.contexts["device"]["family"] = v; }, true},
    {"device arch", [](ErrorReportEvent& e, const std::string& v) { e.contexts["device"]["arch"] = v; }, true},
    {"other context", [](ErrorReportEvent& e, const std::string& v) { e.contexts["app"]["app_name"] = v; }},
    {"camera",
     [](ErrorReportEvent& e, const std::string& v) {
         e.contexts["camera_capture"] = {{"requested", v},     {"supported", v},   {"format_count", v},
                                         {"formats_truncated", v}, {"system_domain", v}, {"camera", v}};
     }},
    {"camera code",
     [](ErrorReportEvent& e, const std::string& v) {
         e.contexts["camera_capture"] = {{"system_domain", "system"}, {"system_code", v}};
     }},
    {"breadcrumb texts",
     [](ErrorReportEvent& e, const std::string& v) {
         firstCrumb(e).message = v;
         firstCrumb(e).type = v;
         firstCrumb(e).level = v;
     }},
    {"breadcrumb category", [](ErrorReportEvent& e, const std::string& v) { firstCrumb(e).category = v; }},
    {"breadcrumb data",
     [](ErrorReportEvent& e, const std::string& v) { firstCrumb(e).data = {{"phase", v}, {"stage", v}, {"n", v}}; }},
};

struct PersonalDatum {
    std::string name;
    std::string value;
    // What must not be found in the written event.
    std::vector<std::string> traces;
    // A single word, which a field that takes a word keeps as it is.
    bool isAWord = false;
};

void PrintTo(const PersonalDatum& d, std::ostream* out) { *out << d.name; }

const std::vector<PersonalDatum> personalData = {
    {"EMail", "ana.kowalska@example.org", {"ana.kowalska@example.org", "example.org"}},
    {"BearerToken", "Bearer 4f1e9c2a7b3d5e6f8a0b1c2d3e4f5a6b", {"4f1e9c2a7b3d5e6f8a0b1c2d3e4f5a6b"}},
    {"JWT",
     "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJhbmEua293YWxza2FAZXhhbXBsZS5vcmcifQ."
     "Qm9ndXNTaWduYXR1cmVGb3JUZXN0c09ubHkxMjM0NTY",
     {"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9", "eyJzdWIiOiJhbmEua293YWxza2FAZXhhbXBsZS5vcmcifQ",
      "Qm9ndXNTaWduYXR1cmVGb3JUZXN0c09ubHkxMjM0NTY"}},
    {"PresignedURL",
     "https://uploads.example.org/sessions/0f3c/video.mp4?X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20261214"
     "&X-Amz-Signature=9d2f6b0c1a7e4d3b",
     {"uploads.example.org", "AKIAIOSFODNN7EXAMPLE", "9d2f6b0c1a7e4d3b", "X-Amz"}},
    {"HomePath", "/home/ana.kowalska/Videos/DavivEruZiv/session_1/video.mp4", {"/home/", "ana.kowalska"}},
    {"UserName", "ana.kowalska", {"ana.kowalska"}, true},
    {"FullName", "Ana Kowalska", {"Kowalska"}},
    {"IPv4", "192.168.17.42", {"192.168.17.42"}},
    {"IPv6", "2001:db8:85a3::8a2e:370:7334", {"2001:db8", "8a2e:370:7334"}},
    {"SerialNumber", "PF2K9QXZ", {"PF2K9QXZ"}, true},
};

// A crash event with every part present, so that each field has a place.
ErrorReportEvent everyPart() {
    ErrorReportEvent event = handledReport();
    event.exceptions = {nativeException("SIGSEGV")};
    event.threads = std::vector<ErrorReportThread>{{.id = 1, .name = "main", .main = true}};
    event.debugImages = std::vector<ErrorReportDebugImage>{
        {.type = "elf", .debugID = "b5381a45-7c1e-4e33-9e7b-0e5c3d1a2b3c", .codeFile = "/usr/lib/libc.so.6"}};
    event.breadcrumbs = std::vector<ErrorReportBreadcrumb>{crumb("divor.lifecycle", {{"phase", "capturing"}})};
    return event;
}

class PersonalDataInEveryField : public testing::TestWithParam<PersonalDatum> {};

TEST_P(PersonalDataInEveryField, NeverReachesTheWrittenEvent) {
    const PersonalDatum& datum = GetParam();
    for (const EventField& field : eventFields) {
        // A field that keeps one word keeps this word: nothing tells it from
        // a function or file name; what it never keeps is more than one.
        if (datum.isAWord && field.takesAWord) continue;
        ErrorReportEvent event = everyPart();
        field.put(event, datum.value);
        const std::string written = scrub(event).toJSON().dump();
        for (const std::string& trace : datum.traces) {
            EXPECT_EQ(written.find(trace), std::string::npos) << trace << " passed through " << field.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DiagnosticPrivacy, PersonalDataInEveryField, testing::ValuesIn(personalData),
                         [](const testing::TestParamInfo<PersonalDatum>& d) { return d.param.name; });

TEST(DiagnosticPrivacy, PhasesAreTheElevenCaseNames) {
    EXPECT_EQ(phases(), (std::set<std::string>{"launching", "identifying", "consenting", "claiming", "workspaceIdle",
                                               "preparing", "capturing", "finalizing", "cleaningUp",
                                               "switchingIdentity", "quitting"}));
}

}  // namespace
