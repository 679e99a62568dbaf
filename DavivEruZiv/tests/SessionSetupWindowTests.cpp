// The session-setup window in the participant window on Qt's offscreen
// platform, driven by object name: one outcome per presentation, the busy
// and decided states, the sign-out and quit sheets answered through the
// MessageBox seam, answers kept across a language switch, the wheel over
// the drop-downs, and the camera handed to the preview column; and,
// headless, when a new presentation clears the draft.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>

#include "DavivEruZiv/Copy/CameraFailurePresentation.h"
#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/DesignKit/SingleLineLabel.h"
#include "DavivEruZiv/DesignKit/WrappingCheckbox.h"
#include "DavivEruZiv/DesignKit/WrappingLabel.h"
#include "DavivEruZiv/DesignKit/ZoruzoButton.h"
#include "DavivEruZiv/Windows/MessageBox.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DavivEruZiv/Workspace/SessionSetupWindowController.h"
#include "DavivEruZiv/Workspace/TaskSidebarView.h"
#include "DavivEruZiv/Workspace/WorkspaceFooterView.h"
#include "DavivEruZiv/Workspace/WorkspaceFormColumn.h"
#include "DavivEruZiv/Workspace/WorkspaceHeaderView.h"
#include "DavivEruZiv/Workspace/WorkspaceLayoutView.h"
#include "DavivEruZiv/Workspace/WorkspacePreviewCamera.h"
#include "DavivEruZiv/Workspace/WorkspacePreviewColumn.h"
#include "DavivEruZiv/tests/OverviewModes.h"
#include "DivorCaptureEngine/V4L2CameraSession.h"
#include "DivorCaptureEngine/tests/ScriptedCamera.h"
#include "DivorMacCore/tests/CampaignFixtures.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"
#include "ParticipantWindowDriver.h"

namespace {

using Controller = SessionSetupWindowController;

// Builds what one presentation shows. The card is read from the task just made, so code and
// attempt decide both. A caller that changes the task afterwards, such as its participant number,
// must read the card again if the test depends on the card.
TaskWorkspaceContent content(WorkspaceMode mode, const std::string& code = "S1", std::int64_t attempt = 1,
                             bool builtIn = true) {
    TaskWorkspaceContent c;
    c.task = CampaignFixtures::task(code, attempt);
    c.card = c.task.card().value();
    c.cameraIsBuiltIn = builtIn;
    c.mode = std::move(mode);
    return c;
}

// The overview is available and its card unlocked, so the exit flag with two uploads pending is
// what has to stop the primary action here.
TaskWorkspaceContent quittingContent() {
    TaskWorkspaceContent c = content(availableOverview());
    CampaignProgressPresentation uploads;
    uploads.pendingCount = 2;
    uploads.isExitingAfterUpload = true;
    c.uploads = uploads;
    return c;
}

// Turns an outcome into a short text, so that a case can list what it expects in order, for
// example "prepare S1" and then "start S1". There is one overload for each kind and no catch-all:
// a new kind of outcome does not compile until it gets a text here.
std::string describeOutcome(const Controller::Outcome& outcome) {
    struct Describe {
        std::string operator()(const Controller::Start& s) const { return "start " + rawValue(s.result.card.code); }
        std::string operator()(const Controller::Prepare& p) const { return "prepare " + rawValue(p.code); }
        std::string operator()(const Controller::SwitchEmail&) const { return "switchEmail"; }
        std::string operator()(const Controller::Postponed&) const { return "postponed"; }
        std::string operator()(const Controller::QuitRequested&) const { return "quitRequested"; }
    };
    return std::visit(Describe{}, outcome);
}

// The button is looked up when the box is there, not when the answer is made, so an answer can be
// queued before the sheet exists. The name is kept as a bare pointer and must outlive the answer;
// the callers pass string literals.
MessageBox::Answer pressing(const char* name) {
    return [name](QMessageBox& box) -> QAbstractButton* { return box.findChild<QAbstractButton*>(name); };
}

// The key goes straight to the box and is handled before sendEvent returns. There is then no
// button left to name, so the answer returns null. With Escape this exercises the box's own choice
// of its cancelling button.
MessageBox::Answer sendingKey(Qt::Key key) {
    return [key](QMessageBox& box) -> QAbstractButton* {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(&box, &press);
        return nullptr;
    };
}

// One workspace in its own participant window, and what it reported.
struct Workspace {
    // The comma expression creates the application before the window host, because Qt allows no
    // widget without one. The hooks below capture `this`, so a Workspace must stay where it was
    // built: copied or moved, its controller would still report to the old address.
    explicit Workspace(TaskWorkspaceContent first, Controller::ConfirmSwitchEmail confirm = {})
        : host((guiTestApplication(), std::make_shared<ParticipantWindowHost>())) {
        Controller::Hooks hooks;
        hooks.onOutcome = [this](const Controller::Outcome& outcome) { outcomes.push_back(describeOutcome(outcome)); };
        hooks.onUploadRequested = [this] { ++uploadRequests; };
        hooks.onCheckForUpdates = [this] { ++updateChecks; };
        hooks.confirmSwitchEmail = std::move(confirm);
        // The clock always returns the epoch, so no test depends on the time at which it runs.
        controller = std::make_unique<Controller>(std::move(first), std::move(hooks), true,
                                                  ClientSupportInfo{"1.4.0", "57", "Model", "Debian"}, host,
                                                  [] { return std::chrono::system_clock::time_point{}; });
        controller->show();
        // Showing the window leaves events in the queue; they are delivered here so that a test
        // starts from a page that is laid out and has its focus.
        QCoreApplication::processEvents();
    }

    template <typename T = QWidget>
    T* find(const char* name) const {
        // The search covers the whole window at any depth and gives null when no object has both
        // that name and that type. Several helpers below use the result without a check, so a
        // renamed object ends the test program there instead of failing one expectation.
        return host->window()->findChild<T*>(name);
    }

    // A click on a disabled button does nothing, so this tests the page as the participant meets
    // it. Cases that must reach the controller's own check call the footer's onStart or onPostpone
    // directly, which goes past the button's state.
    void primary() const { find<ZoruzoButton>("workspace-primary-action")->click(); }
    void secondary() const { find<ZoruzoButton>("workspace-secondary-action")->click(); }
    // A key typed on the focused button, as the keyboard delivers it.
    void typeOn(const char* button, Qt::Key key, bool autoRepeat = false) const {
        // Press and release are both sent, as for a real key, and straight to the button. A
        // disabled widget ignores them, so a blocked action stays blocked from the keyboard too.
        // With `autoRepeat` both events are marked as repeats of a key held down.
        auto* target = find<QPushButton>(button);
        target->setFocus(Qt::TabFocusReason);
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(), autoRepeat);
        QCoreApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(), autoRepeat);
        QCoreApplication::sendEvent(target, &release);
    }
    void signOut() const {
        find<ZoruzoButton>("workspace-sign-out")->click();
        // A queued answer is given on a later turn of the event loop, so the loop has to run
        // before a test looks at the outcome. With no answer queued, the sheet is still up after
        // this.
        QCoreApplication::processEvents();
    }
    // close() returns whether the window accepted the close event: false means that the page
    // refused it and the window stays.
    bool closeButton() const { return host->window()->close(); }

    void choose(LabelField field, int tag) const {
        // The box is looked up for each choice, because an earlier answer may have rebuilt the
        // form. A failed assertion here leaves only this helper; the calling test goes on.
        auto* box = host->window()->findChild<QComboBox*>(QString::fromStdString("setup-choice-" + rawValue(field)));
        ASSERT_NE(box, nullptr) << rawValue(field);
        // The tag is the data stored with an entry, not its position, so a reordered list still
        // gives the same answer. Tag 1 of the environment, for example, is the entry shown as "宿舍"
        // in Chinese. findData gives -1 for an unknown tag, which would clear the selection.
        const int index = box->findData(tag);
        box->setCurrentIndex(index);
        // Qt emits `activated` only when a person picks an entry, not for setCurrentIndex, so the
        // signal is sent by hand to make this count as the participant's choice.
        emit box->activated(index);
        QCoreApplication::processEvents();
    }

    // S1 asks for environment, background and eyewear.
    void completeForm() const {
        // These three answers and the confirmation are what Start needs for S1. A card that asks
        // for more fields is not completed by this helper.
        choose(LabelField::environment, 1);
        choose(LabelField::background, 0);
        choose(LabelField::glasses, 0);
        find<WrappingCheckbox>("setup-confirmation-checkbox")->click();
    }

    QMessageBox* sheet() const {
        for (QMessageBox* box : host->window()->findChildren<QMessageBox*>()) {
            // A sheet that was answered may still be a child of the window until Qt deletes it, so
            // only a visible box counts as being up. Null means that no question is on the screen.
            if (box->isVisible()) return box;
        }
        return nullptr;
    }

    // Held here as well as by the controller, so the window and any sheet on it outlive a
    // controller that a test destroys early.
    std::shared_ptr<ParticipantWindowHost> host;
    std::unique_ptr<Controller> controller;
    // In the order reported and with repeats kept, so a test that compares the whole list also
    // catches an outcome sent twice.
    std::vector<std::string> outcomes;
    int uploadRequests = 0;
    int updateChecks = 0;
};

