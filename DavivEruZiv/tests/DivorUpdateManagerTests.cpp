/*
 * Checks how DivorUpdateManager decides between refusing an update check and passing it to its
 * updater driver. The fixture gives the manager a gate that reads mayUpdate, a handler that
 * collects refusal texts and a fake driver that logs its calls; a test sets the gate, calls the
 * manager and compares both lists. The lists are not emptied within a test, so expectations cover
 * everything since it began. Two tests build their own manager, to try its default driver and its
 * default alert.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QMessageBox>

#include "DavivEruZiv/Services/DivorUpdateManager.h"
#include "DavivEruZiv/Services/SoftwareUpdaterDriver.h"
#include "DavivEruZiv/Windows/MessageBox.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"

namespace {

using Calls = std::vector<std::string>;

const std::string pausedEnglish =
    "Updates are paused during collection or upload. Try again after the current operation finishes.";
const std::string pausedChinese = "采集或上传期间暂不检查更新。请完成当前操作后重试。";
const std::string inProgressEnglish = "An update check is already in progress. Please wait a moment.";
const std::string packageManagerEnglish =
    "This program is updated by the system's package manager. Check for updates there.";
const std::string packageManagerChinese = "本程序由系统的软件包管理器更新，请在那里检查更新。";

// Stands in for the updater; writes every call into the test's list.
class FakeUpdaterDriver final : public UpdaterDriving {
public:
    explicit FakeUpdaterDriver(Calls& calls) : calls_(calls) {}
    bool checksForUpdates() const override { return true; }
    // Logging works in a const method because constness does not reach through the reference
    // member calls_. The question itself is logged, so a test can prove that the manager did not
    // even ask.
    bool canCheckForUpdates() const override {
        calls_.emplace_back("canCheckForUpdates");
        return canCheck;
    }
    void startUpdater() override { calls_.emplace_back("startUpdater"); }
    void checkForUpdates() override { calls_.emplace_back("checkForUpdates"); }

    bool canCheck = true;

private:
    Calls& calls_;
};

class UpdateManagerTest : public ::testing::Test {
protected:
    // Both lambdas capture this and read the members when they are called, so a test can flip
    // mayUpdate after the manager exists.
    UpdateManagerTest()
        : driver(std::make_shared<FakeUpdaterDriver>(calls)),
          manager([this] { return mayUpdate; }, [this](const std::string& text) { refusals.push_back(text); },
                  driver) {}

    bool mayUpdate = true;
    // Declared before driver, which takes a reference to this list in the initializer list.
    // Members are built in declaration order and destroyed in reverse, so the list outlives its
    // user.
    Calls calls;
    Calls refusals;
    std::shared_ptr<FakeUpdaterDriver> driver;
    DivorUpdateManager manager;
};

}  // namespace

TEST_F(UpdateManagerTest, ClosedGateRefusesWithoutTouchingTheUpdater) {
    LanguageScope en(AppLanguage::english);
    mayUpdate = false;
    manager.checkForUpdates();
    EXPECT_EQ(refusals, Calls{pausedEnglish});
    EXPECT_TRUE(calls.empty()) << "neither started nor asked";

    // The refused check did not count as the start.
    mayUpdate = true;
    // startUpdater still comes first here, which shows that the gate is asked before the updater
    // is started.
    manager.checkForUpdates();
    EXPECT_EQ(calls, (Calls{"startUpdater", "canCheckForUpdates", "checkForUpdates"}));
}

TEST_F(UpdateManagerTest, UpdaterStartsOnceWhicheverComesFirst) {
    manager.startIfNeeded();
    manager.startIfNeeded();
    manager.checkForUpdates();
    manager.checkForUpdates();
    // One start for four calls; each check then asks canCheckForUpdates again and does not reuse
    // the first answer.
    EXPECT_EQ(calls, (Calls{"startUpdater", "canCheckForUpdates", "checkForUpdates", "canCheckForUpdates",
                            "checkForUpdates"}));
    EXPECT_TRUE(refusals.empty());
}

TEST_F(UpdateManagerTest, CheckInProgressIsLeftAlone) {
    LanguageScope en(AppLanguage::english);
    driver->canCheck = false;
    manager.checkForUpdates();
    // No checkForUpdates at the end: a false answer from the driver turns the click into a refusal
    // text.
    EXPECT_EQ(calls, (Calls{"startUpdater", "canCheckForUpdates"}));
    EXPECT_EQ(refusals, Calls{inProgressEnglish});
}

TEST_F(UpdateManagerTest, UpdaterQuestionsPassTheSameGate) {
    using Question = void (DivorUpdateManager::*)();
    const std::pair<const char*, Question> questions[] = {
        {"mayPerformUpdateCheck", &DivorUpdateManager::mayPerformUpdateCheck},
        {"shouldProceedWithUpdate", &DivorUpdateManager::shouldProceedWithUpdate},
    };
    for (const auto& [name, question] : questions) {
        SCOPED_TRACE(name);
        mayUpdate = true;
        EXPECT_NO_THROW((manager.*question)());
        mayUpdate = false;
        for (const auto& [language, text] : {std::pair{AppLanguage::english, pausedEnglish},
                                              std::pair{AppLanguage::chinese, pausedChinese}}) {
            LanguageScope scope(language);
            try {
                (manager.*question)();
                ADD_FAILURE() << "a closed gate must refuse";
            } catch (const UpdateError& error) {
                EXPECT_EQ(error.domain, "com.tandrel.DavozuVuzuVevar.update");
                EXPECT_EQ(error.code, 1);
                // text is a std::string, so this compares characters and not the pointer that
                // what() returns.
                EXPECT_EQ(error.what(), text);
            }
        }
    }
    EXPECT_TRUE(calls.empty()) << "answering the updater neither starts nor checks";
    EXPECT_TRUE(refusals.empty()) << "the updater keeps the error; nothing is shown";
}

TEST_F(UpdateManagerTest, OnlyTheBetaChannel) {
    EXPECT_EQ(manager.allowedChannels(), (std::set<std::string>{"beta"}));
}

TEST_F(UpdateManagerTest, FinishedCycleIsLogged) {
    captureStandardOutput();
    manager.didFinishUpdateCycle(std::nullopt);
    manager.didFinishUpdateCycle(UpdateError("com.tandrel.DavozuVuzuVevar.update", 1, "Updates are paused."));
    EXPECT_EQ(capturedStandardOutput(),
              "[DavivEruZiv] update cycle finished; checking is available again\n"
              "[DavivEruZiv] update cycle finished (com.tandrel.DavozuVuzuVevar.update 1): Updates are paused.\n");
}

TEST(UpdateManager, InstalledProgramLeavesUpdatesToThePackageManager) {
    for (const auto& [language, expected] : {std::pair{AppLanguage::english, packageManagerEnglish},
                                             std::pair{AppLanguage::chinese, packageManagerChinese}}) {
        LanguageScope scope(language);
        Calls refusals;
        // No driver is passed, so the manager's default one is under test. The gate is open, so
        // the refusal cannot come from there.
        DivorUpdateManager manager([] { return true; }, [&](const std::string& text) { refusals.push_back(text); });
        manager.startIfNeeded();
        manager.checkForUpdates();
        EXPECT_EQ(refusals, Calls{expected}) << "a click is answered, never silent";
    }
}

TEST(UpdateManager, DefaultRefusalIsAnAlert) {
    guiTestApplication();
    // Answers are static to MessageBox, so leftovers from an earlier test could reach these boxes
    // or spoil the count at the end.
    MessageBox::clearAnswers();
    struct Case {
        AppLanguage language;
        bool mayUpdate;
        std::string title;
        std::string text;
        std::string button;
    };
    // An open gate still ends in an alert here, with the package manager text in place of the
    // pause text; title and button stay the same within a language.
    const Case cases[] = {
        {AppLanguage::english, false, "Updates are temporarily unavailable", pausedEnglish, "OK"},
        {AppLanguage::chinese, false, "暂时无法检查更新", pausedChinese, "知道了"},
        {AppLanguage::english, true, "Updates are temporarily unavailable", packageManagerEnglish, "OK"},
        {AppLanguage::chinese, true, "暂时无法检查更新", packageManagerChinese, "知道了"},
    };
    for (const Case& c : cases) {
        LanguageScope scope(c.language);
        // Empty until the box is shown: if no alert appears, or its button is not found, the
        // comparisons below fail and no text from an earlier case is read.
        std::optional<std::string> title, text, button;
        MessageBox::setNextAnswer([&](QMessageBox& box) -> QAbstractButton* {
            title = box.text().toStdString();
            text = box.informativeText().toStdString();
            auto* ok = box.findChild<QAbstractButton*>("updates-unavailable-ok");
            if (ok) button = ok->text().toStdString();
            return ok;
        });
        // The null refusal handler selects the built-in alert.
        DivorUpdateManager manager([&c] { return c.mayUpdate; }, nullptr, std::make_shared<SoftwareUpdaterDriver>());
        manager.checkForUpdates();
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(button, c.button);
    }
    // Zero shows that each queued answer was used up, one box per case.
    EXPECT_EQ(MessageBox::pendingAnswerCount(), 0);
}
