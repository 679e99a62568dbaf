/*
 * Runs a TaskCaptureCoordinator in a test where the calls it makes are recorded and the callbacks
 * it waits for are fired by the test. Driver, workspace, camera, claim and transfer calls land in
 * vectors on the fixture, and the test moves the flow on by calling a stored completion or
 * outcome. The usual path is launchIntoOverview, prepareCard and startRecording, after which the
 * test ends the recording through the fake driver. Many lambdas hold references into the fixture,
 * so the order and lifetime of its members matter.
 */
#pragma once
// The task coordinator among hand-driven neighbours: a fake capture driver and
// workspace, a scripted overview camera, a camera permission answered by hand,
// the real upload coordinator over the real data directory (transfers
// answered by hand), a fixed clock in UTC and a scheduler moved on by hand.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DavivEruZiv/Coordination/TaskCaptureCoordinator.h"
#include "DavivEruZiv/Coordination/UploadCoordinator.h"
#include "DavivEruZiv/Services/CampaignRepository.h"
#include "DavivEruZiv/tests/GuiTestApplication.h"
#include "DavivEruZiv/tests/LanguageScope.h"
#include "DavivEruZiv/tests/ManualScheduler.h"
#include "DivorCaptureEngine/tests/ScriptedCamera.h"
#include "DivorMacCore/Campaign/InMemoryCollectionCampaignStore.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"
#include "DivorMacCore/Upload/UploadQueue.h"
#include "DivorMacCore/tests/CampaignFixtures.h"
#include "DivorMacCore/tests/ControlPlaneFixtures.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace TaskCaptureFixtures {

using Date = std::chrono::system_clock::time_point;
using Outcome = SessionSetupWindowController::Outcome;

// A campaign store whose saves and clears can be refused; a clear is noted
// in `clears` when one is given, to show its order among other stores'.
class RefusableCampaignStore final : public CollectionCampaignStoring {
public:
    // A refused save throws before the assignment, so `stored` still holds the campaign from the
    // last save that went through.
    void save(const CollectionCampaign& campaign) override {
        if (refuseSaves) throw std::runtime_error("campaign store refused");
        stored = campaign;
    }
    std::optional<CollectionCampaign> load() override { return stored; }
    // A refused clear throws first: it leaves no note in `clears` and keeps the campaign, so a
    // note there means the campaign really went.
    void clear() override {
        if (refuseClear) throw std::runtime_error("campaign store cannot clear");
        if (clears) clears->push_back("campaign");
        stored.reset();
    }
    // Drops the campaign whatever the two refuse flags say; they cover save and clear only.
    std::string setAsideUnreadable() override {
        stored.reset();
        return "memory";
    }
    std::string describesLocation() const override { return "memory"; }

    // Null unless a test sets it. Sharing one vector with another store's fake puts both kinds of
    // clear in a single sequence that can be compared.
    std::shared_ptr<std::vector<std::string>> clears;
    std::optional<CollectionCampaign> stored;
    bool refuseSaves = false;
    bool refuseClear = false;
};

// Does no capturing: calls from the coordinator only bump counters or store values, and the
// recorder's side is played through the methods below. Those invoke callbacks held by the base
// class, so use them only once the coordinator has set them.
class FakeDriver final : public ParticipantCaptureDriving {
public:
    FakeDriver(CollectionConfig configValue, CollectionPlan planValue, AuthorizedCapture captureValue)
        : config(std::move(configValue)), plan(std::move(planValue)), capture(std::move(captureValue)) {}

    const std::optional<CaptureExtraConfiguration>& extraConfig() const override { return extra; }
    void setExtraConfig(std::optional<CaptureExtraConfiguration> value) override { extra = std::move(value); }
    // The count and the offered camera are noted before the error is thrown, so a test can inspect
    // a failed preparation too. On success the preview uses the camera handed over, or `own` when
    // none was.
    CapturePreview prepare(std::shared_ptr<CameraSession> reusingValue) override {
        ++prepares;
        reusing = reusingValue;
        if (prepareError) std::rethrow_exception(prepareError);
        return {cameraIsBuiltIn, reusingValue ? reusingValue : own};
    }
    void showStimulus() override { ++stimuli; }
    void stopRecording() override { ++stops; }
    void close() override { ++closes; }

    // What the recorder would do, through the callbacks the coordinator set.
    std::optional<CaptureExtraConfiguration> pressSpace(Date start) { return onWillStart_(start); }
    void finishing() { onFinishing_(); }
    void finished(const SessionOutcome& outcome) { onFinished_(outcome); }
    void closePreflight() { onPreflightCancelled_(); }