class SetupWindowTest : public testing::Test {
protected:
    void SetUp() override {
        guiTestApplication();
        // The queue of answers is shared by the whole program. It is emptied first so that an
        // answer left by another test cannot reply to a sheet of this one.
        MessageBox::clearAnswers();
        // A click on the language switch stores the choice: here, not in the user's settings.
        const QString path = QString::fromStdString(settings_.path.string());
        // QSettings reads its path when it is constructed, so the redirection has to come before
        // any window opens its settings. Both formats are redirected, so it does not matter which
        // of the two the program uses.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path);
    }
    void TearDown() override {
        // An answer still queued means that a sheet the test counted on never came up. Without
        // this check, expectations written inside such an answer would be skipped silently and the
        // test would pass.
        EXPECT_EQ(MessageBox::pendingAnswerCount(), 0);
        MessageBox::clearAnswers();
    }

    // GoogleTest builds a new fixture for each test, so English is set again even after a test
    // that ended with the page in Chinese.
    LanguageScope english_{AppLanguage::english};

private:
    TestFolder settings_;
};

// The content is given as a function, so it is built when the case runs and not when the cases are
// listed. `decided` and `busy` are separate ends: a start, a postponement or a sign-out decides
// the presentation, while Prepare leaves it undecided and busy.
struct OutcomeCase {
    std::string name;
    std::function<TaskWorkspaceContent()> first;
    std::function<void(Workspace&)> act;
    std::vector<std::string> outcomes;
    bool decided;
    bool busy;
    bool windowOpen = true;
};

// GoogleTest finds this by argument lookup and prints the case's name; without it a failure would
// show the bytes of the struct.
void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

std::vector<OutcomeCase> outcomeCases() {
    const auto overview = [] { return content(availableOverview()); };
    const auto preparation = [] { return content(WorkspaceMode::preparation()); };
    return {
        {"PrimaryInTheOverviewPreparesOnceAndTurnsBusy", overview,
         [](Workspace& w) {
             // The first click reports "prepare S1" and makes the controller busy, which disables
             // the button; the second therefore adds nothing. Preparing is no decision, so the
             // case ends undecided.
             w.primary();
             w.primary();
         },
         {"prepare S1"}, false, true},
        {"PrimaryOnALockedCardDoesNothing", [] { return content(lockedOverview()); }, [](Workspace& w) { w.primary(); }, {},
         false, false},
        {"PrimaryWhileQuittingAfterUploadDoesNothing", quittingContent,
         [](Workspace& w) { w.controller->view()->footer()->onStart(); }, {}, false, false},
        {"StartTwiceSendsOneStart", preparation,
         [](Workspace& w) {
             // The second click meets a disabled button. The direct call after it does not, so it
             // is the controller's decided state that has to keep the list at one start.
             w.completeForm();
             w.primary();
             w.primary();
             w.controller->view()->footer()->onStart();
         },
         {"start S1"}, true, false},
        // Return presses the focused default button, as on every other page;
        // a held key is still one decision.
        {"ReturnOnTheFocusedStartStartsOnce", preparation,
         [](Workspace& w) {
             w.completeForm();
             w.typeOn("workspace-primary-action", Qt::Key_Return);
             // The repeated press stands for the key still being held after the first press has
             // already started the session.
             w.typeOn("workspace-primary-action", Qt::Key_Return, true);
         },
         {"start S1"}, true, false},
        {"EnterOnTheFocusedPrimaryPrepares", overview,
         [](Workspace& w) { w.typeOn("workspace-primary-action", Qt::Key_Enter); }, {"prepare S1"}, false, true},
        {"ReturnOnAStartNotYetAllowedStartsNothing", preparation,
         [](Workspace& w) { w.typeOn("workspace-primary-action", Qt::Key_Return); }, {}, false, false},
        // On a focused button the key presses that button, never the
        // page's main one.
        {"ReturnOnTheFocusedCollectLaterPostponesAndStartsNothing", preparation,
         [](Workspace& w) {
             // The form is complete, so Start is enabled and could react. The single "postponed"
             // shows that the key stayed with the focused button.
             w.completeForm();
             w.typeOn("workspace-secondary-action", Qt::Key_Return);
         },
         {"postponed"}, true, false},
        {"EnterOnTheFocusedSignOutAsksAndNothingElse", overview,
         [](Workspace& w) {
             // Typing the key does not run the event loop by itself; the sheet gets this queued
             // answer when the test body processes events after the act.
             MessageBox::setNextAnswer(pressing("sign-out-confirm"));
             w.typeOn("workspace-sign-out", Qt::Key_Enter);
         },
         {"switchEmail"}, true, false},
        {"ReturnOnTheFocusedCheckForUpdatesChecksOnce", overview,
         [](Workspace& w) {
             // An update check is a hook of its own and no outcome, so it is counted inside the
             // act; the case then expects an empty outcome list and an undecided page.
             w.typeOn("workspace-check-updates", Qt::Key_Return);
             w.typeOn("workspace-check-updates", Qt::Key_Return, true);
             EXPECT_EQ(w.updateChecks, 1);
         },
         {}, false, false},
        {"StartWithAnIncompleteFormSendsNothing", preparation,
         [](Workspace& w) { w.controller->view()->footer()->onStart(); }, {}, false, false},
        {"StartWithAnExternalCameraSendsNothing", [] { return content(WorkspaceMode::preparation(), "S1", 1, false); },
         [](Workspace& w) {
             // With the form complete, the external camera is what is left to prevent the start,
             // and the direct call shows that the refusal does not rest on the button alone.
             w.completeForm();
             w.controller->view()->footer()->onStart();
         },
         {}, false, false},
        {"CollectLaterPostponesOnce", preparation,
         [](Workspace& w) {
             w.secondary();
             w.controller->view()->footer()->onPostpone();
         },
         {"postponed"}, true, false},
        {"CollectLaterInTheOverviewDoesNothing", overview,
         [](Workspace& w) { w.controller->view()->footer()->onPostpone(); }, {}, false, false},
        {"CloseWhileUndecidedAsksEveryTimeAndStaysOpen", overview,
         [](Workspace& w) {
             // Each attempt is refused and reported anew: asking to quit decides nothing, so the
             // participant can cancel and press the close button again later.
             EXPECT_FALSE(w.closeButton());
             EXPECT_FALSE(w.closeButton());
         },
         {"quitRequested", "quitRequested"}, false, false},
        {"CloseAfterStartCloses", preparation,
         [](Workspace& w) {
             w.completeForm();
             w.primary();
             // Once the start has decided the presentation, the close button no longer asks. The
             // window accepts the event and no "quitRequested" joins the list.
             EXPECT_TRUE(w.closeButton());
         },
         {"start S1"}, true, false, false},
        {"SignOutConfirmed", overview,
         [](Workspace& w) {
             MessageBox::setNextAnswer(pressing("sign-out-confirm"));
             w.signOut();
         },
         {"switchEmail"}, true, false},
        {"SignOutCancelledByEscape", overview,
         [](Workspace& w) {
             // After Escape the sheet must be gone and the page undecided, so the participant can
             // go on working or ask to sign out again.
             MessageBox::setNextAnswer(sendingKey(Qt::Key_Escape));
             w.signOut();
             EXPECT_EQ(w.sheet(), nullptr);
         },
         {}, false, false},
        {"SignOutConfirmedAfterCloseSendsNothing", overview,
         [](Workspace& w) {
             // No answer is queued, so the sheet stays up while the controller closes. Its confirm
             // button is pressed afterwards: closing has already decided the presentation, and the
             // late reply must not become "switchEmail".
             w.signOut();
             QMessageBox* sheet = w.sheet();
             ASSERT_NE(sheet, nullptr);
             w.controller->close();
             sheet->findChild<QAbstractButton*>("sign-out-confirm")->click();
         },
         {}, true, false, false},
        {"SignOutInPreparationIsIgnored", preparation,
         [](Workspace& w) {
             // The sidebar's callback is called directly, so this checks that the controller
             // itself refuses a sign-out during preparation, whatever state the button is in.
             w.controller->view()->sidebar()->onSignOut();
             EXPECT_EQ(w.sheet(), nullptr);
         },
         {}, false, false},
        {"BusyIgnoresPrimarySignOutAndUpdatesUntilReleased", overview,
         [](Workspace& w) {
             // The busy state is set from outside here, as opposed to following a Prepare click.
             // Three callbacks are tried while it lasts. After the release the update check goes
             // through, and the last primary click makes the page busy again, which is why the
             // case ends busy.
             w.controller->setPreparingCapture(true);
             w.controller->view()->footer()->onStart();
             w.controller->view()->sidebar()->onSignOut();
             w.controller->view()->header()->onUpdate();
             EXPECT_EQ(w.sheet(), nullptr);
             EXPECT_EQ(w.updateChecks, 0);
             w.controller->setPreparingCapture(false);
             w.controller->view()->header()->onUpdate();
             EXPECT_EQ(w.updateChecks, 1);
             w.primary();
         },
         {"prepare S1"}, false, true},
        {"ANewPresentationIsUndecidedAgain", preparation,
         [](Workspace& w) {
             w.completeForm();
             w.primary();
             // Applying equal content still counts as a new presentation and lifts the decision.
             // The draft is not cleared between two preparations of the same card and attempt, so
             // the second start works without filling the form again.
             w.controller->apply(content(WorkspaceMode::preparation()));
             w.primary();
         },
         {"start S1", "start S1"}, true, false},
    };
}

