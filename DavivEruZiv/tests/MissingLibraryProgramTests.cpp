// The built program on a computer where one library it opens on first use
// cannot be used: a test-only preload makes that one file fail to open as an
// empty file in its place does, or a stand-in library that opens but lacks a
// function the program calls is found before the real one. A command, and the standalone recorder
// before any window, print one line naming the file and the Debian package
// and end with 1, having done nothing; the participant application shows its
// blocking page before any other window, on a real X server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "CapturedProgram.h"
#include "DavivEruZiv/tests/TestText.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Foundation/CurlLibrary.h"
#include "DivorMacCore/Foundation/FFmpegLibraries.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "ProgramUntilWindow.h"

namespace {

namespace fs = std::filesystem;

// How the one library is spoiled.
enum class LibraryFault {
    // Its file opens as an empty file does: not at all.
    unopenable,
    // A library stands in for FFmpeg's scaling library that opens but lacks
    // sws_getContext, which the preview and the recording call.
    lacksAFunction,
};

// The environment that spoils `file` so; the stand-in library is copied into
// `folder` under the name the program opens.
std::map<std::string, std::optional<std::string>> spoiled(LibraryFault fault, const std::string& file,
                                                         const fs::path& folder) {
    if (fault == LibraryFault::unopenable) {
        return {{"LD_PRELOAD", DIVOR_UNOPENABLE_LIBRARY_SHIM}, {"DIVOR_TEST_UNOPENABLE_LIBRARY", file}};
    }
    const fs::path libraries = folder / "libraries";
    fs::create_directories(libraries);
    fs::copy_file(DIVOR_SCALING_LACKING_A_FUNCTION, libraries / file, fs::copy_options::overwrite_existing);
    return {{"LD_LIBRARY_PATH", libraries.string()}};
}

std::map<std::string, std::optional<std::string>> unopenable(const std::string& file) {
    return spoiled(LibraryFault::unopenable, file, {});
}

struct CommandCase {
    const char* name;
    // "{folder}" stands for the test's own folder.
    std::vector<std::string> arguments;
    const char* file;
    const char* package;
    LibraryFault fault = LibraryFault::unopenable;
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
    {"UploadWithScalingLackingAFunction",
     {"--upload-session", "{folder}/fixture", "--control-plane", "http://127.0.0.1:9"},
     "libswscale.so.6",
     "libswscale6",
     LibraryFault::lacksAFunction},
    {"StandaloneRecorderWithScalingLackingAFunction",
     {"--data-dir", "{folder}/data"},
     "libswscale.so.6",
     "libswscale6",
     LibraryFault::lacksAFunction},
};

// The one line expected names the file: a line that does not, or a second
// one, already answers the test wrongly.
bool settlesTheOneLine(const std::string& output, const std::string& file) {
    const auto firstEnd = output.find('\n');
    if (firstEnd == std::string::npos) return false;
    return output.substr(0, firstEnd).find(file) == std::string::npos || firstEnd + 1 < output.size();
}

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
    ProgramLaunch launch{.arguments = arguments, .environment = spoiled(c.fault, c.file, folder.path)};
    launch.answered = [file = std::string(c.file)](const std::string& output) {
        return settlesTheOneLine(output, file);
    };
    // The standalone recorder would otherwise reach for a window and a camera.
    launch.environment["DISPLAY"] = std::nullopt;
    launch.environment["HOME"] = (folder.path / "home").string();
    launch.environment["XDG_CONFIG_HOME"] = (folder.path / "config").string();
    launch.environment["XDG_RUNTIME_DIR"] = (folder.path / "runtime").string();
    launch.environment["ZORUZO_DIVOR_TOKEN_FILE"] = (folder.path / "token.json").string();
    launch.environment["ZORUZO_DIVOR_ALLOW_INSECURE_HTTP"] = "1";
    const CapturedRun run = runCaptured(launch);

