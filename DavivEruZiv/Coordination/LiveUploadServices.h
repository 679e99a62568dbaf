#pragma once
// The upload coordinator's effects against the real control plane, token
// stores, data directory and upload runner. A queued session is uploaded
// with the first identity that fits: the collection authorized in this run,
// else the folder's upload record with the collection's stored token, else a
// recovery claim by the participant's e-mail; the token is then kept under
// the collection's own key before anything is sent.
//
// Threads: every closure is called on the GUI thread. scan, pendingEvents,
// recordUploaded and forgetCredential work there; upload and deliverEvent
// read the campaign and the authorization there, then transfer on a worker
// thread of their own and post progress and result back. No line printed
// here holds a token, a presigned address or a signature.
#include <functional>
#include <memory>
#include <optional>

#include "DavivEruZiv/Services/OnboardingOptions.h"
#include "DavivEruZiv/Coordination/UploadCoordinator.h"
#include "DavivEruZiv/Services/BackgroundWork.h"
#include "DavivEruZiv/Services/CampaignRepository.h"
#include "DavivEruZiv/Services/ControlPlaneTransportFactory.h"
#include "DavivEruZiv/Services/ProcessEnvironment.h"
#include "DivorMacCore/ControlPlane/ControlPlaneRecords.h"

namespace LiveUploadServices {

using Authorization = std::function<std::optional<AuthorizedCollectionSession>()>;

inline constexpr double claimTimeoutSeconds = 10;
inline constexpr double transferTimeoutSeconds = 60;

// `repository` must outlive the coordinator; its campaign is read at each
// call. Every worker counts against `termination`, which also ends each
// transfer's requests and sets a running upload's own cancellation token;
// an event it interrupts stays in the outbox. `environment` decides the
// token stores and the plain-http switch; `transports` is the network in the
// program.
UploadCoordinator::Dependencies live(const OnboardingOptions& onboarding, CampaignRepository& repository,
                                     Authorization authorization,
                                     std::shared_ptr<BackgroundWork::Termination> termination,
                                     ProcessEnvironment::Environment environment = ProcessEnvironment::current(),
                                     std::shared_ptr<const ControlPlaneTransportFactory> transports =
                                         std::make_shared<URLSessionTransportFactory>());

// The same with a termination of their own that nothing ends: nobody waits
// for these workers at exit.
UploadCoordinator::Dependencies live(const OnboardingOptions& onboarding, CampaignRepository& repository,
                                     Authorization authorization, ProcessEnvironment::Environment environment,
                                     std::shared_ptr<const ControlPlaneTransportFactory> transports);

// The same with this process's environment and the network.
UploadCoordinator::Dependencies live(const OnboardingOptions& onboarding, CampaignRepository& repository,
                                     Authorization authorization);

}  // namespace LiveUploadServices