// Combines the shared fixture with a parameter, so each case gets the same settings folder and the
// same check for unused answers as the plain tests.
class SetupWindowOutcomes : public SetupWindowTest, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(SetupWindowOutcomes, OneOutcomePerPresentation) {
    const OutcomeCase& c = GetParam();
    Workspace w(c.first());
    c.act(w);
    // Gives a queued answer or a delayed second outcome the chance to arrive before the counts are
    // taken.
    QCoreApplication::processEvents();
    // The list is compared whole: a missing, additional or reordered outcome fails the case just
    // as a wrong one does.
    EXPECT_EQ(w.outcomes, c.outcomes);
    EXPECT_EQ(w.controller->isDecided(), c.decided);
    EXPECT_EQ(w.controller->isPreparingCapture(), c.busy);
    EXPECT_EQ(w.host->window()->isVisible(), c.windowOpen);
}

INSTANTIATE_TEST_SUITE_P(Workspace, SetupWindowOutcomes, testing::ValuesIn(outcomeCases()),
                         [](const testing::TestParamInfo<OutcomeCase>& c) { return c.param.name; });

// With only a keyboard, on the overview and in preparation: every stop Tab
// reaches in the window shows that it has the focus (its picture with the
// focus differs from its picture once Tab has moved on), the language
// switch and "Check for Updates" among them.
TEST_F(SetupWindowTest, EveryKeyboardStopShowsTheFocus) {
    for (const bool preparing : {false, true}) {
        SCOPED_TRACE(preparing ? "preparation" : "overview");
        Workspace w(content(preparing ? WorkspaceMode::preparation() : availableOverview()));
        QMainWindow* window = w.host->window();
        // Qt reports a focus widget for the application only while one of its windows is active,
        // so without this the walk would have no place to start.
        QApplication::setActiveWindow(window);
        QWidget* first = w.find("language-chinese");
        ASSERT_NE(first, nullptr);
        first->setFocus(Qt::TabFocusReason);
        std::set<std::string> stops;
        // The bound ends the walk if Tab never comes back to the first stop. Normally the loop
        // ends earlier, when the focus is on the Chinese language button again.
        for (int stop = 0; stop < 80; ++stop) {
            QWidget* focused = QApplication::focusWidget();
            ASSERT_NE(focused, nullptr) << "Tab left the window without a focus";
            if (stop > 0 && focused == first) break;
            stops.insert(focused->objectName().toStdString());
            // The picture covers the widget's own rectangle, so a focus mark painted elsewhere by
            // another widget would not count. The same widget is pictured again once Tab has moved
            // on, and the two must differ.
            const QImage withFocus = focused->grab().toImage();
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
            QCoreApplication::sendEvent(focused, &press);
            // If Tab leaves the focus where it is, there is no unfocused picture to compare and
            // the walk cannot go on. Stops not reached by then are reported by the check below.
            if (QApplication::focusWidget() == focused) break;
            EXPECT_NE(focused->grab().toImage(), withFocus)
                << focused->objectName().toStdString() << " (" << focused->metaObject()->className()
                << ") looks the same with and without the focus";
        }
        // In preparation the sidebar is locked and Start waits for the form.
        const std::vector<std::string> expected =
            preparing ? std::vector<std::string>{"language-chinese", "language-english", "workspace-check-updates",
                                                 "setup-choice-environment", "setup-confirmation-checkbox",
                                                 "workspace-secondary-action"}
                      : std::vector<std::string>{"language-chinese", "language-english", "workspace-check-updates",
                                                 "formal-task-list", "workspace-primary-action", "workspace-sign-out"};
        for (const std::string& stop : expected) {
            // The expected names must be among the stops, but others may be there too; the loop
            // above has held those to the same rule of showing their focus.
            EXPECT_TRUE(stops.contains(stop)) << stop << " is no stop; the stops: " << testing::PrintToString(stops);
        }
    }
}

