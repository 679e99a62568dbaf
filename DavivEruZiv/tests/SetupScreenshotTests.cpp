// The session-setup window on a real X server: the test starts its own
// Xvfb at 1920x1080 and runs itself again there with the synthetic camera,
// where it shows the 1420x900 participant window in the overview (available,
// locked) and in preparation (empty, complete, hinge mismatch, a custom
// "Other" answer, an external camera), in both languages, and writes
// build/screenshots/setup-<scene>-<zh|en>.png.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QMainWindow>
#include <QWindow>

#include "DivorMacCore/tests/ChildTestRun.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/WrappingCheckbox.h"
#include "DavivEruZiv/DesignKit/ZoruzoTextField.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DavivEruZiv/Workspace/SessionSetupWindowController.h"
#include "DavivEruZiv/Workspace/WorkspaceLayoutView.h"
#include "DavivEruZiv/Workspace/WorkspacePreviewCamera.h"
#include "DavivEruZiv/Workspace/WorkspacePreviewColumn.h"
#include "DivorCaptureEngine/CameraDiscovery.h"
#include "DivorCaptureEngine/CameraSession.h"
#include "DivorCaptureEngine/DeviceSelection.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/tests/CampaignFixtures.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"
#include "ScreenshotSupport.h"

namespace {

// Runs as two processes of the same test. The parent starts the X server, deletes the old pictures
// and runs the test again as a child with the display and the synthetic camera in its environment.
// The child puts each scene on a real window and saves it, and the parent then opens every PNG to
// check it. Both sides take their scenes from setupScenes() and their names from fileName(), so
// what is deleted, written and read stays the same set. Within one language a single window,
// controller and preview camera serve all scenes in list order, with a reset between scenes.
constexpr const char* setupChildRole = "DIVOR_SETUP_SCREENSHOT_CHILD";
// Compared with the laid-out widget before the grab and with the saved PNG's pixels afterwards.
// Both can hold only while one widget unit is one pixel, since a grab grows with the device pixel
// ratio.
const QSize setupWindowSize(1420, 900);
using Date = CardCompletion::Date;

// The locked scene's interval ends twelve minutes after this moment.
const Date today = CampaignFixtures::day(14);

// Participant 10: S7 assigns the hinge "大".
SessionTaskSnapshot participantTask(const std::string& code) {
    SessionTaskSnapshot t = CampaignFixtures::task(code, 1);
    // The complete scene answers hinge tag 2 and the mismatch scene tag 0, both chosen for this
    // participant. Another participant here may change what those two pictures show.
    t.participantNo = 10;
    t.participantLabel = "P010";
    t.rotationSlot = 10;
    return t;
}

// Cards before the current one done, the later ones waiting on it.
std::vector<TaskCardPresentation> cards(const SessionTaskSnapshot& t, SessionCode current,
                                        const SessionCardState& currentState) {
    std::vector<TaskCardPresentation> shown;
    // Turns false at the current card and stays false, so the result rests on the plan's order. A
    // current code that is not in the plan would leave every card completed.
    bool before = true;
    for (const SessionCard& card : t.plan().cards) {
        TaskCardPresentation p;
        p.code = card.code;
        // The text is picked when the card is built, so the LanguageScope must already be in force
        // when cards() is called.
        p.title = Copy::isChinese() ? card.titleChinese : card.titleEnglish;
        p.purpose = Copy::isChinese() ? card.purposeChinese : card.purposeEnglish;
        p.dayGroup = card.dayGroup;
        if (card.code == current) {
            before = false;
            p.state = currentState;
        } else if (before) {
            const std::string code = rawValue(card.code);
            p.state = SessionCardState::completed(
                CampaignFixtures::completion(code, "col_" + code, 1, CampaignFixtures::day(9)));
            p.uploaded = true;
        } else {
            // Later cards wait on the current one whatever its own state is. In overview-locked
            // the current card waits on an interval and those after it wait on that card.
            p.state = SessionCardState::locked(SessionCardLock::earlierCard(current));
        }
        shown.push_back(p);
    }
    return shown;
}

// Local and uploaded counts are equal, so no recording is left to upload. They are not derived
// from cards(): every scene passes 5 of 8, the S1 scene too.
CampaignProgressPresentation finishedUploads(int done) {
    CampaignProgressPresentation p;
    p.localCount = done;
    p.uploadedCount = done;
    p.target = 8;
    return p;
}

// The mode is a function, so the parent, which needs only the names, never builds one. The scenes
// are filled in by position: one with its own fill has to spell out builtIn first.
struct SetupScene {
    std::string name;
    std::string code;
    std::function<WorkspaceMode()> mode;
    // Changes only what the window is told about the camera. The picture comes from the same
    // synthetic camera in the external scene as well.
    bool builtIn = true;
    // Runs on the shown window: fills the form.
    std::function<void(ParticipantWindowHost&)> fill = [](ParticipantWindowHost&) {};
};

// Answers one question as a user would. Qt sends activated only for a user's choice, not for
// setCurrentIndex, so it is emitted by hand. A failed ASSERT leaves only this helper: the caller
// goes on with its next field, and the test still counts as failed.
void choose(ParticipantWindowHost& host, LabelField field, int tag) {
    auto* box = host.window()->findChild<QComboBox*>(QString::fromStdString("setup-choice-" + rawValue(field)));
    ASSERT_NE(box, nullptr) << rawValue(field);
    const int index = box->findData(tag);
    box->setCurrentIndex(index);
    emit box->activated(index);
}

// Sets the text and then sends textEdited itself, the signal that stands for typing.
void type(ParticipantWindowHost& host, const std::string& name, const QString& text) {
    auto* field = host.window()->findChild<ZoruzoTextField*>(QString::fromStdString(name));
    ASSERT_NE(field, nullptr) << name;
    field->setText(text);
    emit field->textEdited(text);
}

void tickConfirmation(ParticipantWindowHost& host) {
    host.window()->findChild<WrappingCheckbox*>("setup-confirmation-checkbox")->click();
}

// S7 of participant 10: environment, background, eyewear, lighting, exposure,
// vertical position, hinge, note.
void fillS7(ParticipantWindowHost& host, int hinge) {
    choose(host, LabelField::environment, 0);
    choose(host, LabelField::background, 0);
    choose(host, LabelField::glasses, 1);
    choose(host, LabelField::lighting, 0);
    choose(host, LabelField::exposure, 0);
    choose(host, LabelField::vertical, 0);
    // The one answer that varies between the S7 scenes: 2 for the complete and external ones, 0
    // for the mismatch.
    choose(host, LabelField::hingeAngle, hinge);
    tickConfirmation(host);
}

// Each name becomes part of a file name, so two scenes with one name would overwrite each other's
// picture. The first entry is the one the controller is created with; the others are applied to
// the open window.
std::vector<SetupScene> setupScenes() {
    const auto preparation = [] { return WorkspaceMode::preparation(); };
    return {
        {"overview-available", "S7", [] { return WorkspaceMode::overview(SessionCardState::available()); }},
        {"overview-locked", "S7",
         [] {
             return WorkspaceMode::overview(
                 SessionCardState::locked(SessionCardLock::interval(today + std::chrono::minutes(12))));
         }},
        {"preparation-empty", "S7", preparation},
        {"preparation-complete", "S7", preparation, true, [](ParticipantWindowHost& host) { fillS7(host, 2); }},
        {"preparation-hinge", "S7", preparation, true, [](ParticipantWindowHost& host) { fillS7(host, 0); }},
        {"preparation-other", "S1", preparation, true,
         [](ParticipantWindowHost& host) {
             // Tag -2 is the "Other" answer, and the text typed next is its custom value.
             choose(host, LabelField::environment, -2);
             type(host, "setup-custom-environment", QString::fromUtf8("朝北的书房 · study room facing north"));
             // "Other" again, but no text is typed for it, so the picture has one custom answer
             // with text and one without.
             choose(host, LabelField::background, -2);
             choose(host, LabelField::glasses, 0);
             type(host, "session-note-field", QString::fromUtf8("窗帘半开 / curtains half open"));
             tickConfirmation(host);
         }},
        {"preparation-external", "S7", preparation, false, [](ParticipantWindowHost& host) { fillS7(host, 2); }},
    };
}

// Gives for example setup-overview-locked-zh.png. Any language but Chinese ends in -en.
std::string fileName(const SetupScene& scene, AppLanguage language) {
    return "setup-" + scene.name + (language == AppLanguage::chinese ? "-zh.png" : "-en.png");
}

// The window's content as laid out now (the menu bar above it is the
// host's), with the latest camera picture in it.
void saveSetupWindow(ParticipantWindowHost& host, WorkspacePreviewColumn* column, bool expectsPicture,
                     const std::string& file) {
    QMainWindow* window = host.window();
    // A window already exposed may get no further Expose event, so waiting for one unconditionally
    // could fail from the second scene on.
    if (!window->windowHandle()->isExposed()) {
        ASSERT_TRUE(ScreenshotSupport::waitForEvent(window->windowHandle(), QEvent::Expose));
    }
    // A paint may come before the first camera frame, so the question is asked again after each
    // one. A wait that fails leaves the helper through the ASSERT, which is what ends the loop
    // without a camera.
    while (expectsPicture && !column->showsPicture()) {
        ASSERT_TRUE(ScreenshotSupport::waitForEvent(column->live(), QEvent::Paint)) << "no camera picture";
    }
    // Old form documents go on a later turn.
    QCoreApplication::processEvents();
    // Content that was laid out at another size stops here and no picture is written. The parent
    // deleted the old one beforehand, so it cannot pass in its place.
    ASSERT_EQ(window->centralWidget()->size(), setupWindowSize);
    std::filesystem::create_directories(ScreenshotSupport::folder());
    const QString path = QString::fromStdString((ScreenshotSupport::folder() / file).string());
    ASSERT_TRUE(window->centralWidget()->grab().save(path)) << file;
}

// Builds camera, window and controller anew for each language, after the scope is set, so no text
// from the other language is carried over.
void writeSetupScreenshots(AppLanguage language) {
    LanguageScope scope(language);
    const CameraInfo synthetic = [] {
        for (const CameraInfo& camera : DeviceSelection::availableCameras()) {
            if (camera.device.backend == CameraBackend::synthetic) return camera;
        }
        return CameraInfo{};
    }();
    ASSERT_EQ(synthetic.device.backend, CameraBackend::synthetic) << "the synthetic camera is switched on here";
    ASSERT_TRUE(synthetic.isBuiltIn());
    CollectionConfig config(std::uint64_t{1});
    config.cameraWidth = 1280;
    config.cameraHeight = 720;
    // The opener holds synthetic and config by reference. Both are declared earlier and so outlive
    // the preview camera.
    WorkspacePreviewCamera previewCamera([&] {
        std::shared_ptr<CameraSession> camera = CameraSession::open(synthetic, config);
        return std::make_shared<PreviewCameraSession>(std::move(camera));
    });

    // Shared with the controller, because the fill functions and the grab reach the window through
    // it.
    auto host = std::make_shared<ParticipantWindowHost>();
    std::unique_ptr<SessionSetupWindowController> controller;
    for (const SetupScene& scene : setupScenes()) {
        SCOPED_TRACE(scene.name);
        TaskWorkspaceContent content;
        content.task = participantTask(scene.code);
        content.card = content.task.card().value();
        content.mode = scene.mode();
        content.cameraIsBuiltIn = scene.builtIn;
        // Null for a preparation, whose current card is then shown as available. The pointer comes
        // from content.mode, so the mode must not be replaced before its use below.
        const SessionCardState* state = content.mode.overviewState();
        content.cards = cards(content.task, content.card.code, state ? *state : SessionCardState::available());
        content.uploads = finishedUploads(5);
        // The overview's own camera; a preparation keeps the camera running
        // for the recorder, as the capture driver does.
        std::shared_ptr<PreviewCameraSession> running = previewCamera.preview(content.mode, false);
        if (content.mode.isPreparation()) running = previewCamera.start();
        // Without a running camera the window gets no session, and the same null tells
        // saveSetupWindow not to wait for a picture.
        content.previewSession = running ? running->camera() : nullptr;
        if (!controller) {
            controller = std::make_unique<SessionSetupWindowController>(
                content, SessionSetupWindowController::Hooks{}, true,
                ClientSupportInfo{"1.4.0", "57", "ThinkPad X1 Carbon Gen 11", "Debian GNU/Linux 12 (bookworm)"}, host);
            controller->show();
        } else {
            // A new card, or the overview again after a preparation: a fresh draft.
            TaskWorkspaceContent reset = content;
            reset.mode = WorkspaceMode::overview(SessionCardState::available());
            // Going from preparation-complete to preparation-hinge, task and mode are alike. The
            // other attempt number and the overview make the window leave the first draft before
            // the real content is applied.
            reset.task.attempt = content.task.attempt + 1;
            controller->apply(reset);
            controller->apply(content);
        }
        scene.fill(*host);
        saveSetupWindow(*host, controller->view()->preview(), running != nullptr, fileName(scene, language));
    }
    // The controller goes first, so the camera is not stopped while the controller still shows it.
    controller.reset();
    previewCamera.stop();
}

}  // namespace

