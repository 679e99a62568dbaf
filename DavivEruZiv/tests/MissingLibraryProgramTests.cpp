// The built program on a computer where one library it opens on first use
// cannot be opened: a test-only preload makes that one file fail to open as
// an empty file in its place does. A command, and the standalone recorder
// before any window, print one line naming the file and the Debian package
// and end with 1, having done nothing; the participant application shows its
// blocking page before any other window, on a real X server.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CapturedProgram.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "ProgramUntilWindow.h"

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::optional<std::string>> unopenable(const std::string& file) {
    return {{"LD_PRELOAD", DIVOR_UNOPENABLE_LIBRARY_SHIM}, {"DIVOR_TEST_UNOPENABLE_LIBRARY", file}};
}

struct CommandCase {
    const char* name;
    // "{folder}" stands for the test's own folder.
    std::vector<std::string> arguments;
    const char* file;
    const char* package;
};

void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

const CommandCase commandCases[] = {
    {"FixtureWithoutCodecs", {"--make-fixture-session", "{folder}/fixture"}, "libavcodec.so.59", "libavcodec59"},
    {"FixtureWithoutFormats", {"--make-fixture-session", "{folder}/fixture"}, "libavformat.so.59", "libavformat59"},
    {"OnboardWithoutCurl",
     {"--onboard", "--email", "a@example.org", "--control-plane", "http://127.0.0.1:9"},
     "libcurl.so.4",
     "libcurl4"},
    {"UploadWithoutCurl",
     {"--upload-session", "{folder}/fixture", "--control-plane", "http://127.0.0.1:9"},
     "libcurl.so.4",
     "libcurl4"},
    {"UploadWithoutScaling",
     {"--upload-session", "{folder}/fixture", "--control-plane", "http://127.0.0.1:9"},
     "libswscale.so.6",
     "libswscale6"},
    {"ResumeWithoutCurl",
     {"--simulate-launch", "--data-dir", "{folder}/data", "--control-plane", "http://127.0.0.1:9"},
     "libcurl.so.4",
     "libcurl4"},
    {"StandaloneRecorderWithoutUtilities", {"--data-dir", "{folder}/data"}, "libavutil.so.57", "libavutil57"},
    {"StandaloneRecorderWithoutScaling", {"--data-dir", "{folder}/data"}, "libswscale.so.6", "libswscale6"},
    {"StandaloneRecorderWithoutCodecs", {"--data-dir", "{folder}/data"}, "libavcodec.so.59", "libavcodec59"},
};

class MissingLibraryProgram : public testing::TestWithParam<CommandCase> {};

TEST_P(MissingLibraryProgram, SaysWhichLibraryAndPackageInOneLineAndEndsWithOneHavingDoneNothing) {
    const CommandCase& c = GetParam();
    const TestFolder folder;
    std::vector<std::string> arguments;
    for (std::string argument : c.arguments) {
        if (const auto at = argument.find("{folder}"); at != std::string::npos) {
            argument.replace(at, 8, folder.path.string());
        }
        arguments.push_back(argument);
    }
    ProgramLaunch launch{.arguments = arguments, .environment = unopenable(c.file)};
    // The standalone recorder would otherwise reach for a window and a camera.
    launch.environment["DISPLAY"] = std::nullopt;
    launch.environment["HOME"] = (folder.path / "home").string();
    launch.environment["XDG_CONFIG_HOME"] = (folder.path / "config").string();
    launch.environment["XDG_RUNTIME_DIR"] = (folder.path / "runtime").string();
    launch.environment["ZORUZO_DIVOR_TOKEN_FILE"] = (folder.path / "token.json").string();
    launch.environment["ZORUZO_DIVOR_ALLOW_INSECURE_HTTP"] = "1";
    const CapturedRun run = runCaptured(launch);

    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_EQ(run.errorOutput, "");
    const std::vector<std::string> lines = run.lines();
    ASSERT_EQ(lines.size(), 1U) << run.output;
    EXPECT_TRUE(lines[0].starts_with("[DavivEruZiv] ")) << lines[0];
    EXPECT_NE(lines[0].find(c.file), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("package " + std::string(c.package)), std::string::npos) << lines[0];
    EXPECT_FALSE(fs::exists(folder.path / "fixture"));
    EXPECT_FALSE(fs::exists(folder.path / "data"));
    EXPECT_FALSE(fs::exists(folder.path / "token.json"));
}

INSTANTIATE_TEST_SUITE_P(Commands, MissingLibraryProgram, testing::ValuesIn(commandCases),
                         [](const testing::TestParamInfo<CommandCase>& c) { return c.param.name; });

// Through the same preload with nothing named, every command still runs:
// the preload itself breaks nothing.
TEST(MissingLibraryProgramPreload, NamingNoLibraryLeavesEveryOneOpenable) {
    const TestFolder folder;
    ProgramLaunch launch{.arguments = {"--make-fixture-session", (folder.path / "fixture").string(),
                                       "--fixture-frames", "3"},
                         .environment = unopenable("")};
    const CapturedRun run = runCaptured(launch);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fs::exists(folder.path / "fixture" / "video.mp4")) << run.output;
}

struct ApplicationCase {
    const char* name;
    const char* file;
    const char* package;
};

void PrintTo(const ApplicationCase& c, std::ostream* out) { *out << c.name; }

const ApplicationCase applicationCases[] = {
    {"WithoutCodecs", "libavcodec.so.59", "libavcodec59"},
    {"WithoutCurl", "libcurl.so.4", "libcurl4"},
};

class MissingLibraryApplication : public testing::TestWithParam<ApplicationCase> {};

// Sign-in and consent used to work and the workspace then took the process
// down from its camera thread, with no window and no word.
TEST_P(MissingLibraryApplication, ShowsTheBlockingPageFirstNamingTheLibraryAndItsPackage) {
    const ApplicationCase& c = GetParam();
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    const TestFolder prefix;
    const WindowedRun started =
        runUntilWindow(prefix.path, xvfb.displayName(), "Cannot start collection", {}, DIVOR_PROGRAM,
                       unopenable(c.file));
    ASSERT_TRUE(started.windowShown) << started.run.output;
    // Ended by SIGTERM on the blocking page: a run that failed closed.
    EXPECT_EQ(started.run.exitCode, 1) << started.run.output;
    EXPECT_EQ(started.run.errorOutput, "");
    EXPECT_NE(started.run.output.find(std::string(c.file)), std::string::npos) << started.run.output;
    EXPECT_NE(started.run.output.find("package " + std::string(c.package)), std::string::npos) << started.run.output;
    // Nothing was kept: no identity, no campaign, no recording folder.
    EXPECT_FALSE(fs::exists(prefix.path / "token.json"));
    EXPECT_FALSE(fs::exists(prefix.path / "campaign.json"));
}

INSTANTIATE_TEST_SUITE_P(Participant, MissingLibraryApplication, testing::ValuesIn(applicationCases),
                         [](const testing::TestParamInfo<ApplicationCase>& c) { return c.param.name; });

}  // namespace
