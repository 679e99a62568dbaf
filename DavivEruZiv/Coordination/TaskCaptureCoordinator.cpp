/*
 * Takes one participant's task from the overview through camera preparation to the start of a
 * recording, and back to the overview when preparation fails. A chosen card claims the lifecycle,
 * pauses uploads, draws a plan and asks for a claim; the authorization then either builds a driver
 * or leads back to the overview. The lifecycle store decides which steps are allowed, so a
 * transition is applied before the work it stands for. Late callbacks are held off by a weak
 * pointer to the coordinator, and those of a driver also by a generation id that changes whenever
 * a capture is cleared. Failures that end the flow go to onFailure, while a failed preparation
 * becomes a message on the overview.
 */
#include "DavivEruZiv/Coordination/TaskCaptureCoordinator.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <map>
#include <type_traits>
#include <utility>
#include <variant>

#include "DavivEruZiv/Services/ProgramBundle.h"
#include "DavivEruZiv/Services/RuntimeError.h"
#include "DavivEruZiv/Coordination/CaptureTaskConfiguration.h"
#include "DavivEruZiv/Coordination/ParticipantCaptureDriver.h"
#include "DavivEruZiv/Copy/CameraFailurePresentation.h"
#include "DavivEruZiv/Copy/CopyTask.h"
#include "DavivEruZiv/Services/ClientSupportInfo.h"
#include "DavivEruZiv/Services/CollectionServices.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DavivEruZiv/Workspace/CampaignPresentationBuilder.h"
#include "DavivEruZiv/Workspace/WorkspacePreviewPolicy.h"
#include "DivorCaptureEngine/CameraSession.h"
#include "DivorCaptureEngine/DeviceSelection.h"
#include "DivorMacCore/Campaign/TaskSchedule.h"
#include "DivorMacCore/Foundation/HostFacts.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Foundation/SystemRandom.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"