// The keyboard starts on the page's own work, never on the header's
// Check for Updates: Prepare on the overview, the form's first field once
// the preparation begins, and Prepare again when the overview comes back.
TEST_F(SetupWindowTest, TheKeyboardStartsOnThePagesWork) {
    Workspace w(content(availableOverview()));
    const auto holder = [&w] {
        // The window's own focus widget is asked, not the application's, because a window
        // remembers it even while it is not the active one.
        const QWidget* focus = w.host->window()->focusWidget();
        return focus != nullptr ? focus->objectName().toStdString() : std::string("nothing");
    };
    EXPECT_EQ(holder(), "workspace-primary-action") << "at arrival";
    w.controller->apply(content(WorkspaceMode::preparation()));
    QCoreApplication::processEvents();
    EXPECT_EQ(holder(), "setup-choice-environment") << "the preparation's first field";
    w.controller->apply(content(availableOverview(), "S2"));
    QCoreApplication::processEvents();
    EXPECT_EQ(holder(), "workspace-primary-action") << "the next card's overview";
}

TEST_F(SetupWindowTest, PreparingShowsInTheFooterAndLocksTheSidebar) {
    Workspace w(content(availableOverview()));
    // The same button is read before, during and after the preparation, so its title and state
    // have to change in place.
    auto* primary = w.find<ZoruzoButton>("workspace-primary-action");
    EXPECT_EQ(primary->title(), "Prepare S1");
    EXPECT_TRUE(primary->isEnabled());
    EXPECT_TRUE(w.find<ZoruzoButton>("workspace-sign-out")->isEnabled());
    // The click makes the controller busy by itself. Nothing here finishes the preparation, so the
    // test releases it further down as the program would after a failed attempt, and the button
    // becomes usable again.
    w.primary();
    EXPECT_EQ(primary->title(), "Preparing session…");
    EXPECT_FALSE(primary->isEnabled());
    EXPECT_FALSE(w.find<ZoruzoButton>("workspace-sign-out")->isEnabled());
    w.controller->setPreparingCapture(false);
    EXPECT_TRUE(primary->isEnabled());
    EXPECT_EQ(w.host->window()->windowTitle(), "Before this session");
}

TEST_F(SetupWindowTest, AStartDisablesTheFormAndBothButtons) {
    Workspace w(content(WorkspaceMode::preparation()));
    auto* primary = w.find<ZoruzoButton>("workspace-primary-action");
    EXPECT_FALSE(primary->isEnabled()) << "nothing answered yet";
    w.completeForm();
    EXPECT_TRUE(primary->isEnabled());
    // No blocking reason and an enabled button must go together: the form is complete and nothing
    // else stands in the way of Start.
    EXPECT_EQ(w.controller->blockingReason(), std::nullopt);
    w.primary();
    EXPECT_FALSE(primary->isEnabled());
    EXPECT_FALSE(w.find<ZoruzoButton>("workspace-secondary-action")->isEnabled());
    EXPECT_FALSE(w.controller->view()->form()->isEnabled());
    // A language switch writes the page's texts anew. The form's enabled state has to come from
    // the decision already taken, or the participant could change answers that were already sent.
    w.find<QPushButton>("language-chinese")->click();
    EXPECT_FALSE(w.controller->view()->form()->isEnabled()) << "a language switch reopens nothing";
}

TEST_F(SetupWindowTest, AnswersAndTheConfirmationSurviveALanguageSwitch) {
    Workspace w(content(WorkspaceMode::preparation()));
    w.completeForm();
    // The answers are compared as values and the drop-down by its text: the stored choice must not
    // move while its wording does. Environment tag 1 reads "宿舍" after the switch.
    const LabelValues answers = w.controller->view()->form()->values();
    w.find<QPushButton>("language-chinese")->click();
    EXPECT_EQ(Copy::selectedLanguage, AppLanguage::chinese);
    EXPECT_EQ(w.controller->view()->form()->values(), answers);
    EXPECT_TRUE(w.find<WrappingCheckbox>("setup-confirmation-checkbox")->isChecked());
    EXPECT_EQ(w.find<QComboBox>("setup-choice-environment")->currentText(), "宿舍");
    EXPECT_EQ(w.find<ZoruzoButton>("workspace-primary-action")->title(), "开始本组采集");
    EXPECT_TRUE(w.find<ZoruzoButton>("workspace-primary-action")->isEnabled());
    EXPECT_EQ(w.host->window()->windowTitle(), "本次采集准备");
}

TEST_F(SetupWindowTest, SignOutAsksOnThisComputerInTheCurrentLanguage) {
    struct Case {
        AppLanguage language;
        const char* question;
        const char* explanation;
    };
    const Case cases[] = {
        {AppLanguage::english, "Sign out?",
         "This only signs out the current collection identity on this computer. Uploaded data and local collection "
         "files will not be deleted."},
        {AppLanguage::chinese, "退出当前邮箱？", "这只会退出本机当前采集身份。已上传数据和本机采集文件不会删除。"},
    };
    for (const Case& c : cases) {
        // The language is set before the workspace is built, so page and sheet are worded in it
        // from the start, without relying on the language switch.
        LanguageScope language(c.language);
        Workspace w(content(availableOverview()));
        // Filled in by the answer and compared afterwards, so the case fails if the sheet never
        // came up and the expectations inside the answer never ran.
        std::string seen;
        MessageBox::setNextAnswer([&](QMessageBox& box) -> QAbstractButton* {
            EXPECT_EQ(box.text().toStdString(), c.question);
            seen = box.informativeText().toStdString();
            EXPECT_EQ(box.parentWidget(), w.host->window());
            // Window modality blocks the participant window alone, so the rest of the program
            // keeps running while the question is open.
            EXPECT_EQ(box.windowModality(), Qt::WindowModal);
            return box.findChild<QAbstractButton*>("sign-out-cancel");
        });
        w.signOut();
        EXPECT_EQ(seen, c.explanation);
        EXPECT_TRUE(w.outcomes.empty());
    }
}

// While a recording has not finished uploading, the sign-out question says
// so, and that it stays here and goes up at the next sign-in; once nothing
// waits, the usual explanation comes back.
struct SignOutPendingCase {
    // The wording follows the pending count and not the local one: 2 pending of 3 local gives "2
    // sessions have not finished uploading", while 0 pending with 2 local gives the usual
    // explanation.
    std::string name;
    AppLanguage language;
    int pendingCount;
    int localCount;
    std::string explanation;
};

void PrintTo(const SignOutPendingCase& c, std::ostream* out) { *out << c.name; }

class SetupWindowSignOutWithUploads : public SetupWindowTest, public testing::WithParamInterface<SignOutPendingCase> {};

TEST_P(SetupWindowSignOutWithUploads, TellsWhatBecomesOfTheDataNotUploaded) {
    const SignOutPendingCase& c = GetParam();
    LanguageScope language(c.language);
    TaskWorkspaceContent shown = content(availableOverview());
    CampaignProgressPresentation uploads;
    uploads.pendingCount = c.pendingCount;
    uploads.localCount = c.localCount;
    shown.uploads = uploads;
    // The uploads are already in the content the window opens with, so the question must pick them
    // up without any later upload update.
    Workspace w(shown);
    std::string seen;
    MessageBox::setNextAnswer([&](QMessageBox& box) -> QAbstractButton* {
        seen = box.informativeText().toStdString();
        // Confirming works the same with data still waiting: the text informs the participant, and
        // the outcome is an ordinary "switchEmail".
        return box.findChild<QAbstractButton*>("sign-out-confirm");
    });
    w.signOut();
    EXPECT_EQ(seen, c.explanation);
    EXPECT_EQ(w.outcomes, std::vector<std::string>{"switchEmail"});
}