    CollectionConfig config;
    CollectionPlan plan;
    AuthorizedCapture capture;
    // Null means prepare succeeds. It is not cleared by throwing, so further calls on this driver
    // fail as well until a test resets it.
    std::exception_ptr prepareError;
    bool cameraIsBuiltIn = true;
    std::shared_ptr<CameraSession> own = std::make_shared<ScriptedCamera>(CameraInfo{});
    std::shared_ptr<CameraSession> reusing;
    std::optional<CaptureExtraConfiguration> extra;
    int prepares = 0;
    int stimuli = 0;
    int stops = 0;
    int closes = 0;
};

// What one workspace was given and what was done to it; it outlives the window.
struct WorkspaceRecord {
    std::vector<TaskWorkspaceContent> contents;  // the first one and every apply
    std::function<void(const Outcome&)> onOutcome;
    std::function<void()> onUploadNow;
    std::function<void()> onCheckForUpdates;
    std::vector<bool> preparing;
    std::vector<CampaignProgressPresentation> updates;
    int shows = 0;
    int hides = 0;
    int closes = 0;
    bool alive = true;

    // Needs at least one entry; recordedWorkspaces adds the first content before the window
    // exists, so records made there satisfy this.
    const TaskWorkspaceContent& last() const { return contents.back(); }
};

// Holds the record jointly with the test, so counts stay readable after the window is destroyed;
// the destructor then turns `alive` false. That separates a window that was merely closed or
// hidden from one that was released.
class FakeWorkspace final : public TaskWorkspacePresenting {
public:
    explicit FakeWorkspace(std::shared_ptr<WorkspaceRecord> recordValue) : record(std::move(recordValue)) {}
    ~FakeWorkspace() override { record->alive = false; }
    void show() override { ++record->shows; }
    void apply(const TaskWorkspaceContent& content) override { record->contents.push_back(content); }
    void updateUpload(const CampaignProgressPresentation& presentation) override {
        record->updates.push_back(presentation);
    }
    // Answers cancel at once, before returning, so a quit that asks here is declined without the
    // test doing anything.
    void showPendingQuitAlert(const WaitingUploads&, std::function<void(PendingUploadQuitChoice)> completion) override {
        completion(PendingUploadQuitChoice::cancel);
    }
    void setPreparingCapture(bool preparing) override { record->preparing.push_back(preparing); }
    void close() override { ++record->closes; }
    void hide() override { ++record->hides; }
    std::shared_ptr<WorkspaceRecord> record;
};

// Calls waiting for an answer, in the order they were made. The helpers here only append, so an
// index keeps pointing at the same call even after it has been answered.
struct Transfers {
    struct Upload {
        QueuedCollection collection;
        std::shared_ptr<UploadCancellationToken> cancellation;
        std::function<void(UploadCoordinator::UploadResult)> completion;
    };
    struct Delivery {
        CollectionClientEvent event;
        std::function<void(UploadCoordinator::DeliveryResult)> completion;
    };
    std::vector<Upload> uploads;
    std::vector<Delivery> deliveries;
};

// Version and hash come from the same policy that capture() puts in the session, so consent and
// policy agree.
inline ConsentReference consentRecord() {
    const auto policy = ControlPlaneFixtures::policy();
    return ConsentReference{"cr_1", policy.version(), policy.hash, "keep_1y", "2026-03-02T00:00:00Z"};
}

// One task goes into both the token and the capture, and one collection ID into the token, the
// session and the storage prefix, so the parts cannot disagree. For example, ID "c1" gives the
// prefix "raw/stage1/P007/c1/".
inline AuthorizedCapture capture(const std::string& collectionID, AuthorizedCapture::Entry entry,
                                 SessionTaskSnapshot task = CampaignFixtures::task("S1", 1)) {
    return AuthorizedCapture{
        CollectionToken{"tok_secret", collectionID, "p7***@example.org", std::nullopt, std::nullopt, task},
        AuthorizedCollectionSession(collectionID, "gp_7", "raw/stage1/P007/" + collectionID + "/",
                                    ControlPlaneFixtures::policy(), consentRecord(), "tok_secret"),
        task, entry};
}

// Callers choose only status, readiness, path and reason; the counts are fixed and fit together:
// 1790 recorded frames plus 10 dropped make the 1800 planned.
inline SessionOutcome outcome(SessionStatus status, bool trainingReady, std::string sessionPath,
                              std::optional<CollectionFailureReason> reason = std::nullopt) {
    SessionOutcome made;
    made.status = status;
    made.trainingReady = trainingReady;
    made.failureReason = reason;
    made.sessionPath = std::move(sessionPath);
    made.videoFrames = 1790;
    made.labelRows = 1790;
    made.plannedFrames = 1800;
    made.actualFPS = 29.8;
    made.droppedFrameCount = 10;
    made.droppedFrameFraction = 0.005;
    made.longestDroppedFrameStreak = 3;
    return made;
}

