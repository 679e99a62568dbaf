/*
 * Runs the workspace preview without a server by filling the identity and upload coordinators'
 * closures with work against one in-memory control plane and token store. Claim, begin and grant
 * do their work at once and hand the value or the caught error to a completion before returning.
 * Uploads share a single slot that keeps one completion and polls its cancellation token on a
 * timer; a cancelled token, stop() or the destructor empties the slot and ends that upload as
 * cancelled. The closures own the control plane and token store jointly but reach the slot weakly,
 * so holding them does not keep an upload alive.
 */
#include "DavivEruZiv/Preview/WorkspacePreviewServices.h"

#include <QUuid>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "DavivEruZiv/Services/RuntimeError.h"
#include "DavivEruZiv/Services/CampaignRepository.h"
#include "DavivEruZiv/Services/CollectionServices.h"
#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorCaptureEngine/DeviceSelection.h"
#include "DivorMacCore/ControlPlane/CollectionSessionCoordinator.h"
#include "DivorMacCore/ControlPlane/ControlPlaneClient.h"
#include "DivorMacCore/ControlPlane/OnboardingClient.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"
#include "DivorMacCore/Upload/UploadRunner.h"

namespace fs = std::filesystem;

using Coordinator = IdentityConsentCoordinator;
using UploadResult = UploadCoordinator::UploadResult;
using UploadCompletion = std::function<void(UploadResult)>;

namespace {

// Thrown both for missing access and for a machine with no built-in camera, so the message does
// not tell the two apart.
const std::string cameraUnavailable = "preview camera unavailable";
const std::string cameraInputRefused = "cannot add preview camera input";
const std::string fixtureRejection = "fixture confirmation rejected";

// The one outcome for an upload that was stopped, refused because another is outstanding, or asked
// for after the services are gone.
std::exception_ptr cancelledUpload() {
    return std::make_exception_ptr(UploadRunnerError(UploadRunnerError::Cancelled{}));
}

// Has to agree with the cards campaign() records for the same scenario, otherwise the control
// plane and the local campaign would tell different stories. S3 is listed even where its upload is
// still pending.
std::set<std::string> completedCards(WorkspaceScenario scenario) {
    if (scenario != WorkspaceScenario::complete) return {"S1", "S3"};
    const auto& cards = SessionTaskSnapshot::planCards().at("formal-v1");
    return {cards.begin(), cards.end()};
}

// Only builds the path and creates nothing on disk. The new UUID on each call keeps previews that
// run side by side out of each other's folder.
fs::path freshDataRoot() {
    const std::string uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    return fs::temp_directory_path() / (WorkspacePreviewServices::dataRootPrefix + uuid);
}

// Every completion is called after the work's own error handling, so that a
// completion that throws is never taken for the work failing.
Coordinator::Dependencies identityDependenciesFor(std::shared_ptr<InMemoryControlPlane> backend,
                                                  std::shared_ptr<MemoryTokenStore> tokenStore) {
    Coordinator::Dependencies dependencies;

    // Registers the address with the control plane first and then claims a token for it through
    // the ordinary client, with the backend as its transport.
    dependencies.claim = [backend](const std::string& email, const std::optional<SessionCode>& code,
                                   Coordinator::TokenCompletion completion) {
        // Filled in exactly one of the two branches below, which lets the completion be called
        // once, outside the try block.
        std::optional<Coordinator::Result<CollectionToken>> result;
        try {
            backend->registerEmail(email);
            const OnboardingClient client(InMemoryControlPlane::baseURL, backend);
            result.emplace(client.claim(email, std::nullopt, code).token());
        } catch (...) {
            result.emplace(std::current_exception());
        }
        if (completion) completion(std::move(*result));
    };

    dependencies.begin = [backend](const CollectionToken& token, Coordinator::ConsentSessionCompletion completion) {
        std::optional<Coordinator::Result<Coordinator::ConsentSession>> result;
        try {
            // Shared because restore and grant both capture it and are called after this closure
            // has returned.
            const auto coordinator = std::make_shared<const CollectionSessionCoordinator>(
                ControlPlaneClient(InMemoryControlPlane::baseURL, backend, token.token),
                CollectionServices::collectorBuildInfo());
            const PendingCollectionSession pending = coordinator->begin();
            // Restore returns its result or throws straight to its caller, whereas grant below
            // catches the error and passes it to a completion.
            auto restore = [coordinator, pending](const ConsentReference& consent) {
                return coordinator->restoreExistingConsent(pending, consent);
            };
            auto grant = [coordinator, pending](const ConsentDecision& decision,
                                                Coordinator::GrantCompletion grantCompletion) {
                std::optional<Coordinator::Result<AuthorizedCollectionSession>> granted;
                try {
                    granted.emplace(coordinator->grantConsent(pending, decision));
                } catch (...) {
                    granted.emplace(std::current_exception());
                }
                if (grantCompletion) grantCompletion(std::move(*granted));
            };
            result.emplace(Coordinator::ConsentSession{pending, std::move(restore), std::move(grant)});
        } catch (...) {
            result.emplace(std::current_exception());
        }
        if (completion) completion(std::move(*result));
    };

    // Replaces whatever token was stored; forgetCredential in uploadDependencies() clears the same
    // value.
    dependencies.rememberToken = [tokenStore](const CollectionToken& token) { tokenStore->value = token; };
    return dependencies;
}

}  // namespace