INSTANTIATE_TEST_SUITE_P(
    Workspace, SetupWindowSignOutWithUploads,
    testing::Values(
        SignOutPendingCase{"OneWaitingEnglish", AppLanguage::english, 1, 1,
                           "1 session has not finished uploading. Signing out deletes nothing: the remaining data will "
                           "stay on this computer and resume uploading the next time you sign in with this email."},
        SignOutPendingCase{"TwoWaitingEnglish", AppLanguage::english, 2, 3,
                           "2 sessions have not finished uploading. Signing out deletes nothing: the remaining data "
                           "will stay on this computer and resume uploading the next time you sign in with this email."},
        SignOutPendingCase{"OneWaitingChinese", AppLanguage::chinese, 1, 1,
                           "还有 1 组数据尚未上传完成。退出当前邮箱不会删除任何数据；未上传的数据会保存在本机，"
                           "下次用同一邮箱登录后自动继续上传。"},
        SignOutPendingCase{"AllUploadedEnglish", AppLanguage::english, 0, 2,
                           "This only signs out the current collection identity on this computer. Uploaded data and "
                           "local collection files will not be deleted."},
        SignOutPendingCase{"AllUploadedChinese", AppLanguage::chinese, 0, 2,
                           "这只会退出本机当前采集身份。已上传数据和本机采集文件不会删除。"}),
    [](const testing::TestParamInfo<SignOutPendingCase>& c) { return c.param.name; });

TEST_F(SetupWindowTest, TheSignOutQuestionIsNotANarrowColumn) {
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::chinese}) {
        LanguageScope scope(language);
        Workspace w(content(availableOverview()));
        int width = 0;
        MessageBox::setNextAnswer([&](QMessageBox& box) -> QAbstractButton* {
            // The label has its final width only after the box has been laid out, so the size is
            // settled before it is measured.
            box.adjustSize();
            // This is the name Qt itself gives the label of the informative text. It is internal
            // to QMessageBox, so a Qt release that renames it would make the look-up give null.
            width = box.findChild<QWidget*>("qt_msgbox_informativelabel")->width();
            return box.findChild<QAbstractButton*>("sign-out-cancel");
        });
        w.signOut();
        EXPECT_GE(width, 360) << "the explanation reads in a few lines";
    }
}

// A notice of the program's own words follows the workspace's switch, as
// every other text of the page does.
TEST_F(SetupWindowTest, TheNoticeFollowsALanguageSwitch) {
    Workspace w(content(availableOverview()));
    CampaignProgressPresentation uploads;
    // The message holds a function and not a finished text, so the page can ask for the words
    // again after a switch. A plain string would stay in the language in which it was made.
    uploads.message = CampaignProgressMessage::worded(
        [] { return Copy::pick("服务器拒绝了上传。", "The server refused the upload."); },
        CampaignProgressMessage::Tone::error);
    w.controller->updateUpload(uploads);
    // The label is looked up for each reading, so the check also holds if a language switch
    // replaces it.
    auto notice = [&] { return w.find<WrappingLabel>("workspace-notice-text")->text().toStdString(); };
    EXPECT_EQ(notice(), "The server refused the upload.");
    w.find<QPushButton>("language-chinese")->click();
    EXPECT_EQ(notice(), "服务器拒绝了上传。");
    w.find<QPushButton>("language-english")->click();
    EXPECT_EQ(notice(), "The server refused the upload.");
}

struct HintCase {
    std::string name;
    AppLanguage language;
    bool diagnosticsMenu;
    std::string notice;
    std::string placeholder;
};

void PrintTo(const HintCase& c, std::ostream* out) { *out << c.name; }

class SetupWindowDiagnosticsHint : public SetupWindowTest, public testing::WithParamInterface<HintCase> {};

// The hint to copy diagnostics names the Diagnostics menu only in a window
// that has one (the installed participant application's); a run from the
// build tree and the preview have none.
TEST_P(SetupWindowDiagnosticsHint, NamesOnlyWhatTheWindowOffers) {
    const HintCase& c = GetParam();
    LanguageScope language(c.language);
    Workspace w(content(WorkspaceMode::preparation()));
    // The menu has to be in the window before the content is applied below, because the notice and
    // the preview's placeholder get their text then.
    if (c.diagnosticsMenu) {
        QMenu* menu = w.host->window()->menuBar()->addMenu("Diagnostics");
        menu->addAction("Copy diagnostic information")->setObjectName("diagnostics-copy");
    }
    CampaignProgressPresentation uploads;
    uploads.uploadInterrupted = true;
    uploads.uploadProblem = UploadProblem::network();
    uploads.message = CampaignProgressMessage::worded(
        [] { return UploadProblem::network().participantExplanation(); }, CampaignProgressMessage::Tone::error);
    // The flag is set in the cases without a menu as well. There the texts must still come without
    // the hint, so it is the window that decides whether the hint is shown.
    uploads.message->diagnosticsHint = true;
    w.controller->apply([&] {
        TaskWorkspaceContent next = content(WorkspaceMode::preparation());
        next.uploads = uploads;
        return next;
    }());
    EXPECT_EQ(w.find<WrappingLabel>("workspace-notice-text")->text().toStdString(), c.notice);
    EXPECT_EQ(w.find<WrappingLabel>("setup-preview-unavailable")->text().toStdString(), c.placeholder);
}

// The expected texts are joined from these parts with a line break: the explanation first, then
// the hint on a line of its own. The same hint follows both the notice and the placeholder, so it
// is written once for each language.
const std::string networkEnglish =
    "The upload connection was interrupted. Your data is safe locally and will retry automatically.";
const std::string networkChinese = "上传连接中断，数据仍保存在本机。恢复连接后会自动重试。";
const std::string hintEnglish =
    "Use Copy diagnostics on the page when available, or choose Diagnostics → Copy diagnostic information in the "
    "window's menu bar.";
const std::string hintChinese = "如需反馈，可点击页面上的“复制诊断信息”；或从窗口菜单栏“诊断 → 复制诊断信息”复制。";
const std::string placeholderEnglish = "The preview is unavailable. Preparing the session opens the camera again.";
const std::string placeholderChinese = "暂时无法显示预览。准备本组时会再次打开摄像头。";

INSTANTIATE_TEST_SUITE_P(
    Workspace, SetupWindowDiagnosticsHint,
    testing::Values(
        HintCase{"InstalledEnglish", AppLanguage::english, true, networkEnglish + "\n" + hintEnglish,
                 placeholderEnglish + "\n" + hintEnglish},
        HintCase{"InstalledChinese", AppLanguage::chinese, true, networkChinese + "\n" + hintChinese,
                 placeholderChinese + "\n" + hintChinese},
        HintCase{"BuildTreeEnglish", AppLanguage::english, false, networkEnglish, placeholderEnglish},
        HintCase{"BuildTreeChinese", AppLanguage::chinese, false, networkChinese, placeholderChinese}),
    [](const testing::TestParamInfo<HintCase>& c) { return c.param.name; });

