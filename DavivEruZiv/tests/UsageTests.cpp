#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DavivEruZiv/CommandLine/Usage.h"
#include "DivorCaptureEngine/CameraDiscovery.h"
#include "DivorMacCore/Campaign/CollectionCampaignStoring.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/ControlPlane/ControlPlaneURLPolicy.h"
#include "DivorMacCore/Foundation/CollectorBuildInfo.h"
#include "ProgramRunner.h"

namespace {

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::size_t helpColumn(const std::string& line) {
    const auto gap = line.find("  ", 2);
    return line.find_first_not_of(' ', gap);
}

// Every environment variable the program reads, by the names its readers
// use: the development switches, the build's code SHA, and the system's own
// variables behind the data directory, the window system and local times.
const std::set<std::string> variablesTheProgramReads = {
    std::string(ControlPlaneURLPolicy::insecureOverrideEnvironmentKey),
    CollectionTokenStore::fileOverrideEnvironmentKey,
    CollectionCampaignStore::fileOverrideEnvironmentKey,
    CameraDiscovery::syntheticCameraVariable,
    CollectorBuildInfo::codeSHAEnvironmentKey,
    "HOME",
    "XDG_DATA_HOME",
    "DISPLAY",
    "QT_QPA_PLATFORM",
    "TZ",
};

// The words of one synopsis: what stands before the help column, split at
// spaces and commas, with "=<value>" cut off.
std::vector<std::string> synopsisWords(const std::string& line, std::size_t column) {
    std::vector<std::string> words;
    std::string word;
    const auto flush = [&] {
        if (const auto equals = word.find('='); equals != std::string::npos) word.erase(equals);
        if (!word.empty()) words.push_back(word);
        word.clear();
    };
    for (const char c : line.substr(0, std::min(column, line.size()))) {
        if (c == ' ' || c == ',') flush();
        else word.push_back(c);
    }
    flush();
    return words;
}

// The option names of the usage text: the first word of each option line of
// the option blocks, and the options of the example lines.
std::set<std::string> optionsInTheHelp() {
    std::set<std::string> found;
    bool inEnvironment = false;
    for (const std::string& line : splitLines(Usage::text())) {
        if (line == "Environment:") inEnvironment = true;
        if (inEnvironment) continue;
        for (const std::string& word : synopsisWords(line, line.size())) {
            if (word.rfind('-', 0) == 0) found.insert(word);
        }
    }
    return found;
}

std::set<std::string> variablesInTheHelp() {
    std::set<std::string> found;
    bool inEnvironment = false;
    for (const std::string& line : splitLines(Usage::text())) {
        if (line == "Environment:") {
            inEnvironment = true;
            continue;
        }
        if (!inEnvironment || line.rfind("  ", 0) != 0 || line[2] == ' ') continue;
        for (const std::string& word : synopsisWords(line, 39)) found.insert(word);
    }
    return found;
}

}  // namespace

TEST(Usage, BlocksAndColumns) {
    const auto text = splitLines(Usage::text());
    ASSERT_GE(text.size(), 40u);
    EXPECT_EQ(text[0], "Usage:");
    EXPECT_EQ(text[1], "  DavivEruZiv");
    EXPECT_EQ(text[5], "  DavivEruZiv --describe-plan --mode full --seed 42");
    EXPECT_EQ(text[6], "");
    EXPECT_EQ(text[7], "Options:");
    EXPECT_EQ(text[8], "  --mode full|grid|pursuit|random   default: full");
    EXPECT_EQ(text[9], "  --head-bucket <label>            default: center");
    EXPECT_EQ(text[12], std::string(35, ' ') + "phone/desk-view cameras require explicit selection");
    EXPECT_EQ(text.back(), "  TZ" + std::string(35, ' ') + "the time zone of local times");
    EXPECT_NE(Usage::text().back(), '\n');
    bool inEnvironment = false;
    for (const auto& line : text) {
        if (line == "Environment:") inEnvironment = true;
        if (line.rfind("  --", 0) != 0 && line.rfind("  ZORUZO", 0) != 0) continue;
        const std::size_t expected = inEnvironment ? 39 : (line.rfind("  --mode ", 0) == 0 ? 36 : 35);
        EXPECT_EQ(helpColumn(line), expected) << line;
    }
    for (const char* block : {"Onboarding mode (customer collection with identity + consent + upload).",
                              "Headless identity (scripts; the app does the same in a window):",
                              "Legacy single-session resume drill (headless):",
                              "Upload-only (headless; no camera, no window):",
                              "Test fixtures (no camera, no human data):", "Environment:"}) {
        const auto at = std::find(text.begin(), text.end(), block);
        ASSERT_NE(at, text.end()) << block;
        EXPECT_EQ(*(at - 1), "") << block;
    }
}

// An option the parser takes that the help leaves out is one nobody finds;
// one the help lists that the parser refuses is worse.
TEST(Usage, NamesEveryOptionTheParserAcceptsAndNoOther) {
    const std::vector<std::string> accepted = Arguments::optionNames();
    EXPECT_EQ(optionsInTheHelp(), std::set<std::string>(accepted.begin(), accepted.end()));
}

TEST(Usage, NamesEveryEnvironmentVariableTheProgramReadsAndNoOther) {
    EXPECT_EQ(variablesInTheHelp(), variablesTheProgramReads);
}

TEST(Program, HelpPrintsTheUsageAndSucceeds) {
    for (const char* flag : {"--help", "-h"}) {
        const auto result = runProgram(flag);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, Usage::text() + "\n");
    }
}

TEST(Program, UnknownArgumentFails) {
    const auto result = runProgram("--bogus");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "[DavivEruZiv] Unknown argument: --bogus\n");
}
