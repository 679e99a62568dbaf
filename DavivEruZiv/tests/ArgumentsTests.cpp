/*
 * Checks how Arguments::parse turns a list of words into settings, and which message a bad list
 * ends in. Most of it is a table whose rows hold the words and either an expected error or a check
 * of the result; one parameterised test runs them all. The rows show two stages: a walk over the
 * words that stops at the first bad number, missing value or unknown option, and then checks of
 * mode, preview and head bucket. Separate tests cover the drawn seed, the cancellation token
 * shared by copies, and control-plane addresses, whose acceptance also depends on the environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DavivEruZiv/Services/RuntimeError.h"
#include "DivorMacCore/ControlPlane/ControlPlaneURLPolicy.h"

namespace {

using Args = std::vector<std::string>;
using Check = std::function<void(const Arguments&)>;

// One row of the table. `name` becomes the test's name and so must be unique and made of letters,
// digits or underscores. `error` is compared with the whole message, and `check` runs only when
// `error` is empty.
struct ParseCase {
    std::string name;
    Args arguments;
    std::string error;  // empty: the parse succeeds
    // The default does nothing, so rows that expect an error can leave it out; calling an empty
    // std::function would throw.
    Check check = [](const Arguments&) {};
};

void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

// Mode is checked after the walk and before the preview and the head bucket: when all three are
// wrong, this is the message. Because only the final value is checked, a later --mode simply
// replaces an earlier one.
const std::string modeList = "--mode must be one of: full, grid, pursuit, random";
// Second of the checks after the walk, ahead of the head bucket. The names must match in case, so
// "Available" is refused.
const std::string previewList =
    "--preview-workspace must be one of: available, preparation, uploading, locked, failed, complete";
// Refused are an empty label and one with a comma, line feed or carriage return, each of which
// would upset a plain CSV field. Bytes that are not UTF-8 get a message of their own, while "左_15"
// passes. As the last check after the walk, it gives way to an unknown argument further along:
// "a,b" followed by --bogus reports --bogus.
const std::string headBucket = "--head-bucket must be a nonempty CSV-safe label";
// Numbers are checked as they are read, so "--fps 0 --fps 30" fails although the later value is
// good. Zero, a minus sign, a decimal point, a leading space, an exponent and 2147483648, one more
// than a signed 32-bit integer holds, all end here; "+30" is accepted. The ceiling has its own
// message: 1000 passes, 1001 does not.
const std::string fpsError = "--fps must be a positive integer";
// The range is that of an unsigned 64-bit integer: 18446744073709551615 passes and one more fails.
// A plus sign is accepted, but a minus sign is refused even in "-0", as are hex and empty text.
const std::string seedError = "--seed must be an unsigned integer";

// Has to stay below the message strings: objects at namespace scope in one file are initialised in
// order of definition, and the rows copy those strings.
const std::vector<ParseCase> parseCases = {
    {"NoArguments", {}, "", [](const Arguments& a) {
         EXPECT_EQ(a.config.mode, "full");
         EXPECT_EQ(a.config.headBucket, "center");
         // Both indexes read as false while nothing was given, so no camera or monitor is chosen
         // by default.
         EXPECT_FALSE(a.config.cameraIndex || a.config.monitorIndex);
         EXPECT_EQ(a.config.dataDir, "../dataset_v25_headaware");
         EXPECT_EQ(a.config.cameraFPS, 30);
         // A seed is drawn when none is given. The drawn one must not be 0, although an explicit
         // "--seed 0" is accepted.
         EXPECT_NE(a.config.randomSeed, 0u);
         EXPECT_FALSE(a.config.timingDiagnostics || a.listMonitors || a.listCameras || a.describePlan ||
                      a.onboardIdentity || a.simulateLaunch);
         EXPECT_FALSE(a.onboarding.controlPlane || a.onboarding.email || a.onboarding.partSizeBytes ||
                      a.onboarding.retentionOptionID || a.onboarding.failAfterParts || a.onboarding.cancellation);
         EXPECT_FALSE(a.onboarding.acceptConsentNonInteractively || a.onboarding.resumeOnly);
         EXPECT_FALSE(a.uploadSession || a.makeFixtureSession || a.previewWorkspace);
         EXPECT_EQ(a.fixtureFrames, 90);
     }},
    {"EveryOptionAtOnce",
     {"--mode", "grid", "--head-bucket", "left_15", "--camera", "2", "--monitor", "0", "--data-dir", "~/data",
      "--fps", "60", "--seed", "42", "--timing-diagnostics", "--control-plane", "https://cp.example.org/base",
      "--email", "a@b.c", "--onboard", "--simulate-launch", "--preview-workspace", "locked", "--upload-session",
      "s/1", "--retention-option", "keep", "--part-size-bytes", "1024", "--fail-after-parts", "3",
      "--make-fixture-session", "f", "--fixture-frames", "12", "--accept-consent", "--resume-only",
      "--describe-plan", "--list-monitors", "--list-cameras"},
     "",
     [](const Arguments& a) {
         // With all the options in one list, an option that took one word too many or too few
         // would shift what follows, and the checks below would fail.
         EXPECT_EQ(a.config.mode, "grid");
         EXPECT_EQ(a.config.headBucket, "left_15");
         EXPECT_EQ(a.config.cameraIndex, 2);
         EXPECT_EQ(a.config.monitorIndex, 0);
         // The tilde comes through as written; parsing does not expand it to the home directory.
         EXPECT_EQ(a.config.dataDir, "~/data");
         EXPECT_EQ(a.config.cameraFPS, 60);
         EXPECT_EQ(a.config.randomSeed, 42u);
         EXPECT_TRUE(a.config.timingDiagnostics);
         EXPECT_EQ(a.onboarding.controlPlane, "https://cp.example.org/base");
         EXPECT_EQ(a.onboarding.email, "a@b.c");
         EXPECT_TRUE(a.onboardIdentity && a.simulateLaunch);
         EXPECT_EQ(a.previewWorkspace, "locked");
         EXPECT_EQ(a.uploadSession, "s/1");
         EXPECT_EQ(a.onboarding.retentionOptionID, "keep");
         EXPECT_EQ(a.onboarding.partSizeBytes, 1024);
         EXPECT_EQ(a.onboarding.failAfterParts, 3);
         EXPECT_EQ(a.makeFixtureSession, "f");
         EXPECT_EQ(a.fixtureFrames, 12);
         EXPECT_TRUE(a.onboarding.acceptConsentNonInteractively && a.onboarding.resumeOnly);
         EXPECT_TRUE(a.describePlan && a.listMonitors && a.listCameras);
     }},
    {"ModeAsLastArgument", {"--mode"}, "Missing value for --mode"},
    {"MissingValueNamesTheOptionAsWritten", {"--seed", "1", "--fixture-frames"}, "Missing value for --fixture-frames"},
    {"ValueMayLookLikeAnOption", {"--data-dir", "--fps"}, "",
     [](const Arguments& a) {
         // An option that needs a value takes the next word whatever it looks like. "--fps" is
         // therefore the directory name here, and the frame rate keeps its default of 30.
         EXPECT_EQ(a.config.dataDir, "--fps");
         EXPECT_EQ(a.config.cameraFPS, 30);
     }},
    {"ModeIsCaseSensitive", {"--mode", "Grid"}, modeList},
    {"LastModeWins", {"--mode", "grid", "--mode", "pursuit"}, "",
     [](const Arguments& a) { EXPECT_EQ(a.config.mode, "pursuit"); }},
    {"EveryOccurrenceIsChecked", {"--fps", "0", "--fps", "30"}, fpsError},
    {"FpsZero", {"--fps", "0"}, fpsError},
    {"FpsNegative", {"--fps", "-5"}, fpsError},
    {"FpsDecimal", {"--fps", "30.0"}, fpsError},
    {"FpsLeadingSpace", {"--fps", " 30"}, fpsError},
    {"FpsExponent", {"--fps", "3e1"}, fpsError},
    {"FpsSignOnly", {"--fps", "+"}, fpsError},
    {"FpsDoubleSign", {"--fps", "+-30"}, fpsError},
    {"FpsBeyondTheFrameRateField", {"--fps", "2147483648"}, fpsError},
    {"FpsPlusSign", {"--fps", "+30"}, "", [](const Arguments& a) { EXPECT_EQ(a.config.cameraFPS, 30); }},
    {"FpsAtTheCeiling", {"--fps", "1000"}, "", [](const Arguments& a) { EXPECT_EQ(a.config.cameraFPS, 1000); }},
    {"FpsNoCameraDelivers", {"--fps", "1001"}, "--fps must be at most 1000"},
    {"FpsWhosePlanWouldExhaustMemory", {"--fps", "100000"}, "--fps must be at most 1000"},
    {"SeedZero", {"--seed", "0"}, "", [](const Arguments& a) { EXPECT_EQ(a.config.randomSeed, 0u); }},
    {"SeedLargest", {"--seed", "18446744073709551615"}, "",
     [](const Arguments& a) { EXPECT_EQ(a.config.randomSeed, UINT64_MAX); }},
    {"SeedPlusSign", {"--seed", "+7"}, "", [](const Arguments& a) { EXPECT_EQ(a.config.randomSeed, 7u); }},
    {"SeedOneBeyondTheLargest", {"--seed", "18446744073709551616"}, seedError},
    {"SeedNegative", {"--seed", "-1"}, seedError},
    {"SeedNegativeZero", {"--seed", "-0"}, seedError},
    {"SeedHex", {"--seed", "0x10"}, seedError},
    {"SeedEmpty", {"--seed", ""}, seedError},
    {"CameraNegative", {"--camera", "-1"}, "--camera must be a nonnegative integer"},
    {"CameraZero", {"--camera", "0"}, "", [](const Arguments& a) { EXPECT_EQ(a.config.cameraIndex, 0); }},
    {"MonitorText", {"--monitor", "one"}, "--monitor must be a nonnegative integer"},
    {"PartSizeZero", {"--part-size-bytes", "0"}, "--part-size-bytes must be a positive integer"},
    {"PartSizeBeyond64Bits", {"--part-size-bytes", "9223372036854775808"},
     "--part-size-bytes must be a positive integer"},
    {"PartSizeLargest", {"--part-size-bytes", "9223372036854775807"}, "",
     [](const Arguments& a) { EXPECT_EQ(a.onboarding.partSizeBytes, INT64_MAX); }},
    {"FailAfterPartsNegative", {"--fail-after-parts", "-2"}, "--fail-after-parts must be a positive integer"},
    {"FixtureFramesZero", {"--fixture-frames", "0"}, "--fixture-frames must be a positive integer"},
    {"ControlPlaneWithoutScheme", {"--control-plane", "cp.example.org"}, "--control-plane must be an absolute URL"},
    {"ControlPlaneEmpty", {"--control-plane", ""}, "--control-plane must be an absolute URL"},
    {"ControlPlanePathOnly", {"--control-plane", "/v1/onboarding"}, "--control-plane must be an absolute URL"},
    {"ControlPlaneWithSpace", {"--control-plane", "https://cp example.org"}, "--control-plane must be an absolute URL"},
    {"ControlPlaneHTTPS", {"--control-plane", "https://cp.example.org"}, "",
     [](const Arguments& a) { EXPECT_EQ(a.onboarding.controlPlane, "https://cp.example.org"); }},
    {"HeadBucketEmpty", {"--head-bucket", ""}, headBucket},
    {"HeadBucketComma", {"--head-bucket", "a,b"}, headBucket},
    {"HeadBucketLineFeed", {"--head-bucket", "a\nb"}, headBucket},
    {"HeadBucketCarriageReturn", {"--head-bucket", "a\rb"}, headBucket},
    {"HeadBucketNotUTF8", {"--head-bucket", "left\x89"}, "--head-bucket must be UTF-8 text"},
    {"HeadBucketCutCharacter", {"--head-bucket", "\xE5\xB7"}, "--head-bucket must be UTF-8 text"},
    {"HeadBucketChinese", {"--head-bucket", "左_15"}, "",
     [](const Arguments& a) { EXPECT_EQ(a.config.headBucket, "左_15"); }},
    {"HeadBucketIsCheckedAfterTheWalk", {"--head-bucket", "a,b", "--bogus"}, "Unknown argument: --bogus"},
    {"ChecksAfterTheWalkInOrder", {"--head-bucket", "", "--preview-workspace", "x", "--mode", "x"}, modeList},
    {"PreviewBeforeHeadBucket", {"--head-bucket", "", "--preview-workspace", "x"}, previewList},
    {"PreviewIsCaseSensitive", {"--preview-workspace", "Available"}, previewList},
    {"PreviewComplete", {"--preview-workspace", "complete"}, "",
     [](const Arguments& a) { EXPECT_EQ(a.previewWorkspace, "complete"); }},
    {"FirstFailureEndsTheWalk", {"--fps", "0", "--bogus"}, fpsError},
    {"UnknownArgument", {"--bogus"}, "Unknown argument: --bogus"},
    {"NoEqualsForms", {"--mode=grid"}, "Unknown argument: --mode=grid"},
    {"NoAbbreviations", {"--desc"}, "Unknown argument: --desc"},
    {"OptionsAreCaseSensitive", {"--Mode", "grid"}, "Unknown argument: --Mode"},
    {"UnknownBeforeHelp", {"--bogus", "--help"}, "Unknown argument: --bogus"},
    {"EmailWithoutOnboard", {"--email", "x"}, "",
     [](const Arguments& a) {
         EXPECT_EQ(a.onboarding.email, "x");
         // An address alone does not start onboarding; that takes --onboard.
         EXPECT_FALSE(a.onboardIdentity);
     }},
};

// Carries no state of its own; it only ties the table's row type to the test below.
class ArgumentsParse : public testing::TestWithParam<ParseCase> {};

}  // namespace

TEST_P(ArgumentsParse, Case) {
    const ParseCase& c = GetParam();
    if (c.error.empty()) {
        // An exception from parse is not caught here, so GoogleTest reports it as a failure of the
        // row.
        c.check(Arguments::parse(c.arguments));
        return;
    }
    try {
        Arguments::parse(c.arguments);
        // Reached only when parse returned normally; without it, a row whose error did not occur
        // would pass unnoticed. An exception of a type other than RuntimeError leaves this block
        // and fails the test too.
        ADD_FAILURE() << "expected: " << c.error;
    } catch (const RuntimeError& error) {
        EXPECT_EQ(error.description(), c.error);
    }
}

// Each row runs as a test of its own under its name, so a failure points to the row and one row
// can be picked out with a filter.
INSTANTIATE_TEST_SUITE_P(CommandLine, ArgumentsParse, testing::ValuesIn(parseCases),
                         [](const testing::TestParamInfo<ParseCase>& c) { return c.param.name; });

TEST(Arguments, SeedsAreDrawnFreshWhenNotGiven) {
    // A fixed fallback seed would make the two results equal.
    EXPECT_NE(Arguments::parse({}).config.randomSeed, Arguments::parse({}).config.randomSeed);
}

TEST(OnboardingOptions, CopiesShareTheCancellationToken) {
    OnboardingOptions options;
    options.cancellation = std::make_shared<UploadCancellationToken>();
    // The copy is made before the cancellation, so it can see it only if both objects hold the
    // same token. A cancel on one set of options therefore reaches work that was started with a
    // copy.
    const OnboardingOptions copy = options;
    options.cancellation->cancel();
    EXPECT_TRUE(copy.cancellation->isCancelled());
}

// The address policy reads its development switch from the process at parse time.
TEST(ArgumentsControlPlanePolicy, PlainHTTPIsLoopbackOnlyAndOnlyWithTheSwitch) {
    // The variable belongs to the whole process. Each row sets or removes it before parsing, so
    // that none depends on the row before, and the end of the test leaves it unset.
    const char* key = "ZORUZO_DIVOR_ALLOW_INSECURE_HTTP";
    struct Case {
        const char* switchValue;  // nullptr: unset
        const char* url;
        bool accepted;
    };
    const Case cases[] = {
        {nullptr, "http://127.0.0.1:8080", false},  {"1", "http://127.0.0.1:8080", true},
        {"ON", "http://localhost:8080", true},      {"0", "http://localhost:8080", false},
        {"1", "http://cp.example.org", false},      {nullptr, "https://cp.example.org", true},
        {"1", "ftp://cp.example.org", false},
    };
    for (const Case& c : cases) {
        // The null value is replaced by a word here, because appending a null pointer to a
        // std::string is undefined.
        SCOPED_TRACE(std::string(c.url) + " with switch " + (c.switchValue ? c.switchValue : "unset"));
        // The last argument, 1, makes setenv overwrite the value left by an earlier row.
        if (c.switchValue) ::setenv(key, c.switchValue, 1);
        else ::unsetenv(key);
        bool accepted = true;
        try {
            const Arguments parsed = Arguments::parse({"--control-plane", c.url});
            EXPECT_EQ(parsed.onboarding.controlPlane, c.url);
        } catch (const ControlPlaneURLPolicy::Violation&) {
            // These addresses are well formed, so a refusal comes from the policy as a Violation.
            // Text that is not an absolute URL ends in a RuntimeError instead, as the table above
            // shows.
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted);
    }
    ::unsetenv(key);
}