namespace {

// Nothing is cached: each call builds the plan again from the snapshot passed in, so a caller gets
// the plan of the task it holds and not that of an earlier one.
TaskPlan planOf(const SessionTaskSnapshot& task) {
    return TaskPlan::make(task.cardCodes(), task.planVersion, task.participantNo);
}

// Empty in two cases: the session code is not one this program knows, or the task's own plan has
// no card for it. acceptAuthorization treats both as a task conflict, while the preflight heading
// just stays blank.
std::optional<SessionCard> authorizedCard(const SessionTaskSnapshot& task) {
    const std::optional<SessionCode> code = sessionCodeFromRawValue(task.sessionCode);
    if (!code) return std::nullopt;
    return planOf(task).card(*code);
}

// The engine's reason and diagnostics; any other failure is a preparation
// failure without them.
std::pair<CaptureErrorReason, std::map<std::string, std::string>> preparationCause(const std::exception_ptr& error) {
    try {
        // Rethrowing is the only standard way to see the type behind an exception_ptr. The pointer
        // must not be null, since rethrowing a null one is undefined.
        std::rethrow_exception(error);
    } catch (const CaptureEngineError& engine) {
        return {engine.reason, engine.diagnostics};
    } catch (...) {
        return {CaptureErrorReason::cameraPreparationFailed, {}};
    }
}

// The system's own name of an engine failure's error code (EBUSY, EACCES)
// follows its text: the description alone may stand for several codes.
std::string failureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CaptureEngineError& engine) {
        const auto domain = engine.diagnostics.find("system_domain");
        const auto code = engine.diagnostics.find("system_code");
        // Only these two domains are looked up by name, because on Linux both the generic and the
        // system error category number their errors as errno does. With another domain, or with
        // either entry absent, the number could mean something else, so the plain text is
        // returned.
        if (domain == engine.diagnostics.end() || code == engine.diagnostics.end() ||
            (domain->second != "generic" && domain->second != "system")) {
            return engine.what();
        }
        int value = 0;
        const std::from_chars_result parsed =
            std::from_chars(code->second.data(), code->second.data() + code->second.size(), value);
        // A code of "16" parses to 16 and gives " (EBUSY)" after the text. A code that is no
        // number, say "abc", gives " (error abc)", and so does a number without a name, for which
        // the lookup returns null.
        const char* name = parsed.ec == std::errc() ? ::strerrorname_np(value) : nullptr;
        return std::string(engine.what()) + " (" + (name != nullptr ? name : "error " + code->second) + ")";
    } catch (const std::exception& thrown) {
        return thrown.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

TaskCaptureCoordinator::Clock TaskCaptureCoordinator::Clock::system() {
    // The calendar lambda spells out its reference return type; left to deduction it would return
    // the time zone by value.
    return Clock{[] { return std::chrono::system_clock::now(); },
                 []() -> const date::time_zone& { return TaskSchedule::currentCalendar(); }, RecorderClocks{}};
}

std::shared_ptr<ParticipantCaptureDriver> TaskCaptureCoordinator::liveDriver(
    const CollectionConfig& config, const CollectionPlan& plan, const std::string& collectionID,
    const SessionTaskSnapshot& task, std::function<void(const std::exception& error, DiagnosticStage stage)> report,
    MarkDiagnosticStage markDiagnosticStage, RecorderClocks clocks) {
    // Asked each time the preflight is drawn, so it follows the language.
    auto heading = [task]() -> std::string {
        // The task is captured by value, as the driver may ask for the heading long after the
        // caller's snapshot is gone.
        const std::optional<SessionCard> card = authorizedCard(task);
        return card ? Copy::Task::cardHeading(*card) : std::string();
    };
    return std::make_shared<ParticipantCaptureDriver>(config, plan, collectionID, std::move(heading),
                                                      std::move(report), std::move(markDiagnosticStage),
                                                      std::move(clocks));
}

TaskCaptureCoordinator::TaskCaptureCoordinator(LifecycleStore& lifecycle, CampaignRepository& repository,
                                               UploadCoordinator& uploader, CollectionConfig config,
                                               CollectionPlan plan, Claim claim, MakeDriver makeDriver,
                                               MakeWorkspace makeWorkspace,
                                               std::unique_ptr<WorkspacePreviewCamera> previewCamera,
                                               WorkspaceCameraAccess cameraAccess, WorkScheduling& scheduler,
                                               std::shared_ptr<ParticipantWindowHost> windowHost,
                                               ReportDiagnostic reportDiagnostic,
                                               MarkDiagnosticStage markDiagnosticStage, Clock clock)
    : lifecycle_(lifecycle),
      repository_(repository),
      uploader_(uploader),
      claim_(std::move(claim)),
      makeDriver_(std::move(makeDriver)),
      makeWorkspace_(std::move(makeWorkspace)),
      scheduler_(scheduler),
      config_(std::move(config)),
      plan_(std::move(plan)),
      captureGeneration_(QUuid::createUuid()),
      previewCamera_(std::move(previewCamera)),
      cameraAccess_(std::move(cameraAccess)),
      reportDiagnostic_(std::move(reportDiagnostic)),
      clock_(std::move(clock)) {
    // Each missing function is filled in on its own: a clock given with only "now" keeps it and
    // takes the system calendar. This has to come before the default factories below, which copy
    // parts of clock_.
    if (!clock_.now) clock_.now = Clock::system().now;
    if (!clock_.calendar) clock_.calendar = Clock::system().calendar;
    const ReportDiagnostic report = reportDiagnostic_;
    // The default driver and the preview camera want a reporter without a result, so the receipt
    // is dropped here. The reporter is captured as a copy rather than through this object, so it
    // stays usable in callbacks that outlive the coordinator.
    const auto dropReceipt = [report](const std::exception& error, DiagnosticStage stage) {
        if (report) report(error, stage);
    };

    if (!makeDriver_) {
        makeDriver_ = [dropReceipt, markDiagnosticStage, recording = clock_.recording](
                          const CollectionConfig& driverConfig, const CollectionPlan& driverPlan,
                          const AuthorizedCapture& capture) {
            // The collection id and the task come from the authorization, not from the saved
            // campaign, so the recording is filed under what was actually granted.
            return liveDriver(driverConfig, driverPlan, capture.session.collectionID, capture.task, dropReceipt,
                              markDiagnosticStage, recording);
        };
    }

    if (!makeWorkspace_) {
        // The window is made on first use: a coordinator that never shows a
        // workspace needs none.
        auto host = std::make_shared<std::shared_ptr<ParticipantWindowHost>>(std::move(windowHost));
        const auto now = clock_.now;
        makeWorkspace_ = [host, now](const TaskWorkspaceContent& content, std::function<void(const Outcome&)> outcome,
                                     std::function<void()> uploadNow, std::function<void()> checkForUpdates)
            -> std::unique_ptr<TaskWorkspacePresenting> {
            // The slot is shared by all copies of this factory and outlives a single workspace:
            // one made after resetForIdentity gets the same host as the one before it.
            if (!*host) *host = std::make_shared<ParticipantWindowHost>();
            SessionSetupWindowController::Hooks hooks;
            hooks.onOutcome = std::move(outcome);
            hooks.onUploadRequested = std::move(uploadNow);
            hooks.onCheckForUpdates = std::move(checkForUpdates);
            return std::make_unique<SessionSetupWindowController>(
                content, std::move(hooks), ProgramBundle::current().isInstalled(),
                ClientSupportInfo::make(CollectionServices::collectorBuildInfo(), HostFacts::currentMachine()), *host,
                now);
        };
    }

    if (!previewCamera_) {
        const QPointer<TaskCaptureCoordinator> self(this);
        previewCamera_ = std::make_unique<WorkspacePreviewCamera>(
            [self, markDiagnosticStage]() -> std::shared_ptr<PreviewCameraSession> {
                if (markDiagnosticStage) markDiagnosticStage(DiagnosticStage::cameraPreview);
                // The session may be asked for after the coordinator has gone, hence the weak
                // pointer; the exception then stands for the session that cannot be opened.
                if (!self || !self->cameraAccess_.status) throw RuntimeError("camera access not granted");
                if (self->cameraAccess_.status() != CameraAuthorizationStatus::authorized) {
                    // As the device's own refusal says it: the page names the cure.
                    throw CaptureEngineError("camera access not granted", CaptureErrorReason::cameraPermissionDenied,
                                             {}, std::nullopt);
                }
                // The index is read when the camera is opened, not when this function is made, so
                // a configuration replaced by pausedForPreparation counts from the next opening
                // on.
                const CameraInfo camera = DeviceSelection::selectedCamera(self->config_.cameraIndex);
                std::shared_ptr<CameraSession> session = CameraSession::open(camera, self->config_);
                if (!session) throw RuntimeError("cannot add preview camera input");
                return std::make_shared<PreviewCameraSession>(std::move(session));
            },
            [self] {
                if (!self) throw RuntimeError("no coordinator");
                return DeviceSelection::selectedCamera(self->config_.cameraIndex);
            });
        previewCamera_->onDiagnostic = dropReceipt;
    }
}

TaskCaptureCoordinator::~TaskCaptureCoordinator() {
    cancelUnlock();
    // Closing a driver runs the callbacks of a finish still on its way; they
    // must find no coordinator, not one whose members are already gone.
    captureGeneration_ = QUuid::createUuid();
    // The weak pointers in the driver's callbacks still find this object here, because QObject
    // clears them only in its own destructor, which runs later. The changed generation is what
    // makes those callbacks do nothing during this close.
    if (driver_) driver_->close();
}

// MARK: authorization and overview

void TaskCaptureCoordinator::acceptAuthorization(const AuthorizedCapture& capture) {
    // Stored before any check, because start and willStart build the record from it. It stays set
    // when the authorization is refused below, until the next one or resetForIdentity replaces it.
    current_ = capture;
    const std::optional<SessionCard> card = authorizedCard(capture.task);
    if (!card) return failTaskConflict(IdentityFailureStage::session);
    const std::optional<CollectionCampaign>& campaign = repository_.value();
    if (!campaign || !campaign->task) return failTaskConflict(IdentityFailureStage::session);

    // The card comes from the authorized task, but its state is judged by the saved campaign's
    // plan and completions, so the server's answer is set against what this machine has recorded.
    const SessionCardState state = TaskSchedule::state(*card, planOf(*campaign->task), campaign->cardCompletions,
                                                       clock_.now(), clock_.calendar());
    switch (AuthorizedTaskPolicy::action(capture.task, state, capture.session.collectionID, false)) {
        case AuthorizedTaskAction::resumeUpload:
        case AuthorizedTaskAction::waitForUnlock:
            return showOverview();
        case AuthorizedTaskAction::startCapture: {
            // An entry without a preparation code did not ask for a recording, so it only leads to
            // the overview. With a code, the authorized card must be the same one: asking for one
            // card and being granted another is a conflict, never a recording of the other card.
            const std::optional<SessionCode> entry = capture.entry.preparationCode();
            if (!entry) return showOverview();
            if (*entry == card->code) return prepare(capture, *card);
            return failTaskConflict(IdentityFailureStage::session);
        }
        case AuthorizedTaskAction::reject:
            break;
    }
    // The card was recorded here and its upload has not reached the server,
    // which therefore handed it out again: the recording stands for it and
    // uploads from the overview.
    if (repository_.recordingAwaitsUploadFor(capture.task, capture.session.collectionID)) return showOverview();
    failTaskConflict(IdentityFailureStage::session);
}

void TaskCaptureCoordinator::showOverview(const std::optional<CampaignProgressMessage>& message) {
    // A quit that waits for its uploads still shows this page, but must keep its own lifecycle
    // state, so the workspace event is not applied then.
    if (!isQuittingAfterUpload()) {
        if (const std::exception_ptr refused = tryApply(LifecycleEvent::showWorkspace())) {
            return fail(refused, IdentityFailureStage::session);
        }
    }
    // A call without a message leaves the earlier one in place, so a mere refresh does not wipe a
    // failure notice. requestPreparation and resetForIdentity are what clear it.
    if (message) progressMessage_ = message;

    const std::optional<CollectionCampaign>& campaign = repository_.value();
    if (!campaign || !campaign->task) return failTaskConflict(IdentityFailureStage::persistence);
    const TaskPlan plan = planOf(*campaign->task);
    const std::optional<CampaignProgressPresentation> presentation = progress();
    if (!presentation || presentation->cards.empty()) return failTaskConflict(IdentityFailureStage::persistence);
    const auto& cards = presentation->cards;
    // Picks the first card not yet completed, and the last one when all are done. With the first
    // of three completed the second is chosen; with all three completed, the third. Stepping back
    // from the end needs at least one card, which the check for an empty list above ensures.
    auto selected = std::find_if(cards.begin(), cards.end(),
                                 [](const TaskCardPresentation& shown) { return !shown.state.isCompleted(); });
    if (selected == cards.end()) selected = std::prev(cards.end());
    const std::optional<SessionCard> card = plan.card(selected->code);
    if (!card) return failTaskConflict(IdentityFailureStage::persistence);

    TaskWorkspaceContent content;
    content.card = *card;
    content.task = *campaign->task;
    content.advisories = selected->advisories;
    content.cameraIsBuiltIn = true;
    content.mode = WorkspaceMode::overview(selected->state);
    // This may also start a request for camera permission. The page then comes up without a
    // picture, and cameraAnswered draws it again once access is granted.
    content.previewSession = preview(content.mode);
    if (!content.previewSession) content.previewFailure = previewCamera_->failure();
    content.cards = cards;
    content.uploads = presentation;
    present(content);

    if (onWorkspacePresented) onWorkspacePresented();
    uploader_.start();
    // Set again on every overview, and only once the page has been presented; requestPreparation,
    // resetForIdentity and the destructor cancel it.
    scheduleUnlock(clock_.now());
}

void TaskCaptureCoordinator::present(const TaskWorkspaceContent& content) {
    // An existing workspace only gets new content, so its handlers stay the ones wired when it was
    // made. They hold a weak pointer because the window can outlive a reset, or the coordinator
    // itself.
    if (workspace_) {
        workspace_->apply(content);
        return;
    }
    const QPointer<TaskCaptureCoordinator> self(this);
    workspace_ = makeWorkspace_(
        content,
        [self](const Outcome& outcome) {
            if (self) self->handle(outcome);
        },
        [self] {
            if (self) self->uploader_.uploadNow();
        },
        [self] {
            if (self && self->onCheckForUpdates) self->onCheckForUpdates();
        });
    // The factory may return nothing; workspace_ then stays empty and the next call tries again.
    if (workspace_) workspace_->show();
}

// Returns the running preview camera, or null when there is none to show. A missing status
// function counts as authorized, so no permission is waited for in that case.
std::shared_ptr<CameraSession> TaskCaptureCoordinator::preview(const WorkspaceMode& mode) {
    const CameraAuthorizationStatus status =
        cameraAccess_.status ? cameraAccess_.status() : CameraAuthorizationStatus::authorized;
    const bool uploadOnly = isQuittingAfterUpload();
    if (!WorkspacePreviewPolicy::shouldWaitForCameraAuthorization(mode, uploadOnly, status)) {
        const std::shared_ptr<PreviewCameraSession> session = previewCamera_->preview(mode, uploadOnly);
        return session ? session->camera() : nullptr;
    }
    // One permission request at a time: redrawing the overview while the question is still open
    // must not ask again.
    if (cameraRequest_ || !cameraAccess_.request) return nullptr;
    const QUuid request = QUuid::createUuid();
    // The id is stored before the request is made, so an answer given from within the call itself
    // is already recognised.
    cameraRequest_ = request;
    const QPointer<TaskCaptureCoordinator> self(this);
    cameraAccess_.request([self, request](bool granted) {
        if (self) self->cameraAnswered(request, granted);
    });
    return nullptr;
}

void TaskCaptureCoordinator::cameraAnswered(const QUuid& request, bool granted) {
    // An answer counts only for the request still open. resetForIdentity clears the id, so a late
    // answer for the previous participant ends here.
    if (cameraRequest_ != request) return;
    cameraRequest_.reset();
    // Only an idle workspace is redrawn: showOverview applies a lifecycle event, which would pull
    // a claim or preparation begun in the meantime back to the overview. A refusal leaves the page
    // as it is.
    if (granted && phase() == SessionLifecycle::Phase::workspaceIdle) showOverview();
}

// MARK: preparation

void TaskCaptureCoordinator::requestPreparation(SessionCode code) {
    // These conditions can change between the drawing of a button and its click, so an outdated
    // request is dropped silently rather than reported as a failure.
    if (phase() != SessionLifecycle::Phase::workspaceIdle) return;
    const std::optional<CollectionCampaign>& campaign = repository_.value();
    if (!campaign || !campaign->canCollectAnotherSession() || !campaign->task) return;
    if (!planOf(*campaign->task).card(code)) return;
    // The claim is applied before uploads are paused, because the continuation recognises its own
    // request by this very state.
    if (const std::exception_ptr refused = tryApply(LifecycleEvent::claim(code))) {
        return fail(refused, IdentityFailureStage::session);
    }
    progressMessage_.reset();
    cancelUnlock();
    if (workspace_) workspace_->setPreparingCapture(true);
    const QPointer<TaskCaptureCoordinator> self(this);
    uploader_.pause([self, code] {
        if (self) self->pausedForPreparation(code);
    });
}

void TaskCaptureCoordinator::pausedForPreparation(SessionCode code) {
    // Pausing can take a while. If the lifecycle has left this claim by then, or claims another
    // card, the continuation belongs to an abandoned request.
    if (lifecycle_.state() != SessionLifecycle::claiming(code)) return;
    if (!repository_.value()) return;
    try {
        // Both members are replaced only after the draw has succeeded, so a failure leaves the
        // earlier configuration and plan together as a matching pair.
        auto [config, plan] = repository_.nextPlan(config_);
        config_ = std::move(config);
        plan_ = std::move(plan);
    } catch (...) {
        return fail(std::current_exception(), IdentityFailureStage::session);
    }
    // Closes the driver of an earlier attempt and starts a new generation before the claim is
    // made, so nothing from that attempt can touch the new one.
    clearCapture();
    // Read after the plan: drawing it saved the campaign again.
    const std::string email = repository_.value() ? repository_.value()->email : std::string();
    if (claim_) claim_(email, code);
}

void TaskCaptureCoordinator::prepare(const AuthorizedCapture& capture, const SessionCard& card) {
    // The local pointer keeps the driver alive through this function, even if something called on
    // the way clears driver_.
    std::shared_ptr<ParticipantCaptureDriving> driver = makeDriver_(config_, plan_, capture);
    driver_ = driver;
    // A copy, not a reference: clearCapture and the destructor change the member, and from then on
    // the four callbacks below no longer match it.
    const QUuid generation = captureGeneration_;
    const QPointer<TaskCaptureCoordinator> self(this);
    const SessionCode code = card.code;
    const auto live = [self, generation] { return self && self->captureGeneration_ == generation; };

    driver->setOnWillStart([self, live, code](Date startTime) -> std::optional<CaptureExtraConfiguration> {
        // This callback must answer with a configuration or refuse, so a stale one throws, where
        // the other three simply return.
        if (!live()) throw RuntimeError("capture preparation is no longer current");
        return self->willStart(code, startTime);
    });
    driver->setOnFinishing([self, live, code] {
        if (!live()) return;
        if (const std::exception_ptr refused = self->tryApply(LifecycleEvent::finalize(code))) {
            self->fail(refused, IdentityFailureStage::session);
        }
    });
    driver->setOnFinished([self, live](const SessionOutcome& outcome) {
        if (live()) self->finish(outcome);
    });
    driver->setOnPreflightCancelled([self, live] {
        if (live()) self->postpone(CollectionClientEventReason::userCancelled);
    });

    // The overview's camera goes on into the recording instead of being
    // opened a second time.
    const std::shared_ptr<PreviewCameraSession> reused = previewCamera_->takeSession();
    CapturePreview prepared;
    try {
        prepared = driver->prepare(reused ? reused->camera() : nullptr);
    } catch (...) {
        return preparationFailed(std::current_exception(), reused, capture);
    }

    // The lifecycle may have moved on while the camera was being prepared. The driver is then
    // closed at once, so that it does not stay ready for a recording that cannot begin.
    if (const std::exception_ptr refused = tryApply(LifecycleEvent::prepared(code))) {
        driver->close();
        return fail(refused, IdentityFailureStage::session);
    }

    const std::optional<CollectionCampaign>& campaign = repository_.value();
    if (!campaign) {
        return preparationFailed(std::make_exception_ptr(RuntimeError("no saved campaign")), reused, capture);
    }
    const Date now = clock_.now();
    TaskWorkspaceContent content;
    content.card = card;
    content.task = capture.task;
    content.advisories = TaskSchedule::advisories(card, campaign->cardCompletions, now);
    // Unlike the overview, which assumes a built-in camera, this page shows what the driver really
    // prepared: its camera and its session.
    content.cameraIsBuiltIn = prepared.cameraIsBuiltIn;
    content.previewSession = prepared.session;
    if (campaign->task) content.cards = CampaignPresentationBuilder::cards(*campaign, now, clock_.calendar());
    content.mode = WorkspaceMode::preparation();
    content.uploads = progress();
    present(content);
}

void TaskCaptureCoordinator::preparationFailed(const std::exception_ptr& error,
                                               const std::shared_ptr<PreviewCameraSession>& reused,
                                               const AuthorizedCapture& capture) {
    // Stays empty when there is no reporter or when the thrown object is not a std::exception; the
    // choice of text further down depends on it.
    std::optional<DiagnosticReceipt> receipt;
    if (reportDiagnostic_) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& thrown) {
            receipt = reportDiagnostic_(thrown, DiagnosticStage::cameraPreparation);
        } catch (...) {
        }
    }
    // The session was taken out of the preview camera for this attempt, so it is stopped here
    // directly; previewCamera_ no longer looks after it.
    if (reused) reused->stopRunning();
    try {
        // Saved before deliverNow is called, so the failure is in the store when the delivery
        // runs.
        saveEvent(CollectionClientEvent(CollectionClientEvent::makeEventID(SystemRandom::uuidString()),
                                        capture.session.collectionID, CollectionClientEventOutcome::failed,
                                        CollectionClientEventReason::unknown, std::nullopt));
    } catch (...) {
        // The camera must not stay with a capture nobody will finish.
        clearCapture();
        return fail(std::current_exception(), IdentityFailureStage::persistence);
    }
    deliverNow();
    // Clearing comes before showOverview, which asks for a preview camera again and must not
    // compete for it with the failed driver.
    clearCapture();
    Log::app("collection preparation failed: " + Log::escaped(failureText(error)));
    auto [reason, diagnostics] = preparationCause(error);
    // The notice's copy button comes with a receipt; without one the text
    // must not send the participant looking for it.
    const auto copy = receipt ? CameraFailurePresentation::DiagnosticsCopy::offered
                              : CameraFailurePresentation::DiagnosticsCopy::unavailable;
    showOverview(CampaignProgressMessage::worded(
        [reason, copy, diagnostics = std::move(diagnostics)] {
            return CameraFailurePresentation::text(reason, copy, diagnostics);
        },
        CampaignProgressMessage::Tone::error, receipt));
}

