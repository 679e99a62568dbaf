// The quit question as the participant sees it, in both languages, for each
// kind of wait it promises something about: uploads that go on, client
// events alone, uploads held for review, a sign-in needed, a sessions folder
// that cannot be read, and all of them at once. Each is drawn over a window
// of 900x620, the smallest the size table holds, and written to
// build/screenshots/quit-pending-<case>.png to be looked at.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>

#include "DavivEruZiv/Copy/CopyCompletion.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/Windows/PendingQuitAlert.h"
#include "DavivEruZiv/tests/GuiTestApplication.h"
#include "DavivEruZiv/tests/LanguageScope.h"

namespace {

// The name serves twice: it goes into the picture's file name as written and, with its hyphens
// taken out, into the test's name, so it must stay unique in both forms.
struct AlertCase {
    const char* name;
    AppLanguage language;
    WaitingUploads waiting;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name instead
// of its raw bytes.
void PrintTo(const AlertCase& c, std::ostream* os) { *os << c.name; }

class PendingQuitAlertScreenshot : public testing::TestWithParam<AlertCase> {};

constexpr QSize smallestWindow(900, 620);

TEST_P(PendingQuitAlertScreenshot, SaysWhatBecomesOfEachWaitingSessionWithinTheSmallestWindow) {
    const AlertCase& c = GetParam();
    guiTestApplication();
    // Set before the box is configured and held to the end, so that the box's texts and the
    // expected ones are made in the same language.
    const LanguageScope language(c.language);
    QMessageBox box;
    PendingQuitAlert::configure(box, c.waiting);
    // Showing the box and letting its events run lays it out, so the picture taken below has the
    // size a participant would meet.
    box.show();
    QCoreApplication::processEvents();

    EXPECT_EQ(box.text().toStdString(), Copy::Completion::quitPendingTitle(c.waiting));
    EXPECT_EQ(box.informativeText().toStdString(), Copy::Completion::quitPendingBody(c.waiting));
    const QPixmap alert = box.grab();
    // These checks do not end the test: an alert that is too large is still drawn, cropped at the
    // edges, and its picture can be looked at.
    EXPECT_LE(alert.width(), smallestWindow.width()) << "wider than the smallest window";
    EXPECT_LE(alert.height(), smallestWindow.height()) << "taller than the smallest window";

    QPixmap shot(smallestWindow);
    shot.fill(Palette::surface());
    {
        // The painter must be gone before the pixmap is saved, hence the block around it.
        QPainter painter(&shot);
        // Centred: an alert of 500x200 goes to x = (900 - 500) / 2 = 200 and y = (620 - 200) / 2 =
        // 210.
        painter.drawPixmap((shot.width() - alert.width()) / 2, (shot.height() - alert.height()) / 2, alert);
    }
    const std::filesystem::path folder = std::filesystem::path(DIVOR_BINARY_DIR) / "screenshots";
    // A folder left by an earlier case is no error here.
    std::filesystem::create_directories(folder);
    const std::string file = (folder / ("quit-pending-" + std::string(c.name) + ".png")).string();
    EXPECT_TRUE(shot.save(QString::fromStdString(file)));
    box.close();
}

// Every kind of wait at once, which gives the longest list of promises to fit in the window.
const WaitingUploads everything{
    .uploading = 2, .heldForReview = 1, .awaitingSignIn = 1, .folderUnreadable = true, .events = true};

INSTANTIATE_TEST_SUITE_P(
    Windows, PendingQuitAlertScreenshot,
    testing::Values(AlertCase{"english-uploading", AppLanguage::english, {.uploading = 1}},
                    AlertCase{"chinese-uploading", AppLanguage::chinese, {.uploading = 1}},
                    AlertCase{"english-events", AppLanguage::english, {.events = true}},
                    AlertCase{"chinese-events", AppLanguage::chinese, {.events = true}},
                    AlertCase{"english-review", AppLanguage::english, {.heldForReview = 1}},
                    AlertCase{"chinese-review", AppLanguage::chinese, {.heldForReview = 1}},
                    AlertCase{"english-signin", AppLanguage::english, {.awaitingSignIn = 2}},
                    AlertCase{"chinese-signin", AppLanguage::chinese, {.awaitingSignIn = 2}},
                    AlertCase{"english-unreadable", AppLanguage::english, {.folderUnreadable = true}},
                    AlertCase{"chinese-unreadable", AppLanguage::chinese, {.folderUnreadable = true}},
                    AlertCase{"english-everything", AppLanguage::english, everything},
                    AlertCase{"chinese-everything", AppLanguage::chinese, everything}),
    [](const testing::TestParamInfo<AlertCase>& param) {
        // GoogleTest takes no hyphens in a test name: "english-uploading" becomes
        // "englishuploading".
        std::string name = param.param.name;
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    });

}  // namespace