// The one outstanding preview upload: its completion and the timer that
// watches its cancellation token. The timer is a chain of single ticks, each
// scheduled by the one before, so that cancelling the latest ends it.
class WorkspacePreviewServices::UploadSlot final : public std::enable_shared_from_this<UploadSlot> {
public:
    UploadSlot(WorkspaceScenario scenarioValue, fs::path dataRootValue, std::shared_ptr<WorkScheduling> scheduler)
        : scenario(scenarioValue), dataRoot(std::move(dataRootValue)), scheduler_(std::move(scheduler)) {}

    // Copies held by the slot, so the upload closures can read both without reaching the services
    // object.
    const WorkspaceScenario scenario;
    const fs::path dataRoot;

    // The stored completion is itself the state: there is no separate flag that could disagree
    // with it.
    bool outstanding() const { return static_cast<bool>(completion_); }

    // Keeps the completion and starts watching the token.
    void hold(std::shared_ptr<UploadCancellationToken> cancellation, UploadCompletion completion) {
        // Overwrites what was stored, so the caller must check outstanding() first, as the upload
        // closure does. A completion replaced here would never be called.
        completion_ = std::move(completion);
        watch(std::move(cancellation));
    }

    // Ends the timer and hands out the completion, leaving nothing behind.
    UploadCompletion release() {
        // Cancelled before the completion is handed out, so no later tick looks at a token whose
        // upload has ended.
        if (timer_) timer_->cancel();
        timer_.reset();
        UploadCompletion completion = std::move(completion_);
        // A moved-from std::function is in an unspecified state, so it is cleared explicitly;
        // outstanding() must read false from here on.
        completion_ = nullptr;
        return completion;
    }

    // Reached from the services' stop() and from the tick that finds the token cancelled. With
    // nothing outstanding, release() returns an empty function and nothing is called.
    void stop() {
        // Released before the call: the completion may start the next upload.
        if (UploadCompletion completion = release()) completion(cancelledUpload());
    }

private:
    void watch(std::shared_ptr<UploadCancellationToken> cancellation) {
        // The slot owns the timer, so the tick holds the slot weakly; a strong capture could make
        // the two keep each other alive.
        const std::weak_ptr<UploadSlot> weak = weak_from_this();
        timer_ = scheduler_->schedule(uploadTickSeconds, [weak, cancellation] {
            const auto self = weak.lock();
            if (!self) return;
            // A null token counts as not cancelled: such an upload goes on ticking until stop() or
            // the destructor ends it.
            if (cancellation && cancellation->isCancelled()) {
                self->stop();
            } else {
                // Schedules the next tick and stores it in timer_, so release() finds the latest
                // link of the chain to cancel.
                self->watch(cancellation);
            }
        });
    }