// MARK: start

void TaskCaptureCoordinator::handle(const Outcome& outcome) {
    // The last branch takes every outcome not named before it as a quit, so a new alternative
    // added to Outcome needs its own branch or it would end the program.
    std::visit(
        [this](const auto& decided) {
            using Decided = std::decay_t<decltype(decided)>;
            if constexpr (std::is_same_v<Decided, SessionSetupWindowController::Start>) {
                start(decided.result);
            } else if constexpr (std::is_same_v<Decided, SessionSetupWindowController::Prepare>) {
                requestPreparation(decided.code);
            } else if constexpr (std::is_same_v<Decided, SessionSetupWindowController::SwitchEmail>) {
                if (onSignOut) onSignOut();
            } else if constexpr (std::is_same_v<Decided, SessionSetupWindowController::Postponed>) {
                postpone(CollectionClientEventReason::conditionsUnavailable);
            } else {
                if (onQuit) onQuit();
            }
        },
        outcome);
}

void TaskCaptureCoordinator::start(const SessionSetupResult& answers) {
    // A second click on start, or one that arrives after the preparation was dropped, finds
    // another phase and does nothing.
    if (phase() != SessionLifecycle::Phase::preparing || !current_) return;
    answers_ = answers;
    // A provisional record without a start time, enough for the driver's configuration; willStart
    // replaces it once the moment of recording is known.
    record_ = answers.record(current_->task);
    if (driver_) driver_->setExtraConfig(CaptureTaskConfiguration::make(*record_));
    if (workspace_) workspace_->hide();
    if (driver_) driver_->showStimulus();
}

