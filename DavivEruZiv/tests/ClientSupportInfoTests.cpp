/*
 * Pins the texts that describe a client: version with build, hardware model and system version.
 * Raw facts are shortened or trimmed, and missing ones are replaced by a phrase in the current
 * language. The table-driven cases cover the system version without a language set, and the later
 * tests switch languages around the display calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DavivEruZiv/Services/ClientSupportInfo.h"
#include "LanguageScope.h"

namespace {

TEST(ClientSupportInfo, VersionAndBuild) {
    EXPECT_EQ(ClientSupportInfo::versionAndBuild("1.4.0", "57"), "1.4.0 (57)");
    EXPECT_EQ(ClientSupportInfo::versionAndBuild("1.4.0", ""), "1.4.0");
    // Only an empty build drops the parentheses; a single space counts as a build and is kept
    // untrimmed.
    EXPECT_EQ(ClientSupportInfo::versionAndBuild("1.4.0", " "), "1.4.0 ( )");
    EXPECT_EQ((ClientSupportInfo{"0.1.0", "4", "", ""}.versionAndBuild()), "0.1.0 (4)");
}

struct SystemVersionCase {
    std::string name;
    std::string raw;
    std::string shown;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SystemVersionCase.
void PrintTo(const SystemVersionCase& c, std::ostream* out) { *out << c.name; }

// The text before the first parenthesis is kept, and a code is added only when it directly follows
// "Build " with one space. The code ends at the first character that is neither letter nor digit
// in any script, so "七号ß9-x" gives "七号ß9".
const std::vector<SystemVersionCase> systemVersionCases = {
    {"BuildCodeKept", "macOS 14.5.0 (Version 14.5 (Build 23F79))", "macOS 14.5.0 (23F79)"},
    {"HostFactsOfThisSystem", "Debian GNU/Linux 12 (Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64)",
     "Debian GNU/Linux 12"},
    {"PlainTextTrimmed", " \tUbuntu 24.04\t ", "Ubuntu 24.04"},
    {"BuildWithoutSpace", "System 1 (Build)", "System 1"},
    {"BuildFollowedByParenthesis", "System 1 (Build (x))", "System 1"},
    {"BuildFollowedBySpace", "System 1 (Build  7)", "System 1"},
    {"CodeInAnotherScript", "System 2 (Build 七号ß9-x)", "System 2 (七号ß9)"},
    {"Empty", "", ""},
};

class ClientSupportSystemVersion : public testing::TestWithParam<SystemVersionCase> {};

TEST_P(ClientSupportSystemVersion, Case) {
    EXPECT_EQ(ClientSupportInfo::displaySystemVersion(GetParam().raw), GetParam().shown);
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Services, ClientSupportSystemVersion, testing::ValuesIn(systemVersionCases),
                         [](const testing::TestParamInfo<SystemVersionCase>& c) { return c.param.name; });

TEST(ClientSupportInfo, UnknownFactsInTheLanguageOfTheMoment) {
    const struct {
        const char* hardwareModel;
        const char* chinese;
        const char* english;
    } models[] = {
        {"unknown", "未知机型", "Unknown model"},
        {"  \t", "未知机型", "Unknown model"},
        {"", "未知机型", "Unknown model"},
        {"Unknown", "Unknown", "Unknown"},
        {" ThinkPad X1 \t", "ThinkPad X1", "ThinkPad X1"},
    };
    for (const auto& c : models) {
        SCOPED_TRACE(c.hardwareModel);
        // Built before either language is set, so the same object must give both texts: the phrase
        // is chosen at the call. Only lower-case "unknown" or a blank model is replaced.
        const ClientSupportInfo info{"1", "2", c.hardwareModel, "Debian GNU/Linux 12"};
        {
            LanguageScope language(AppLanguage::chinese);
            EXPECT_EQ(info.displayHardwareModel(), c.chinese);
        }
        LanguageScope language(AppLanguage::english);
        EXPECT_EQ(info.displayHardwareModel(), c.english);
    }
    const ClientSupportInfo noSystem{"1", "2", "X", " "};
    {
        LanguageScope language(AppLanguage::chinese);
        EXPECT_EQ(noSystem.displaySystemVersion(), "未知系统版本");
    }
    LanguageScope language(AppLanguage::english);
    EXPECT_EQ(noSystem.displaySystemVersion(), "Unknown system version");
    EXPECT_EQ((ClientSupportInfo{"1", "2", "X", " 12 "}.displaySystemVersion()), "12");
}

TEST(ClientSupportInfo, MadeFromTheBuildAndTheHost) {
    CollectorBuildInfo collector{"id", "1.4.0", "57", "sha"};
    HostFacts host;
    host.hardwareModel = "unknown";
    host.osVersion = "macOS 14.5.0 (Version 14.5 (Build 23F79))";
    // The system version is already shortened here, but "unknown" stays raw so that its wording
    // can still follow the language at display time.
    EXPECT_EQ(ClientSupportInfo::make(collector, host),
              (ClientSupportInfo{"1.4.0", "57", "unknown", "macOS 14.5.0 (23F79)"}));
}

}  // namespace
