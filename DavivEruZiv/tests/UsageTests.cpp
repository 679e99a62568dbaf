#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "DavivEruZiv/CommandLine/Usage.h"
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
    EXPECT_EQ(text.back(), std::string(39, ' ') + "of the desktop keyring (development)");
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
    EXPECT_EQ(Usage::text().find("--preview-workspace"), std::string::npos);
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
