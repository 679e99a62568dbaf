// The participant application started over what many crashes left behind:
// folders of recordings that never wrote their configuration, beside events
// still waiting in the outbox. Its first window comes up having read each
// folder and each stored event once: every event used to be read again for
// every folder set aside. The window is waited for through the X server
// (xdotool's --sync) and the reading is counted by the kernel; nothing here
// waits on time.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "DavivEruZiv/Onboarding/IdentityPageCopy.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "LanguageScope.h"
#include "ProgramUntilWindow.h"
#include "StartLeftovers.h"

namespace {

namespace fs = std::filesystem;

// What the program reads on its way to a first window whatever it finds
// (settings, Qt's plugin metadata; fonts are mapped, not read): the crash
// record's start test measured half a megabyte; the rest is headroom.
constexpr std::uint64_t startReadingAllowance = 16ULL * 1024 * 1024;
class ProgramStartOverLeftovers : public testing::TestWithParam<StartLeftovers> {};

}  // namespace

TEST_P(ProgramStartOverLeftovers, OpensItsFirstWindowHavingReadEachFolderAndEachEventOnce) {
    const StartLeftovers& leftovers = GetParam();
    const LanguageScope english(AppLanguage::english);
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    const TestFolder prefix;
    const fs::path data = prefix.path / "recordings";
    const std::uint64_t eventBytes = layStartLeftovers(data, leftovers);
    const WindowedRun started = runUntilWindow(prefix.path, xvfb.displayName(), Copy::IdentityPage::windowTitle(),
                                               {"--data-dir", data.string()});
    const CapturedRun& run = started.run;
    const bool windowShown = started.windowShown;
    const std::optional<std::uint64_t>& bytesRead = started.bytesRead;

    ASSERT_TRUE(windowShown) << run.output;
    int setAside = 0;
    for (const std::string& line : run.lines()) {
        if (line.find("interrupted recording col_") != std::string::npos &&
            line.find(" set aside as ") != std::string::npos) {
            ++setAside;
        }
    }
    EXPECT_EQ(setAside, leftovers.folders) << run.output;
    ASSERT_TRUE(bytesRead);
    EXPECT_LT(*bytesRead,
              eventBytes + static_cast<std::uint64_t>(leftovers.folders) * readingPerLeftoverFolder + startReadingAllowance)
        << "bytes read";
}

INSTANTIATE_TEST_SUITE_P(Participant, ProgramStartOverLeftovers,
                         testing::Values(StartLeftovers{"TenFoldersBesideTwentyLargeEvents", 10, 20, 1000 * 1000},
                                         StartLeftovers{"AHundredFoldersBesideTwentyLargeEvents", 100, 20,
                                                        1000 * 1000}),
                         [](const testing::TestParamInfo<StartLeftovers>& c) { return c.param.name; });