// A USB camera whose device node the participant may not open (group video,
// the account not in it): the overview's camera refuses as the V4L2 session
// refuses, and every sentence of the preview says what is true then. The
// chip names an external camera, not the built-in one; the message says the
// session cannot go ahead until the account joins the group and logs in
// again, and promises nothing else. Written to
// build/screenshots/workspace-camera-denied-<zh|en>.png to look at.
TEST_F(SetupWindowTest, ACameraTheParticipantMayNotOpenIsNamedAndItsCureSaidInBothLanguages) {
    CameraInfo usb;
    usb.device.localizedName = "HD USB Camera";
    usb.device.path = "/dev/video0";
    usb.device.isBuiltInType = false;  // its port is removable
    WorkspacePreviewCamera camera([]() -> std::shared_ptr<PreviewCameraSession> {
        throw V4L2CameraSession::openingFailure(EACCES);
    }, [usb] { return usb; });
    const WorkspaceMode overview = availableOverview();
    // The opener throws, yet the caller gets no exception: a null session comes back and the
    // reason is kept for failure(), which the page is given next.
    ASSERT_EQ(camera.preview(overview, false), nullptr);
    TaskWorkspaceContent shown = content(overview);
    // The content still has cameraIsBuiltIn at its default of true, so the external camera named
    // by the chip below must come from the failure and its camera information.
    shown.previewFailure = camera.failure();
    ASSERT_TRUE(shown.previewFailure.has_value());
    EXPECT_EQ(shown.previewFailure->reason, CaptureErrorReason::cameraPermissionDenied);

    struct Expected {
        AppLanguage language;
        const char* suffix;
        const char* chip;
        const char* message;
    };
    const Expected languages[] = {
        {AppLanguage::chinese, "zh", "外接摄像头",
         "摄像头权限未开启。摄像头设备只对其所有者和所属用户组（通常是 video）开放：请将当前账户加入该用户组，注销后重新登录，再重试。"},
        {AppLanguage::english, "en", "External camera",
         "Camera access is denied. The camera device is open only to its owner and its group (usually video): add "
         "your account to that group, log out and log in again, then retry."},
    };
    for (const Expected& expected : languages) {
        SCOPED_TRACE(expected.suffix);
        LanguageScope language(expected.language);
        Workspace w(shown);
        w.host->window()->resize(1180, 800);
        QCoreApplication::processEvents();
        auto* chip = w.find<SingleLineLabel>("setup-camera-chip");
        ASSERT_NE(chip, nullptr);
        auto* message = w.find<WrappingLabel>("setup-preview-unavailable");
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->text().toStdString(), expected.message);
        // Asks whether the label would be seen once its window is, so a hidden label fails even if
        // its text is right.
        EXPECT_TRUE(message->isVisibleTo(w.host->window()));
        // Shown, or given way to the long message: either way it names the camera as it is.
        EXPECT_EQ(chip->text().toStdString(), expected.chip);
        const QString shot = QString::fromStdString(
            (std::filesystem::path(DIVOR_BINARY_DIR) / "screenshots" /
             (std::string("workspace-camera-denied-") + expected.suffix + ".png"))
                .string());
        // Saving a picture does not create folders and would just return false in a fresh build
        // tree. Creating a folder that already exists is no error.
        std::filesystem::create_directories(std::filesystem::path(DIVOR_BINARY_DIR) / "screenshots");
        EXPECT_TRUE(w.host->window()->grab().save(shot));
    }
}

// The overview as "Prepare S1" leaves it when the camera may not be opened:
// the notice says why, and every other sentence on the page must be true
// then. The footer does not say the session can go ahead, and the form's
// hint offers the button the page shows, not a preview there is none of.
// Written to build/screenshots/workspace-preparation-failed-<zh|en>.png to
// look at.
TEST_F(SetupWindowTest, AfterAFailedPreparationEverySentenceOnThePageIsTrue) {
    TaskWorkspaceContent shown = content(availableOverview());
    // The failure is put in directly, without a camera, because this test is about the wording of
    // the page and not about how the refusal is found.
    shown.previewFailure =
        WorkspacePreviewCamera::Failure{CaptureErrorReason::cameraPermissionDenied, std::nullopt, {}};
    CampaignProgressPresentation uploads;
    uploads.message = CampaignProgressMessage::worded(
        [] {
            // Asked for anew whenever the page needs the words, so the one content built above
            // serves both languages in the loop.
            return CameraFailurePresentation::text(CaptureErrorReason::cameraPermissionDenied,
                                                   CameraFailurePresentation::DiagnosticsCopy::unavailable);
        },
        CampaignProgressMessage::Tone::error);
    shown.uploads = uploads;
    struct Expected {
        AppLanguage language;
        const char* suffix;
        const char* button;
        const char* status;
        const char* hint;
    };
    const Expected languages[] = {
        {AppLanguage::chinese, "zh", "重新准备 S1", "上次采集准备未成功。请先处理上方提示的问题，再重新准备。",
         "请先处理上方提示的问题，再点击下方“重新准备 S1”填写这些项目。"},
        {AppLanguage::english, "en", "Prepare S1 again",
         "The last preparation did not succeed. Fix the problem above, then prepare again.",
         "Fix the problem above, then choose Prepare S1 again below to fill these fields."},
    };
    const auto shots = std::filesystem::path(DIVOR_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(shots);
    for (const Expected& expected : languages) {
        SCOPED_TRACE(expected.suffix);
        LanguageScope language(expected.language);
        Workspace w(shown);
        // The ordinary overview offers "Prepare S1"; after the failure the same button has to say
        // "again", and the hint in the form must quote that new title.
        EXPECT_EQ(w.find<ZoruzoButton>("workspace-primary-action")->title().toStdString(), expected.button);
        auto* status = w.find<WrappingLabel>("workspace-footer-status");
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->text().toStdString(), expected.status);
        auto* intro = w.find<QWidget>("setup-form-intro");
        ASSERT_NE(intro, nullptr);
        // The label has no name of its own here, so the first wrapping label inside the intro is
        // taken. Another one placed before it would be read in its place.
        auto* hint = intro->findChild<WrappingLabel*>();
        ASSERT_NE(hint, nullptr);
        EXPECT_EQ(hint->text().toStdString(), expected.hint);
        w.host->window()->resize(1180, 800);
        QCoreApplication::processEvents();
        EXPECT_TRUE(w.host->window()->grab().save(QString::fromStdString(
            (shots / (std::string("workspace-preparation-failed-") + expected.suffix + ".png")).string())));
    }
}

TEST_F(SetupWindowTest, AConfirmationHookReplacesTheSheet) {
    // The hook's completions are kept and not answered at once, so the test decides when the reply
    // comes and how often.
    std::vector<std::function<void(bool)>> asked;
    Workspace w(content(availableOverview()), [&](std::function<void(bool)> completion) { asked.push_back(completion); });
    w.signOut();
    EXPECT_EQ(w.sheet(), nullptr);
    ASSERT_EQ(asked.size(), 1u);
    // A refusal leaves the page undecided: nothing is reported, and the next sign-out asks again,
    // which gives the second entry.
    asked.front()(false);
    EXPECT_TRUE(w.outcomes.empty());
    w.signOut();
    ASSERT_EQ(asked.size(), 2u);
    asked.back()(true);
    // The same completion is called twice on purpose. The first call decides the presentation, so
    // the second must not add another "switchEmail".
    asked.back()(true);
    EXPECT_EQ(w.outcomes, std::vector<std::string>{"switchEmail"});
}

// The answer is wrapped in a function that makes it, so the test can first check the box and then
// hand it to the case's own reply, be that a button or a key.
struct QuitQuestionCase {
    std::string name;
    std::function<MessageBox::Answer()> answer;
    PendingUploadQuitChoice choice;
};

void PrintTo(const QuitQuestionCase& c, std::ostream* out) { *out << c.name; }

class SetupWindowQuitQuestion : public SetupWindowTest, public testing::WithParamInterface<QuitQuestionCase> {};