    EXPECT_EQ(run.exitCode, 1) << run;
    EXPECT_EQ(run.errorOutput, "");
    const std::vector<std::string> lines = run.lines();
    ASSERT_EQ(lines.size(), 1U) << run;
    EXPECT_TRUE(lines[0].starts_with("[DavivEruZiv] ")) << lines[0];
    EXPECT_NE(lines[0].find(c.file), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("package " + std::string(c.package)), std::string::npos) << lines[0];
    if (c.fault == LibraryFault::lacksAFunction) {
        EXPECT_NE(lines[0].find("has no function sws_getContext"), std::string::npos) << lines[0];
    }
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

// The start check finds every function the program will call: each FFmpeg
// and libcurl function the built program defines in its own name (to reach
// the library opened on first use) is on the check's list, and nothing else.
TEST(MissingLibraryProgramSymbols, EveryLibraryFunctionTheProgramDefinesIsFoundAtTheStart) {
    requireInstalledProgram("nm");
    std::set<std::string> defined;
    const std::unique_ptr<FILE, int (*)(FILE*)> symbols(
        ::popen(("nm --defined-only --extern-only '" + std::string(DIVOR_PROGRAM) + "'").c_str(), "r"), ::pclose);
    ASSERT_TRUE(symbols);
    const std::regex ofTheLibraries("^[0-9a-f]+ [TW] ((av|avcodec|avformat|avio|avutil|sws|swr|curl)_[A-Za-z0-9_]+)\n$");
    char line[4096];
    while (std::fgets(line, sizeof line, symbols.get()) != nullptr) {
        std::cmatch match;
        if (std::regex_match(line, match, ofTheLibraries)) defined.insert(match[1].str());
    }
    ASSERT_FALSE(defined.empty()) << "nm found none of the program's symbols";

    // av_log is the program's own, over av_vlog: nothing of that name is called.
    std::set<std::string> listed{"av_log"};
    for (const FFmpegLibraries::Function& function : FFmpegLibraries::functions()) listed.insert(function.name);
    for (const char* function : CurlLibrary::functions()) listed.insert(function);
    EXPECT_EQ(defined, listed);
}

struct ApplicationCase {
    const char* name;
    const char* file;
    const char* package;
    LibraryFault fault = LibraryFault::unopenable;
};

void PrintTo(const ApplicationCase& c, std::ostream* out) { *out << c.name; }

const ApplicationCase applicationCases[] = {
    {"WithoutCodecs", "libavcodec.so.59", "libavcodec59"},
    {"WithoutCurl", "libcurl.so.4", "libcurl4"},
    {"WithScalingLackingAFunction", "libswscale.so.6", "libswscale6", LibraryFault::lacksAFunction},
};

// The files beside the token and campaign files whose names begin with
// theirs: a file set aside keeps its name as the start of its new one.
std::vector<std::string> tokenAndCampaignFiles(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("token.json") || name.starts_with("campaign.json")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class MissingLibraryApplication : public testing::TestWithParam<ApplicationCase> {};

// Sign-in and consent used to work and the workspace then took the process
// down from its camera thread, with no window and no word.
TEST_P(MissingLibraryApplication, ShowsTheBlockingPageFirstNamingTheLibraryAndItsPackage) {
    const ApplicationCase& c = GetParam();
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    requireInstalledProgram("xdotool");
    const TestFolder prefix;
    // Damaged token and campaign files: a start that reads them sets them
    // aside at once, before its first page. Before the blocking page the
    // program reads neither.
    const std::string damaged = "{\"schema_version\": \"damaged";
    for (const char* name : {"token.json", "campaign.json"}) std::ofstream(prefix.path / name) << damaged;
    const WindowedRun started =
        runUntilWindow(prefix.path, xvfb.displayName(), "Cannot start collection", {}, DIVOR_PROGRAM,
                       spoiled(c.fault, c.file, prefix.path), WindowOrder::first);
    ASSERT_TRUE(started.windowShown) << started;
    // Ended by SIGTERM on the blocking page: a run that failed closed.
    EXPECT_EQ(started.run.exitCode, 1) << started.run;
    EXPECT_EQ(started.run.errorOutput, "");
    EXPECT_NE(started.run.output.find(std::string(c.file)), std::string::npos) << started.run;
    EXPECT_NE(started.run.output.find("package " + std::string(c.package)), std::string::npos) << started.run;
    // Nothing the program keeps was read, written or set aside.
    EXPECT_EQ(tokenAndCampaignFiles(prefix.path), (std::vector<std::string>{"campaign.json", "token.json"}));
    for (const char* name : {"token.json", "campaign.json"}) EXPECT_EQ(readText(prefix.path / name), damaged) << name;
}

INSTANTIATE_TEST_SUITE_P(Participant, MissingLibraryApplication, testing::ValuesIn(applicationCases),
                         [](const testing::TestParamInfo<ApplicationCase>& c) { return c.param.name; });

}  // namespace