    std::shared_ptr<WorkScheduling> scheduler_;
    std::shared_ptr<ScheduledWork> timer_;
    UploadCompletion completion_;
};

// Members are initialised in the order the header declares them, and the later ones depend on it:
// the campaign reads the policy from backend_, the identity closures copy backend_ and
// tokenStore_, and the slot copies dataRoot_. Reordering the declarations would read members not
// yet constructed.
WorkspacePreviewServices::WorkspacePreviewServices(WorkspaceScenario scenario,
                                                   std::shared_ptr<WorkScheduling> scheduler)
    : backend_(std::make_shared<InMemoryControlPlane>(completedCards(scenario))),
      campaignStore_(std::make_shared<MemoryCampaignStore>(
          campaign(scenario, backend_->policy(), std::chrono::system_clock::now()))),
      tokenStore_(std::make_shared<MemoryTokenStore>()),
      dataRoot_(freshDataRoot()),
      scenario_(scenario),
      identityDependencies_(identityDependenciesFor(backend_, tokenStore_)),
      uploads_(std::make_shared<UploadSlot>(scenario, dataRoot_, std::move(scheduler))) {}

WorkspacePreviewServices::~WorkspacePreviewServices() {
    // The slot goes first, so that whatever the completion starts finds the
    // services gone instead of a new upload to leave behind.
    UploadCompletion completion = uploads_->release();
    uploads_.reset();
    if (completion) completion(cancelledUpload());
    std::error_code ignored;
    // symlink_status looks at the entry itself, so a link at this path is noticed even if its
    // target is missing, and remove_all deletes a link rather than what it points to. The error
    // code overloads keep file system errors from being thrown out of the destructor.
    if (fs::exists(fs::symlink_status(dataRoot_, ignored))) fs::remove_all(dataRoot_, ignored);
}

