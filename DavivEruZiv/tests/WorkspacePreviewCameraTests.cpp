// The overview's camera session, the permission seam and the rule that
// waits for a permission answer, with a scripted camera behind the opener.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QThread>

#include "DavivEruZiv/Workspace/WorkspaceCameraAccess.h"
#include "DavivEruZiv/Workspace/WorkspacePreviewCamera.h"
#include "DavivEruZiv/Workspace/WorkspacePreviewPolicy.h"
#include "DavivEruZiv/tests/OverviewModes.h"
#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorCaptureEngine/tests/ScriptedCamera.h"
#include "DivorMacCore/tests/CampaignFixtures.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"
#include "GuiTestApplication.h"

namespace {

// Compared whole with the captured standard output, trailing newline included, so a second line or
// the error's own text added to it fails the tests.
const std::string unavailableLine = "[DavivEruZiv] workspace preview camera unavailable\n";

// Card 1 of this overview is already completed, so both case lists below expect neither a preview
// nor a wait for permission from it.
WorkspaceMode completedOverview() {
    return WorkspaceMode::overview(SessionCardState::completed(
        CampaignFixtures::completion("S1", "col_1", 1, CampaignFixtures::day(9))));
}

// A camera that will not stream.
class RefusingCamera final : public CameraSession {
public:
    const CameraInfo& camera() const override { return info_; }
    CameraStreamFormat format() const override { return {}; }
    // Throws on each call, so the failure comes from starting a camera object that already exists,
    // not from finding one.
    void start() override {
        throw CaptureEngineError("device busy", CaptureErrorReason::cameraConfigurationFailed, {}, std::nullopt);
    }
    void stop() override { ++stops; }
    bool isStreaming() const override { return false; }
    // Shows that a camera whose start threw is still stopped, and only once.
    int stops = 0;

private:
    CameraInfo info_;
};

// Runs a WorkspacePreviewCamera whose opener reads the fixture's own fields: a test sets failing
// to choose between a throw and a fresh ScriptedCamera, then reads opens, cameras and reports to
// see what the calls caused.
class PreviewCameraTest : public testing::Test {
protected:
    // Tests reach preview_ only through here, so the diagnostic handler is in place before any
    // call that could report. Setting it again on each call just replaces it with an equal one. A
    // report reads as text and stage, for example "camera access not granted @ camera_preview".
    WorkspacePreviewCamera& camera() {
        preview_.onDiagnostic = [this](const std::exception& error, DiagnosticStage stage) {
            reports.push_back(std::string(error.what()) + " @ " + std::string(rawValue(stage)));
        };
        return preview_;
    }

    int opens = 0;
    bool failing = false;
    // One entry per successful open. The shared pointer lets a test stop the camera without going
    // through the session.
    std::vector<std::shared_ptr<ScriptedCamera>> cameras;
    std::vector<std::string> reports;

private:
    // Declared after the fields its opener and handler use: members are built in order and
    // destroyed in reverse, so those fields outlive it.
    WorkspacePreviewCamera preview_{[this] {
        // Counted before the throw, so failed attempts count as well.
        ++opens;
        if (failing) throw std::runtime_error("camera access not granted");
        cameras.push_back(std::make_shared<ScriptedCamera>(CameraInfo{}));
        return std::make_shared<PreviewCameraSession>(cameras.back());
    }};
};

TEST_F(PreviewCameraTest, TheOverviewOfAnAvailableCardOpensOnceAndKeepsItRunning) {
    const auto first = camera().preview(availableOverview(), false);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isRunning());
    EXPECT_EQ(camera().preview(availableOverview(), false), first);
    EXPECT_EQ(opens, 1);

    // Stops the camera directly, so the preview still holds a session that no longer runs. The
    // next preview() call must notice this and restart that same session, leaving opens at 1.
    cameras.front()->stop();  // the system stopped it meanwhile
    EXPECT_EQ(camera().preview(availableOverview(), false), first);
    EXPECT_TRUE(first->isRunning()) << "started again, not opened again";
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(first->camera(), cameras.front()) << "the camera session goes on to the column and the capture";
}

// The two arguments of a preview() call that must end the preview.
struct ModeCase {
    std::string name;
    WorkspaceMode mode;
    bool uploadOnly;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ModeCase; a failure then prints the case's name instead of its bytes.
void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

// Adds only the parameter interface, because TestWithParam would bring in a second testing::Test
// base beside the fixture's.
class PreviewCameraElsewhere : public PreviewCameraTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(PreviewCameraElsewhere, StopsAndDropsTheSessionAndClearsAFailure) {
    // Holding the pointer keeps the session alive after the preview drops it, so its state can
    // still be asked.
    const auto held = camera().preview(availableOverview(), false);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(camera().preview(GetParam().mode, GetParam().uploadOnly), nullptr);
    EXPECT_FALSE(held->isRunning());
    EXPECT_EQ(camera().session(), nullptr);