std::optional<CaptureExtraConfiguration> TaskCaptureCoordinator::willStart(SessionCode code, Date startTime) {
    if (!answers_ || !current_) throw RuntimeError("capture preparation is no longer current");
    // Applied directly rather than through tryApply: a refusal travels as an exception to the
    // driver that asked. The record and the start time are set only afterwards, so a refused start
    // leaves them untouched.
    lifecycle_.apply(LifecycleEvent::capture(code));
    record_ = answers_->record(current_->task, startTime);
    startedAt_ = startTime;
    return CaptureTaskConfiguration::make(*record_);
}

// MARK: clearing and resets

void TaskCaptureCoordinator::clearCapture() {
    // The generation changes first, since closing may run the driver's callbacks and these must
    // already count as stale.
    captureGeneration_ = QUuid::createUuid();
    // driver_ is emptied before close is called, so code reached from within the close finds no
    // driver and cannot close it twice. current_ is not cleared here; resetForIdentity does that.
    if (const std::shared_ptr<ParticipantCaptureDriving> closing = std::exchange(driver_, nullptr)) closing->close();
    answers_.reset();
    record_.reset();
    startedAt_.reset();
}

void TaskCaptureCoordinator::resetForIdentity() {
    cancelUnlock();
    cameraRequest_.reset();
    previewCamera_->stop();
    clearCapture();
    current_.reset();
    // Moving the pointer out leaves workspace_ empty, so the next present call makes a new
    // workspace with fresh handlers.
    if (std::unique_ptr<TaskWorkspacePresenting> closing = std::move(workspace_)) {
        closing->close();
        // The reset may come from inside one of the window's own handlers:
        // the window goes on a later turn, once that handler has returned.
        if (QCoreApplication::instance()) {
            // The queued function has nothing to do: it merely holds the last reference, and the
            // window is destroyed along with it. Without an application there is no later turn,
            // and the window goes at the end of this block.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [retired = std::shared_ptr<TaskWorkspacePresenting>(std::move(closing))] {}, Qt::QueuedConnection);
        }
    }
    progressMessage_.reset();
}