// The real upload coordinator's effects, answered by hand: transfers wait in
// `transfers`, events sit in the real outbox under `dataRoot`.
inline UploadCoordinator::Dependencies handAnsweredUploads(CampaignRepository& repository,
                                                           std::filesystem::path dataRoot, Transfers& transfers) {
    UploadCoordinator::Dependencies made;
    // `repository` and `transfers` are held by reference and must outlive the returned effects,
    // while `dataRoot` is copied. Without a campaign there is no snapshot; otherwise the folder is
    // scanned anew on each call, so files a test adds later are found.
    made.scan = [&repository, dataRoot]() -> std::optional<UploadQueueSnapshot> {
        if (!repository.value()) return std::nullopt;
        return UploadQueueScanner::snapshot(dataRoot, *repository.value());
    };
    // The unnamed callback is dropped and never called; a test can only finish the upload through
    // its completion or look at its cancellation token.
    made.upload = [&transfers](const QueuedCollection& collection, std::shared_ptr<UploadCancellationToken> token,
                               std::function<void()>, std::function<void(UploadCoordinator::UploadResult)> completion) {
        transfers.uploads.push_back({collection, std::move(token), std::move(completion)});
    };
    // Opens the outbox afresh on each call, so events written or removed through another store
    // object on the same folder are seen.
    made.pendingEvents = [dataRoot] { return CollectionClientEventStore(dataRoot).pendingEvents(); };
    made.deliverEvent = [&transfers](const CollectionClientEvent& event,
                                     std::function<void(UploadCoordinator::DeliveryResult)> completion) {
        transfers.deliveries.push_back({event, std::move(completion)});
    };
    made.recordUploaded = [&repository](const std::string& id) { repository.recordUploaded(id); };
    // Does nothing, so no credential storage is touched when the uploader asks to forget one.
    made.forgetCredential = [](const std::string&) {};
    return made;
}

// Every workspace the coordinator makes, kept as a record that outlives it.
inline TaskCaptureCoordinator::MakeWorkspace recordedWorkspaces(
    std::vector<std::shared_ptr<WorkspaceRecord>>& workspaces) {
    return [&workspaces](const TaskWorkspaceContent& content, std::function<void(const Outcome&)> onOutcome,
                         std::function<void()> onUploadNow, std::function<void()> onCheckForUpdates) {
        // The record is filled and listed before the window is made, so the newest window's
        // callbacks are reachable through workspaces.back().
        auto record = std::make_shared<WorkspaceRecord>();
        record->contents.push_back(content);
        record->onOutcome = std::move(onOutcome);
        record->onUploadNow = std::move(onUploadNow);
        record->onCheckForUpdates = std::move(onCheckForUpdates);
        workspaces.push_back(record);
        return std::make_unique<FakeWorkspace>(record);
    };
}

// A clock that reads `now` in UTC.
inline TaskCaptureCoordinator::Clock fixedClock(const Date& now) {
    // Keeps a reference to `now`, not a copy: changing the variable moves the clock, and passing a
    // temporary would leave the reference dangling.
    return TaskCaptureCoordinator::Clock{[&now] { return now; },
                                         []() -> const date::time_zone& { return *date::locate_zone("UTC"); },
                                         RecorderClocks{}};
}

// Failures as "<stage>: <message>".
inline TaskCaptureCoordinator::FailureHandler recordedFailures(std::vector<std::string>& failures) {
    // An exception_ptr gives up its message only by being rethrown and caught. Only types derived
    // from std::exception are turned into text; anything else passes on out of the handler.
    return [&failures](const std::exception_ptr& error, IdentityFailureStage stage) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& thrown) {
            failures.push_back(std::string(rawValue(stage)) + ": " + thrown.what());
        }
    };
}

class TaskCaptureTest : public testing::Test {
public:
    // The campaign is put in the store before the repository loads, so the coordinator starts with
    // task S1 already saved.
    TaskCaptureTest() : language(AppLanguage::english) {
        guiTestApplication();
        store->stored = CampaignFixtures::campaign(CampaignFixtures::task("S1", 1));
        repository.load();
        // The uploader is built before the coordinator, and a change reported while the pointer is
        // still null must be ignored.
        uploader.setOnChange([this] {
            if (coordinator) coordinator->uploadChanged();
        });
        makeCoordinator();
    }