TEST_P(SetupWindowQuitQuestion, IsASheetAnsweredOnALaterTurn) {
    Workspace w(content(availableOverview()));
    MessageBox::setNextAnswer([&](QMessageBox& box) -> QAbstractButton* {
        EXPECT_EQ(box.parentWidget(), w.host->window());
        EXPECT_EQ(box.windowModality(), Qt::WindowModal);
        EXPECT_EQ(box.text(), "Some data has not finished uploading");
        return GetParam().answer()(box);
    });
    std::vector<PendingUploadQuitChoice> answers;
    w.controller->showPendingQuitAlert({.uploading = 3}, [&](PendingUploadQuitChoice choice) { answers.push_back(choice); });
    // The call returns while the question is still open, so its caller must carry on through the
    // callback. The answer follows once the event loop has run, and exactly one is expected.
    EXPECT_TRUE(answers.empty()) << "the sheet is up; nothing waits for it";
    QCoreApplication::processEvents();
    EXPECT_EQ(answers, std::vector<PendingUploadQuitChoice>{GetParam().choice});
    EXPECT_EQ(w.sheet(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Workspace, SetupWindowQuitQuestion,
    testing::Values(QuitQuestionCase{"QuitAfterUpload", [] { return pressing("quit-after-upload"); },
                             PendingUploadQuitChoice::afterUpload},
                    QuitQuestionCase{"QuitNow", [] { return pressing("quit-now"); }, PendingUploadQuitChoice::immediately},
                    QuitQuestionCase{"Cancel", [] { return pressing("quit-cancel"); }, PendingUploadQuitChoice::cancel},
                    QuitQuestionCase{"EscapeCancels", [] { return sendingKey(Qt::Key_Escape); }, PendingUploadQuitChoice::cancel}),
    [](const testing::TestParamInfo<QuitQuestionCase>& c) { return c.param.name; });

TEST_F(SetupWindowTest, ASecondQuestionWhileASheetIsUpAnswersCancelAtOnce) {
    Workspace w(content(availableOverview()));
    std::vector<PendingUploadQuitChoice> answers;
    const auto record = [&](PendingUploadQuitChoice choice) { answers.push_back(choice); };

    w.signOut();  // the sign-out sheet stays up
    ASSERT_NE(w.sheet(), nullptr);
    // With another sheet up, the caller still gets a reply, and before the call returns: no events
    // are processed before the check. A quit request that got no answer would leave its caller
    // waiting.
    w.controller->showPendingQuitAlert({.uploading = 2}, record);
    EXPECT_EQ(answers, std::vector<PendingUploadQuitChoice>{PendingUploadQuitChoice::cancel});
    w.sheet()->findChild<QAbstractButton*>("sign-out-cancel")->click();
    QCoreApplication::processEvents();

    answers.clear();
    w.controller->showPendingQuitAlert({.uploading = 2}, record);
    QMessageBox* first = w.sheet();
    ASSERT_NE(first, nullptr);
    // The second question is refused with cancel while the first stays open and keeps its own
    // callback. Its later click therefore gives the list cancel, immediately, in that order.
    w.controller->showPendingQuitAlert({.uploading = 2}, record);
    EXPECT_EQ(answers, std::vector<PendingUploadQuitChoice>{PendingUploadQuitChoice::cancel});
    first->findChild<QAbstractButton*>("quit-now")->click();
    const std::vector<PendingUploadQuitChoice> expected{PendingUploadQuitChoice::cancel,
                                                        PendingUploadQuitChoice::immediately};
    EXPECT_EQ(answers, expected);
    w.signOut();
    EXPECT_NE(w.sheet(), nullptr) << "the quit sheet is gone: the next sheet may come";
    w.sheet()->findChild<QAbstractButton*>("sign-out-cancel")->click();
}

TEST_F(SetupWindowTest, TheQuitAnswerComesEvenWhenTheWorkspaceIsGone) {
    Workspace w(content(availableOverview()));
    std::optional<PendingUploadQuitChoice> answer;
    w.controller->showPendingQuitAlert({.uploading = 1}, [&](PendingUploadQuitChoice choice) { answer = choice; });
    QMessageBox* sheet = w.sheet();
    ASSERT_NE(sheet, nullptr);
    // The controller goes while the host keeps the window and the sheet alive. The reply therefore
    // cannot depend on the controller, or the code that asked about quitting would never hear
    // back.
    w.controller.reset();
    sheet->findChild<QAbstractButton*>("quit-after-upload")->click();
    EXPECT_EQ(answer, PendingUploadQuitChoice::afterUpload);
}

TEST_F(SetupWindowTest, ThePreviewColumnShowsTheSessionOnlyWhileTheWindowIs) {
    auto camera = std::make_shared<ScriptedCamera>(CameraInfo{});
    TaskWorkspaceContent first = content(availableOverview());
    first.previewSession = camera;
    Workspace w(first);
    EXPECT_EQ(w.controller->view()->preview()->session(), camera);
    // A reader means that the preview column is taking frames. Hiding the window must release it
    // even though the controller still exists, since the recorder uses the camera next.
    EXPECT_TRUE(camera->hasReaders());
    w.controller->hide();
    EXPECT_FALSE(w.host->window()->isVisible());
    EXPECT_FALSE(camera->hasReaders()) << "the recorder has the camera to itself";
    TaskWorkspaceContent later = content(availableOverview());
    // The new content carries no session. Applying it brings the window back without a call to
    // show(), and the old camera must not be picked up again.
    w.controller->apply(later);
    EXPECT_TRUE(w.host->window()->isVisible());
    EXPECT_EQ(w.controller->view()->preview()->session(), nullptr);
    EXPECT_FALSE(camera->hasReaders());
}

TEST_F(SetupWindowTest, UploadStatesArriveWithoutANewPresentation) {
    Workspace w(content(availableOverview()));
    w.controller->view()->sidebar()->onUpload();
    EXPECT_EQ(w.uploadRequests, 1);
    CampaignProgressPresentation quittingAfterUpload;
    quittingAfterUpload.pendingCount = 1;
    quittingAfterUpload.isExitingAfterUpload = true;
    // Goes through the upload update alone, with no new presentation, and still has to change the
    // button's title, its state and the blocking reason together.
    w.controller->updateUpload(quittingAfterUpload);
    auto* primary = w.find<ZoruzoButton>("workspace-primary-action");
    EXPECT_EQ(primary->title(), "Quit after upload");
    EXPECT_FALSE(primary->isEnabled());
    EXPECT_EQ(w.controller->blockingReason(), "The App will quit after uploading finishes");
    w.primary();
    EXPECT_TRUE(w.outcomes.empty());
}

TEST_F(SetupWindowTest, ShowBringsThePageBackAfterAnotherPage) {
    Workspace w(content(availableOverview()));
    QWidget other;
    w.host->present(&other, "Other", ParticipantWindowHost::Placement::compact({400, 300}), [] { return true; });
    // The host has put the other page in its window, so the workspace's view no longer belongs to
    // that window, though the controller still owns a usable page.
    EXPECT_NE(w.controller->view()->window(), w.host->window());
    w.controller->show();
    EXPECT_EQ(w.controller->view()->window(), w.host->window());
    EXPECT_EQ(w.host->window()->windowTitle(), "Before this session");
    // The other page's close handler allowed closing. A refusal now, with "quitRequested"
    // reported, shows that show() put back the workspace's handler along with its view and title.
    EXPECT_FALSE(w.closeButton()) << "the workspace answers the close button again";
    EXPECT_EQ(w.outcomes, std::vector<std::string>{"quitRequested"});
}

TEST_F(SetupWindowTest, ApplyKeepsOrClearsTheAnswers) {
    Workspace w(content(WorkspaceMode::preparation()));
    w.completeForm();
    // Taken before the first change of mode, to tell kept answers from cleared ones. Going back to
    // the overview keeps them, so a failed preparation does not show an emptied form; entering the
    // preparation anew, or another attempt, clears them.
    const LabelValues answers = w.controller->view()->form()->values();
    w.controller->apply(content(availableOverview()));
    EXPECT_EQ(w.controller->view()->form()->values(), answers) << "the same card back in the overview";
    w.controller->apply(content(WorkspaceMode::preparation()));
    EXPECT_TRUE(w.controller->view()->form()->values().empty()) << "a preparation begins";
    w.completeForm();
    w.controller->apply(content(WorkspaceMode::preparation(), "S1", 2));
    EXPECT_TRUE(w.controller->view()->form()->values().empty()) << "another attempt";
}

// The mouse wheel over a drop-down, with the pointer passing over it or
// with the drop-down focused, scrolls the column behind it and leaves every
// answer as the participant chose it; keys on a focused drop-down still
// choose.
struct WheelCase {
    std::string name;
    bool focused;
};

void PrintTo(const WheelCase& c, std::ostream* out) { *out << c.name; }

// Not based on the shared fixture: the wheel test opens no sheet and does not touch the language
// switch, so it needs neither the answer queue nor a settings folder.
class SetupWindowWheel : public testing::TestWithParam<WheelCase> {
protected:
    void SetUp() override { guiTestApplication(); }

    LanguageScope english_{AppLanguage::english};
};

// Notches over the middle of `target`, as a mouse wheel sends them. Qt
// passes an ignored wheel event on to the parents, and gives focus by the
// wheel, only for an event from the window system: marked so and handed to
// the application as QtTest's own input helpers do (sendEvent would clear
// the mark).
void turnWheel(QWidget* target, int notches) {
    // One notch is 120 units of angle, the step Qt uses for an ordinary mouse wheel. A negative
    // count scrolls down and a positive one up, so -1 is sent as -120.
    const QPointF centre = QRectF(target->rect()).center();
    QWheelEvent wheel(centre, target->mapToGlobal(centre), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    QApplication::instance()->notify(target, &wheel);
    QCoreApplication::processEvents();
}

TEST_P(SetupWindowWheel, ScrollsTheColumnAndChangesNoAnswer) {
    // Participant 10's S7 asks for eight answers: the column scrolls.
    TaskWorkspaceContent c = content(WorkspaceMode::preparation(), "S7");
    // The card depends on the participant, and content() has already read it for the default one.
    // Number and slot are therefore set first and the card is read again after them.
    c.task.participantNo = 10;
    c.task.rotationSlot = 10;
    c.card = c.task.card().value();
    Workspace w(std::move(c));
    QApplication::setActiveWindow(w.host->window());
    // The keyboard starts on the form's first field: here it is elsewhere,
    // so that a focus the wheel gave would show.
    w.find<QWidget>("workspace-secondary-action")->setFocus(Qt::TabFocusReason);
    WorkspaceFormColumn* form = w.controller->view()->form();
    QScrollBar* scroller = form->scroll()->verticalScrollBar();
    // Without a scroll range the position could not change, and the checks below would say nothing
    // about where the wheel event went.
    ASSERT_GT(scroller->maximum(), 0) << "the form scrolls at this size";

    QStringList names;
    for (QComboBox* box : form->findChildren<QComboBox*>()) {
        if (box->objectName().startsWith("setup-choice-")) names.push_back(box->objectName());
    }
    ASSERT_GE(names.size(), 4);
    // The status counts the answers that remain, so an answer changed by accident would show here
    // as well as in the form's values.
    const QString footer = w.controller->view()->footer()->status()->text();
    ASSERT_TRUE(footer.contains("remain")) << footer.toStdString();

    // A changed answer may rebuild the form: each look-up is in the
    // document shown now.
    const auto current = [form](const QString& name) {
        return form->scroll()->widget()->findChild<QComboBox*>(name);
    };
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        QComboBox* box = current(name);
        ASSERT_NE(box, nullptr);
        const int index = box->currentIndex();
        const LabelValues answers = form->values();
        if (GetParam().focused) {
            box->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(box->hasFocus());
        }
        for (const int notches : {-1, 1}) {
            // Starts from the end that leaves room for the notch: at the top for a notch down, at
            // the bottom for a notch up. From the wrong end the column could not move even if the
            // event reached it.
            scroller->setValue(notches < 0 ? scroller->minimum() : scroller->maximum());
            const int before = scroller->value();
            turnWheel(box, notches);
            EXPECT_NE(scroller->value(), before) << notches << " notch: the column scrolls";
            // Compares the objects themselves: had the form been rebuilt, the name would lead to a
            // new drop-down and the old pointer could no longer be used.
            ASSERT_EQ(current(name), box) << notches << " notch: the form was rebuilt";
            EXPECT_EQ(box->currentIndex(), index) << notches << " notch";
        }
        EXPECT_EQ(box->hasFocus(), GetParam().focused) << "the wheel gives no focus";
        EXPECT_EQ(form->values(), answers);
        EXPECT_EQ(w.controller->view()->footer()->status()->text(), footer);
    }

    // The counterpart to the wheel checks: a drop-down that ignored all input would pass those, so
    // a Down key on the first one must still change the answers and the footer.
    if (GetParam().focused) {
        QComboBox* box = current(names.front());
        box->setFocus(Qt::TabFocusReason);
        ParticipantWindowDriver::pressKey(Qt::Key_Down, Qt::NoModifier, box);
        QCoreApplication::processEvents();
        EXPECT_NE(form->values(), LabelValues{}) << "keys on a focused drop-down choose";
        EXPECT_NE(w.controller->view()->footer()->status()->text(), footer);
    }
}

INSTANTIATE_TEST_SUITE_P(Workspace, SetupWindowWheel,
                         testing::Values(WheelCase{"PassingOver", false}, WheelCase{"Focused", true}),
                         [](const testing::TestParamInfo<WheelCase>& c) { return c.param.name; });

// The contents are stored as values and built while the cases are being listed, before any window
// of the test exists.
struct DraftCase {
    std::string name;
    TaskWorkspaceContent current;
    TaskWorkspaceContent next;
    bool resets;
};

void PrintTo(const DraftCase& c, std::ostream* out) { *out << c.name; }

class SetupWindowDraft : public testing::TestWithParam<DraftCase> {};

TEST_P(SetupWindowDraft, Resets) {
    // The rule is called as a static function of the two contents, so it can be checked without a
    // controller. `current` is what the page shows and `next` is what is about to be applied;
    // swapping them changes the result.
    EXPECT_EQ(Controller::draftResets(GetParam().current, GetParam().next), GetParam().resets);
}

TaskWorkspaceContent participant(std::int64_t number) {
    TaskWorkspaceContent c = content(availableOverview());
    // The card stays as it was read for the default participant. The two contents of a case then
    // differ in the number alone, so the reset must come from that.
    c.task.participantNo = number;
    return c;
}

// A draft goes when the card, the attempt or the participant changes, and when an overview turns
// into a preparation. The opposite step keeps it, as do a repeated presentation and the unlocking
// of the same card, where the participant's answers still apply.
INSTANTIATE_TEST_SUITE_P(
    Workspace, SetupWindowDraft,
    testing::Values(
        DraftCase{"OverviewToPreparation", content(availableOverview()), content(WorkspaceMode::preparation()), true},
        DraftCase{"PreparationAgain", content(WorkspaceMode::preparation()), content(WorkspaceMode::preparation()),
                  false},
        DraftCase{"PreparationBackToOverview", content(WorkspaceMode::preparation()), content(availableOverview()), false},
        DraftCase{"SameOverviewAgain", content(availableOverview()), content(availableOverview()), false},
        DraftCase{"UnlockedOverviewOfTheSameCard", content(lockedOverview()), content(availableOverview()), false},
        DraftCase{"AnotherCard", content(availableOverview()), content(availableOverview(), "S3"), true},
        DraftCase{"AnotherAttempt", content(WorkspaceMode::preparation()),
                  content(WorkspaceMode::preparation(), "S1", 2), true},
        DraftCase{"AnotherParticipant", participant(7), participant(8), true}),
    [](const testing::TestParamInfo<DraftCase>& c) { return c.param.name; });

}  // namespace