TEST(SetupScreenshots, EverySceneInBothLanguagesWithTheSyntheticCamera) {
    if (std::getenv(setupChildRole)) {
        QApplication& application = guiTestApplication();
        // On another platform plugin the pictures would not come from the X server.
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        Palette::installLightAppearance(application);
        for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) writeSetupScreenshots(language);
        childRan();
        // Without this return the child would start a server and a child of its own.
        return;
    }
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    for (const SetupScene& scene : setupScenes()) {
        for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
            // Removing a file that is not there is no error, so a first run passes too.
            std::filesystem::remove(ScreenshotSupport::folder() / fileName(scene, language));
        }
    }
    // An EXPECT, so that after a failed child the loop below still names the first picture that is
    // missing or wrong.
    EXPECT_EQ(runTestInChild(currentTestName(), {{"DISPLAY", xvfb.displayName()},
                                                 {"QT_QPA_PLATFORM", "xcb"},
                                                 {"LANG", "C.UTF-8"},
                                                 {CameraDiscovery::syntheticCameraVariable, "1"},
                                                 {setupChildRole, "1"}}),
              0);
    for (const SetupScene& scene : setupScenes()) {
        for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
            const std::string name = fileName(scene, language);
            SCOPED_TRACE(name);
            const QImage shot(QString::fromStdString((ScreenshotSupport::folder() / name).string()));
            // A missing or unreadable file loads as an empty image and fails here, before a pixel
            // is read.
            ASSERT_EQ(shot.size(), setupWindowSize);
            // The point (23, 34) must have the palette's blue. Comparing rgb() leaves out how each
            // QColor stores its value.
            EXPECT_EQ(shot.pixelColor(18 + 5, 17 + 17).rgb(), Palette::blue().rgb()) << "the sidebar's brand mark";
        }
    }
}