    // Can be called again to put a new coordinator over the same repository, lifecycle and data
    // folder. The new one is fully built before the assignment destroys the old one, and the
    // recording vectors keep their earlier entries, so compare counts rather than expecting them
    // to start at zero.
    void makeCoordinator() {
        // Each opening makes a new scripted camera and keeps it in `cameras`, so a test can reach
        // the very camera behind the preview session.
        auto camera = std::make_unique<WorkspacePreviewCamera>([this] {
            ++cameraOpens;
            cameras.push_back(std::make_shared<ScriptedCamera>(CameraInfo{}));
            return std::make_shared<PreviewCameraSession>(cameras.back());
        });
        // The status is read at the time of asking, so a test may change `cameraStatus` midway. A
        // request stays open until the test calls its stored completion with true or false.
        WorkspaceCameraAccess access;
        access.status = [this] { return cameraStatus; };
        access.request = [this](std::function<void(bool)> completion) {
            cameraRequests.push_back(std::move(completion));
        };
        CollectionConfig config(std::uint64_t{1});
        // The mode must be set before the generator builds the plan, so that the plan and the
        // config given to the coordinator match.
        config.mode = "grid";
        CollectionPlan plan = TargetGenerator(config).buildPlan();
        coordinator = std::make_unique<TaskCaptureCoordinator>(
            lifecycle, repository, uploader, config, plan,
            [this](const std::string& email, const std::optional<SessionCode>& code) {
                claims.emplace_back(email, code);
            },
            [this](const CollectionConfig& driverConfig, const CollectionPlan& driverPlan,
                   const AuthorizedCapture& authorized) {
                auto driver = std::make_shared<FakeDriver>(driverConfig, driverPlan, authorized);
                // The exchange hands the error to one driver and empties the field, so only the
                // next preparation fails and a retry with a new driver succeeds.
                // `nextDriverBuiltIn` is not reset and holds for later drivers too.
                if (nextPrepareError) driver->prepareError = std::exchange(nextPrepareError, nullptr);
                driver->cameraIsBuiltIn = nextDriverBuiltIn;
                drivers.push_back(driver);
                return driver;
            },
            recordedWorkspaces(workspaces),
            std::move(camera), access, scheduler, nullptr,
            [this](const std::exception& error, DiagnosticStage stage) -> std::optional<DiagnosticReceipt> {
                diagnostics.push_back(std::string(rawValue(stage)) + ": " + error.what());
                return receipt;
            },
            nullptr,
            fixedClock(now));
        // Assigned after construction, so a failure reported from within the constructor would not
        // appear in `failures`.
        coordinator->onFailure = recordedFailures(failures);
    }

    // Runs while `uploader` is being initialised, so it may use only members declared above it:
    // the repository, the root folder and the transfers.
    UploadCoordinator::Dependencies dependencies() { return handAnsweredUploads(repository, root.path, transfers); }

    // The server took the event: it leaves the outbox, then the answer comes.
    void deliverEvent(std::size_t index) {
        // Removed before the completion runs, so code reacting to the answer by reading the outbox
        // no longer finds this event. An index with no delivery throws std::out_of_range.
        CollectionClientEventStore(root.path).remove(transfers.deliveries.at(index).event.eventID);
        transfers.deliveries.at(index).completion(nullptr);
    }

