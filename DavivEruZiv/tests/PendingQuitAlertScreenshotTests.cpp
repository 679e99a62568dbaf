// The quit question as the participant sees it, in both languages, for
// sessions still to upload and for client events alone (no session to
// count): written to build/screenshots/quit-pending-<language>-<count>.png
// to be looked at.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>

#include "DavivEruZiv/Copy/CopyCompletion.h"
#include "DavivEruZiv/Windows/PendingQuitAlert.h"
#include "DavivEruZiv/tests/GuiTestApplication.h"
#include "DavivEruZiv/tests/LanguageScope.h"

namespace {

struct AlertCase {
    const char* name;
    AppLanguage language;
    long long sessions;
};

void PrintTo(const AlertCase& c, std::ostream* os) { *os << c.name; }

class PendingQuitAlertScreenshot : public testing::TestWithParam<AlertCase> {};

TEST_P(PendingQuitAlertScreenshot, ShowsTheCountOfTheUploadQueueOrNoneForEventsAlone) {
    const AlertCase& c = GetParam();
    guiTestApplication();
    const LanguageScope language(c.language);
    QMessageBox box;
    PendingQuitAlert::configure(box, c.sessions);
    box.show();
    QCoreApplication::processEvents();

    EXPECT_EQ(box.informativeText().toStdString(), Copy::Completion::quitPendingBody(c.sessions));
    const std::filesystem::path folder = std::filesystem::path(DIVOR_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    const std::string file = (folder / ("quit-pending-" + std::string(c.name) + ".png")).string();
    EXPECT_TRUE(box.grab().save(QString::fromStdString(file)));
    box.close();
}

INSTANTIATE_TEST_SUITE_P(Windows, PendingQuitAlertScreenshot,
                         testing::Values(AlertCase{"english-0", AppLanguage::english, 0},
                                         AlertCase{"english-1", AppLanguage::english, 1},
                                         AlertCase{"chinese-0", AppLanguage::chinese, 0},
                                         AlertCase{"chinese-1", AppLanguage::chinese, 1}),
                         [](const testing::TestParamInfo<AlertCase>& param) {
                             std::string name = param.param.name;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

}  // namespace
