#pragma once
// The back end of the workspace preview: for one scenario, the in-memory
// control plane, the two memory stores and a throw-away data directory, and
// the same dependency closures the live application hands its coordinators,
// filled so that claims, consent, uploads and client events run against the
// in-process control plane. Nothing real is touched: no network, keyring,
// settings or recording; the campaign and the token live in memory only, and
// the data directory lies in the temporary folder and goes with the services.
//
// GUI thread only. The identity and event closures answer before they
// return. A preview upload never succeeds: it stays at the queued
// collection's 27 of 56 parts, a 0.05-second timer watching its cancellation
// token, until the token is cancelled or stop() is called; in the `failed`
// scenario it is refused at once.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DavivEruZiv/Coordination/IdentityConsentCoordinator.h"
#include "DavivEruZiv/Coordination/UploadCoordinator.h"
#include "DavivEruZiv/Services/WorkScheduler.h"
#include "DavivEruZiv/Workspace/PreviewCameraSession.h"
#include "DavivEruZiv/Workspace/WorkspaceCameraAccess.h"
#include "DivorCaptureEngine/CameraInfo.h"
#include "DivorCaptureEngine/CameraSession.h"
#include "DavivEruZiv/Preview/InMemoryControlPlane.h"
#include "DavivEruZiv/Preview/MemoryStores.h"
#include "DavivEruZiv/Preview/WorkspaceScenario.h"

class CampaignRepository;

class WorkspacePreviewServices final {
public:
    static inline const std::string dataRootPrefix = "zoruzo-divor-preview-";
    static constexpr double uploadTickSeconds = 0.05;
    static constexpr int previewConfirmedParts = 27;
    static constexpr int previewTotalParts = 56;

    // Where the built-in camera is looked for; the defaults are the system's.
    struct CameraSources {
        std::function<CameraAuthorizationStatus()> accessStatus = WorkspaceCameraAccess::live().status;
        std::function<std::vector<CameraInfo>()> cameras = defaultCameras;
        // Opens the device and configures it, without streaming.
        std::function<std::unique_ptr<CameraSession>(const CameraInfo&)> open = defaultOpen;

        static std::vector<CameraInfo> defaultCameras();
        static std::unique_ptr<CameraSession> defaultOpen(const CameraInfo& camera);
    };

    // `scheduler` runs the preview upload's timer: by default the GUI
    // thread's event loop.
    explicit WorkspacePreviewServices(
        WorkspaceScenario scenario, std::shared_ptr<WorkScheduling> scheduler = std::make_shared<MainQueueScheduler>());
    // Ends an outstanding preview upload as cancelled, then removes the data
    // directory if anything made it.
    ~WorkspacePreviewServices();

    WorkspacePreviewServices(const WorkspacePreviewServices&) = delete;
    WorkspacePreviewServices& operator=(const WorkspacePreviewServices&) = delete;

    const std::shared_ptr<InMemoryControlPlane>& backend() const { return backend_; }
    const std::shared_ptr<MemoryCampaignStore>& campaignStore() const { return campaignStore_; }
    const std::shared_ptr<MemoryTokenStore>& tokenStore() const { return tokenStore_; }
    // In the temporary folder, named with a fresh UUID; not created here.
    const std::filesystem::path& dataRoot() const { return dataRoot_; }
    WorkspaceScenario scenario() const { return scenario_; }

    // Claims, sessions and grants against the in-memory control plane, each
    // completion called before the closure returns; the token is kept in
    // tokenStore(). Holds the control plane and the token store itself.
    const IdentityConsentCoordinator::Dependencies& identityDependencies() const { return identityDependencies_; }

    // The upload coordinator's closures over `repository`, which must outlive
    // the coordinator that holds them. The services are held weakly: once
    // they are gone the queue is empty and an upload ends as cancelled. An
    // upload asked for while another is outstanding ends at once as
    // cancelled; the outstanding one goes on.
    UploadCoordinator::Dependencies uploadDependencies(CampaignRepository& repository);

    // Ends the outstanding preview upload, if any, as cancelled.
    void stop();
    bool hasOutstandingUpload() const;

    // The first camera discovery calls built in, configured and not running.
    // Throws RuntimeError "preview camera unavailable" without camera access
    // or without a built-in camera, "cannot add preview camera input" when
    // the device does not take a capture input, and the device's own error
    // when its node does not open.
    static std::shared_ptr<PreviewCameraSession> openBuiltInCamera();
    static std::shared_ptr<PreviewCameraSession> openBuiltInCamera(const CameraSources& sources);

private:
    class UploadSlot;

    std::shared_ptr<InMemoryControlPlane> backend_;
    std::shared_ptr<MemoryCampaignStore> campaignStore_;
    std::shared_ptr<MemoryTokenStore> tokenStore_;
    std::filesystem::path dataRoot_;
    WorkspaceScenario scenario_;
    IdentityConsentCoordinator::Dependencies identityDependencies_;
    // What the upload closures reach weakly: gone with the services.
    std::shared_ptr<UploadSlot> uploads_;
};