    // A complete, training-ready session folder as the recorder leaves it.
    std::filesystem::path sessionFolder(const std::string& collectionID) const {
        // Each temporary stream closes at the end of its statement, so all three files are
        // complete when the path is returned. A second call with the same ID overwrites them.
        const auto folder = root.path / "sessions" / collectionID;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "video.mp4") << "video";
        std::ofstream(folder / "labels.csv") << "frame,x,y\n";
        std::ofstream(folder / "config.json")
            << nlohmann::json{{"session_id", collectionID}, {"status", "complete"}, {"training_ready", true}}.dump();
        return folder;
    }

    // Lists what lies in the discard folder, leaving out the event store's directory, which is no
    // session. A missing folder gives an empty list, and the order of entries is unspecified, so
    // tests should not rely on it.
    std::vector<std::filesystem::path> discarded() const {
        std::vector<std::filesystem::path> found;
        const auto folder = root.path / "discarded_sessions";
        if (!std::filesystem::exists(folder)) return found;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().filename() != CollectionClientEventStore::directoryName) found.push_back(entry.path());
        }
        return found;
    }

    std::vector<CollectionClientEvent> storedEvents() const {
        return CollectionClientEventStore(root.path).pendingEvents();
    }

    // Form answers that match the card exactly: the actual value equals the target. The repository
    // must hold a campaign with a task whose plan contains `code`, since both lookups are
    // dereferenced unchecked. Confirmation lies two minutes before `now`, so 10:00 gives 09:58,
    // and the zone differs from the clock's UTC, which lets a test tell the two apart.
    SessionSetupResult answers(SessionCode code = SessionCode::s1) const {
        const SessionTaskSnapshot& task = *repository.value()->task;
        const SessionCard card = *TaskPlan::make(task.cardCodes(), task.planVersion, task.participantNo).card(code);
        SessionSetupResult result;
        result.card = card;
        result.target = card.target;
        result.actual = card.target;
        result.acknowledged = true;
        result.confirmedAt = now - std::chrono::minutes{2};
        result.timeZoneIdentifier = "Asia/Shanghai";
        return result;
    }

    // The overview from launch, as the application shows it with a saved campaign.
    void launchIntoOverview() {
        // The lifecycle is moved to the workspace first, so it is already in that state when the
        // coordinator is asked for the overview.
        lifecycle.apply(LifecycleEvent::showWorkspace());
        coordinator->showOverview();
    }

    // Pick the card in the overview and authorize the claimed collection; the
    // driver of the preparation.
    std::shared_ptr<FakeDriver> prepareCard(const std::string& collectionID, SessionCode code = SessionCode::s1) {
        // The overview is opened only when the lifecycle is not already idle in the workspace, so
        // a test can prepare several cards in a row.
        if (lifecycle.state() != SessionLifecycle::workspaceIdle()) launchIntoOverview();
        workspaces.back()->onOutcome(SessionSetupWindowController::Prepare{code});
        // Counted just before the authorization so that an older driver is not mistaken for a new
        // one: with two drivers before and still two after, the result is null. Check for null
        // where the preparation may be turned down.
        const std::size_t made = drivers.size();
        coordinator->acceptAuthorization(
            capture(collectionID, AuthorizedCapture::Entry::preparation(code), CampaignFixtures::task(rawValue(code), 1)));
        return drivers.size() > made ? drivers.back() : nullptr;
    }

    // Start in the form, then Space on the target screen.
    void startRecording(FakeDriver& driver, Date start) {
        // Uses the default answers, so it suits a preparation of card s1. The form must come
        // first, as Space stands for the step after it, and the configuration that pressSpace
        // returns is discarded here.
        workspaces.back()->onOutcome(SessionSetupWindowController::Start{answers()});
        driver.pressSpace(start);
    }

    // Members are built from here downwards and destroyed in reverse, so the language is in force
    // before the others exist and is released last.
    LanguageScope language;
    TestFolder root;
    // Shared with the repository, so a test can switch refusals on or inspect `stored` while the
    // repository is using it.
    std::shared_ptr<RefusableCampaignStore> store = std::make_shared<RefusableCampaignStore>();
    // Read afresh by both the repository and the coordinator's clock, so one assignment moves time
    // for both. The scheduler is separate and has to be moved on by itself.
    Date now = CampaignFixtures::day(9);
    // Gives the repository a predictable sequence, 100, 101, 102 and so on, in place of random
    // numbers.
    std::uint64_t nextRandom = 100;
    CampaignRepository repository{root.path, store, [this] { return now; }, [this] { return nextRandom++; }};
    LifecycleStore lifecycle;
    ManualScheduler scheduler;
    Transfers transfers;
    // Takes the lifecycle and scheduler and, through dependencies(), the repository, folder and
    // transfers, so it has to stay below all of them.
    UploadCoordinator uploader{lifecycle, dependencies(), scheduler};

    CameraAuthorizationStatus cameraStatus = CameraAuthorizationStatus::authorized;
    std::vector<std::function<void(bool)>> cameraRequests;
    int cameraOpens = 0;
    std::vector<std::shared_ptr<ScriptedCamera>> cameras;
    std::exception_ptr nextPrepareError;
    bool nextDriverBuiltIn = true;
    // Returned for each diagnostic reported; empty by default, which stands for a report that
    // yielded no receipt.
    std::optional<DiagnosticReceipt> receipt;

    std::vector<std::pair<std::string, std::optional<SessionCode>>> claims;
    std::vector<std::shared_ptr<FakeDriver>> drivers;
    std::vector<std::shared_ptr<WorkspaceRecord>> workspaces;
    std::vector<std::string> diagnostics;
    std::vector<std::string> failures;
    // Declared last so that it is destroyed first, while the repository, uploader, scheduler and
    // recording vectors it refers to are still alive.
    std::unique_ptr<TaskCaptureCoordinator> coordinator;
};

}  // namespace TaskCaptureFixtures