void TaskCaptureCoordinator::stopForExit() {
    previewCamera_->stop();
    // Unlike clearCapture, this keeps the generation, so the callbacks of the closing driver are
    // still current and the outcome of a recording cut short still reaches finish.
    if (driver_) driver_->close();
}

// MARK: helpers

void TaskCaptureCoordinator::deliverNow() { uploader_.deliverEventsNow(); }

void TaskCaptureCoordinator::saveEvent(const CollectionClientEvent& event) const {
    // Errors from the store are passed on; preparationFailed relies on this to report a
    // persistence failure.
    CollectionClientEventStore(repository_.dataRoot()).save(event);
}

void TaskCaptureCoordinator::cancelUnlock() {
    // May be called with nothing scheduled, and more than once.
    if (unlockRefresh_) unlockRefresh_->cancel();
    unlockRefresh_.reset();
}

bool TaskCaptureCoordinator::isQuittingAfterUpload() const {
    // True for this quit mode only; a quit of another kind does not count.
    return lifecycle_.state() == SessionLifecycle::quitting(SessionQuitMode::afterUpload);
}

// Turns a refused transition into a value: null means the event was applied, anything else is the
// refusal, ready to be handed to fail.
std::exception_ptr TaskCaptureCoordinator::tryApply(const LifecycleEvent& event) {
    try {
        lifecycle_.apply(event);
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

void TaskCaptureCoordinator::fail(const std::exception_ptr& error, IdentityFailureStage stage) {
    // Only reports: the lifecycle, driver and workspace stay as they are, so cleaning up is left
    // to the caller or the handler. Without a handler the error is dropped.
    if (onFailure) onFailure(error, stage);
}

void TaskCaptureCoordinator::failTaskConflict(IdentityFailureStage stage) {
    fail(std::make_exception_ptr(CampaignIdentityConflict(CampaignIdentityConflict::Case::task)), stage);
}