UploadCoordinator::Dependencies WorkspacePreviewServices::uploadDependencies(CampaignRepository& repository) {
    // The closures outlive this call, so each captures these locals and not the services object.
    // The slot is weak, the event store, control plane and token store are shared, and the
    // repository is a plain pointer whose lifetime is the caller's duty.
    const std::weak_ptr<UploadSlot> weakUploads = uploads_;
    const auto events = std::make_shared<const CollectionClientEventStore>(dataRoot_);
    const auto backend = backend_;
    const auto tokenStore = tokenStore_;
    CampaignRepository* const campaigns = &repository;
    UploadCoordinator::Dependencies dependencies;

    // The queue is the captured collections minus the completed ones, in capture order. With a, b
    // and c captured and b completed, a and c are pending. No campaign gives no snapshot at all,
    // which differs from a snapshot with an empty queue.
    dependencies.scan = [weakUploads, campaigns]() -> std::optional<UploadQueueSnapshot> {
        const auto uploads = weakUploads.lock();
        if (!uploads || !campaigns->value()) return std::nullopt;
        const CollectionCampaign& campaign = *campaigns->value();
        UploadQueueSnapshot snapshot;
        snapshot.localCount = campaign.localCollectionCount();
        snapshot.uploadedCount = static_cast<int>(campaign.completedCollectionIDs.size());
        const std::set<std::string> uploaded(campaign.completedCollectionIDs.begin(),
                                             campaign.completedCollectionIDs.end());
        for (const std::string& id : campaign.capturedCollectionIDs) {
            if (uploaded.count(id) != 0) continue;
            // The folder is only named, not looked up, and every entry shows the same fixed
            // progress of 27 out of 56 parts.
            snapshot.pending.push_back(QueuedCollection{uploads->dataRoot / id, id, QueuedCollectionSource::resumable,
                                                        previewConfirmedParts, previewTotalParts});
        }
        return snapshot;
    };

    // The slot is checked before the scenario. In the failed scenario nothing is ever held, so
    // each request gets the rejection. Both refusals call the completion before returning; the
    // unnamed callback parameter is never called.
    dependencies.upload = [weakUploads](const QueuedCollection&, std::shared_ptr<UploadCancellationToken> cancellation,
                                        std::function<void()>, UploadCompletion completion) {
        const auto uploads = weakUploads.lock();
        if (!uploads || uploads->outstanding()) {
            completion(cancelledUpload());
        } else if (uploads->scenario == WorkspaceScenario::failed) {
            completion(std::make_exception_ptr(
                ControlPlaneError(ControlPlaneError::Rejected{409, fixtureRejection})));
        } else {
            // The only branch that answers later: from here the slot owns the completion and must
            // call it or hand it out.
            uploads->hold(std::move(cancellation), std::move(completion));
        }
    };

    dependencies.pendingEvents = [events] { return events->pendingEvents(); };

    dependencies.deliverEvent = [events, backend](const CollectionClientEvent& event,
                                                  std::function<void(UploadCoordinator::DeliveryResult)> completion) {
        // The control plane receives the event before the store drops it, so an event is not
        // removed without having been delivered. A failed removal is reported through the
        // completion.
        backend->receive(event);
        UploadCoordinator::DeliveryResult result;
        try {
            events->remove(event.eventID);
        } catch (...) {
            result = std::current_exception();
        }
        completion(result);
    };

    dependencies.recordUploaded = [campaigns](const std::string& collectionID) {
        campaigns->recordUploaded(collectionID);
    };

    // The argument is ignored because the memory store holds a single token.
    dependencies.forgetCredential = [tokenStore](const std::string&) { tokenStore->value.reset(); };
    return dependencies;
}

void WorkspacePreviewServices::stop() { uploads_->stop(); }

bool WorkspacePreviewServices::hasOutstandingUpload() const { return uploads_->outstanding(); }

std::vector<CameraInfo> WorkspacePreviewServices::CameraSources::defaultCameras() {
    return DeviceSelection::availableCameras();
}

std::unique_ptr<CameraSession> WorkspacePreviewServices::CameraSources::defaultOpen(const CameraInfo& camera) {
    return CameraSession::open(camera, CollectionConfig(std::uint64_t{1}));
}

std::shared_ptr<PreviewCameraSession> WorkspacePreviewServices::openBuiltInCamera() {
    return openBuiltInCamera(CameraSources{});
}

// Access is checked before the cameras are listed, so nothing is enumerated or opened without
// authorization.
std::shared_ptr<PreviewCameraSession> WorkspacePreviewServices::openBuiltInCamera(const CameraSources& sources) {
    if (sources.accessStatus() != CameraAuthorizationStatus::authorized) throw RuntimeError(cameraUnavailable);
    // A copy, because the list returned by cameras() lives only as long as the loop. The first
    // built-in entry wins.
    std::optional<CameraInfo> builtIn;
    for (const CameraInfo& camera : sources.cameras()) {
        if (camera.isBuiltIn()) {
            builtIn = camera;
            break;
        }
    }
    if (!builtIn) throw RuntimeError(cameraUnavailable);
    std::unique_ptr<CameraSession> session;
    try {
        session = sources.open(*builtIn);
    } catch (const CaptureEngineError& error) {
        // The node opened but offers no capture stream: it is no camera input.
        if (error.reason == CaptureErrorReason::cameraInputRejected) throw RuntimeError(cameraInputRefused);
        // Rethrows the same exception object, so every other device error reaches the caller with
        // its type and reason unchanged.
        throw;
    }
    return std::make_shared<PreviewCameraSession>(std::move(session));
}