    // The same departure again, now from a failed open: there is no session to stop, but the
    // remembered failure has to go.
    failing = true;
    EXPECT_EQ(camera().preview(availableOverview(), false), nullptr);
    EXPECT_TRUE(camera().openFailed());
    EXPECT_EQ(camera().preview(GetParam().mode, GetParam().uploadOnly), nullptr);
    EXPECT_FALSE(camera().openFailed());
}

// Three cases leave by the mode. QuittingAfterUpload keeps the available card, so there the flag
// alone must end the preview.
INSTANTIATE_TEST_SUITE_P(Workspace, PreviewCameraElsewhere,
                         testing::Values(ModeCase{"Preparation", WorkspaceMode::preparation(), false},
                                         ModeCase{"CompletedCard", completedOverview(), false},
                                         ModeCase{"LockedCard", lockedOverview(), false},
                                         ModeCase{"QuittingAfterUpload", availableOverview(), true}),
                         [](const testing::TestParamInfo<ModeCase>& c) { return c.param.name; });

TEST_F(PreviewCameraTest, AFailedOpenIsReportedAndLoggedOnceUntilTheOverviewIsLeft) {
    failing = true;
    captureStandardOutput();
    EXPECT_EQ(camera().preview(availableOverview(), false), nullptr);
    EXPECT_EQ(camera().preview(availableOverview(), false), nullptr);
    // A direct start() also answers from the remembered failure: three calls so far, but one open,
    // one line and one report.
    EXPECT_EQ(camera().start(), nullptr);
    const std::string printed = capturedStandardOutput();
    EXPECT_EQ(printed, unavailableLine) << "one line, without the error's text";
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(reports, std::vector<std::string>{"camera access not granted @ camera_preview"});

    // Leaving the overview clears the failure; without this call the next preview() would not try
    // again and opens would stay at 1.
    camera().preview(WorkspaceMode::preparation(), false);
    captureStandardOutput();
    EXPECT_EQ(camera().preview(availableOverview(), false), nullptr);
    EXPECT_EQ(camera().preview(availableOverview(), false), nullptr);
    EXPECT_EQ(capturedStandardOutput(), unavailableLine);
    EXPECT_EQ(opens, 2) << "one new attempt per visit";
    EXPECT_EQ(reports.size(), 2u);
}

TEST(PreviewCamera, ADeviceThatWillNotStreamIsAFailedOpen) {
    auto refusing = std::make_shared<RefusingCamera>();
    int opens = 0;
    WorkspacePreviewCamera preview([&] {
        ++opens;
        return std::make_shared<PreviewCameraSession>(refusing);
    });
    int reports = 0;
    preview.onDiagnostic = [&](const std::exception&, DiagnosticStage stage) {
        EXPECT_EQ(stage, DiagnosticStage::cameraPreview);
        ++reports;
    };
    captureStandardOutput();
    EXPECT_EQ(preview.start(), nullptr);
    // Answered from the remembered failure, so the device is neither opened nor stopped a second
    // time.
    EXPECT_EQ(preview.start(), nullptr);
    EXPECT_EQ(capturedStandardOutput(), unavailableLine);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(refusing->stops, 1) << "what did open is closed again";
    EXPECT_EQ(preview.session(), nullptr);
}

// A failed open keeps what the page needs to say what is true: the reason
// the device gave, and the camera that would not open as discovery lists it
// (found only when the open failed), until the overview is left.
TEST(PreviewCamera, AFailedOpenKeepsItsReasonAndTheCameraThatWouldNotOpen) {
    CameraInfo usb;
    usb.device.localizedName = "HD USB Camera";
    usb.device.isBuiltInType = false;
    int finds = 0;
    bool found = true;
    WorkspacePreviewCamera preview(
        []() -> std::shared_ptr<PreviewCameraSession> {
            throw CaptureEngineError("Camera permission denied.", CaptureErrorReason::cameraPermissionDenied, {},
                                     std::nullopt);
        },
        [&] {
            ++finds;
            // Makes the lookup fail too. That error must not escape from start(); it only leaves
            // the failure without a camera.
            if (!found) throw std::runtime_error("no camera");
            return usb;
        });
    captureStandardOutput();
    EXPECT_EQ(preview.start(), nullptr);
    ASSERT_TRUE(preview.failure().has_value());
    EXPECT_EQ(preview.failure()->reason, CaptureErrorReason::cameraPermissionDenied);
    EXPECT_EQ(preview.failure()->camera, usb);
    EXPECT_EQ(finds, 1);
    // Needed before the second half: a failure still remembered would keep the next start() from
    // opening, and the camera would still be the USB one.
    preview.stop();
    EXPECT_FALSE(preview.failure().has_value()) << "left with the overview";

    found = false;
    EXPECT_EQ(preview.start(), nullptr);
    ASSERT_TRUE(preview.failure().has_value());
    EXPECT_EQ(preview.failure()->camera, std::nullopt) << "a camera not found names none";
    capturedStandardOutput();

    // Built without a lookup, and its error carries no reason of its own.
    WorkspacePreviewCamera plain([]() -> std::shared_ptr<PreviewCameraSession> { throw std::runtime_error("gone"); });
    captureStandardOutput();
    EXPECT_EQ(plain.start(), nullptr);
    capturedStandardOutput();
    ASSERT_TRUE(plain.failure().has_value());
    EXPECT_EQ(plain.failure()->reason, CaptureErrorReason::unspecified) << "not an engine error";
}

TEST_F(PreviewCameraTest, TakingTheSessionHandsItOverAsItIs) {
    EXPECT_EQ(camera().takeSession(), nullptr);
    failing = true;
    camera().start();
    ASSERT_TRUE(camera().openFailed());
    EXPECT_EQ(camera().takeSession(), nullptr);
    EXPECT_FALSE(camera().openFailed()) << "taking clears a failure too";

    // Opening works again only because takeSession() cleared the failure above; resetting the flag
    // alone would not be enough.
    failing = false;
    const auto running = camera().start();
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(camera().takeSession(), running);
    EXPECT_TRUE(running->isRunning());
    EXPECT_EQ(camera().session(), nullptr);
    camera().stop();
    EXPECT_TRUE(running->isRunning()) << "a session handed over is no longer stopped here";
}

// The three inputs of the rule and, in waits, the answer expected.
struct PolicyCase {
    std::string name;
    WorkspaceMode mode;
    bool uploadOnly;
    CameraAuthorizationStatus status;
    bool waits;
};

void PrintTo(const PolicyCase& c, std::ostream* out) { *out << c.name; }

class PreviewPolicy : public testing::TestWithParam<PolicyCase> {};

TEST_P(PreviewPolicy, WaitsOnlyForAnUnansweredPromptInTheOverviewOfAnAvailableCard) {
    const PolicyCase& c = GetParam();
    EXPECT_EQ(WorkspacePreviewPolicy::shouldWaitForCameraAuthorization(c.mode, c.uploadOnly, c.status), c.waits);
}

using Status = CameraAuthorizationStatus;

// The first row is the only one that waits. Each later row changes one input of it: three the
// status, one the upload flag, three the mode. A failing row therefore points at a single
// condition.
INSTANTIATE_TEST_SUITE_P(
    Workspace, PreviewPolicy,
    testing::Values(PolicyCase{"AvailableNotDetermined", availableOverview(), false, Status::notDetermined, true},
                    PolicyCase{"AvailableAuthorized", availableOverview(), false, Status::authorized, false},
                    PolicyCase{"AvailableDenied", availableOverview(), false, Status::denied, false},
                    PolicyCase{"AvailableRestricted", availableOverview(), false, Status::restricted, false},
                    PolicyCase{"UploadOnly", availableOverview(), true, Status::notDetermined, false},
                    PolicyCase{"Preparation", WorkspaceMode::preparation(), false, Status::notDetermined, false},
                    PolicyCase{"CompletedCard", completedOverview(), false, Status::notDetermined, false},
                    PolicyCase{"LockedCard", lockedOverview(), false, Status::notDetermined, false}),
    [](const testing::TestParamInfo<PolicyCase>& c) { return c.param.name; });

TEST(WorkspaceCameraAccess, TheLiveRequestAnswersOnTheMainThreadAfterItReturns) {
    // The application must exist first: the answers arrive through its event loop, and its thread
    // is the one they are compared with.
    guiTestApplication();
    const WorkspaceCameraAccess access = WorkspaceCameraAccess::live();
    EXPECT_NE(access.status(), CameraAuthorizationStatus::notDetermined) << "nobody is ever prompted here";

    std::vector<std::pair<bool, bool>> answers;  // granted, on the main thread
    const auto record = [&answers](bool granted) {
        // Evaluated when the answer runs, so it records the thread that delivers it, not the one
        // that asked.
        answers.emplace_back(granted, QThread::currentThread() == QCoreApplication::instance()->thread());
    };
    access.request(record);
    EXPECT_TRUE(answers.empty()) << "never before request returns";
    // Asks from another thread. After the join the request has surely returned, yet its answer
    // must still be pending, since only the main thread's event loop may deliver it.
    std::thread elsewhere([&] { access.request(record); });
    elsewhere.join();
    EXPECT_TRUE(answers.empty());
    // Delivers both pending answers, one per request.
    QCoreApplication::processEvents();
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& [granted, onMain] : answers) {
        // Any settled status other than authorized, such as denied or restricted, must answer
        // false.
        EXPECT_EQ(granted, access.status() == CameraAuthorizationStatus::authorized);
        EXPECT_TRUE(onMain);
    }
}

}  // namespace
