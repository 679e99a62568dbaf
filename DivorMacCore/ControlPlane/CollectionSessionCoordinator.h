#pragma once
// Turns a collection token into a collection that may record and upload:
// `begin` opens the collection and checks that the policy is intact and the
// object prefix belongs to this collection and task; `grantConsent` records
// the participant's decision, or `restoreExistingConsent` reuses one the
// server already holds while an upload is unfinished. The caller keeps the
// pending session between the steps. Immutable; the calls block on the
// server, so callers run them off the main thread.
#include <chrono>
#include <functional>

#include "DivorMacCore/Foundation/CollectorBuildInfo.h"
#include "DivorMacCore/ControlPlane/ConsentDecision.h"
#include "DivorMacCore/ControlPlane/ConsentReference.h"
#include "DivorMacCore/ControlPlane/ControlPlaneClient.h"
#include "DivorMacCore/ControlPlane/ControlPlaneRecords.h"

class CollectionSessionCoordinator final {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    CollectionSessionCoordinator(
        ControlPlaneClient client, CollectorBuildInfo collector,
        Clock now = [] { return std::chrono::system_clock::now(); });

    // Throws the client's ControlPlaneError, ConsentError::PolicyHashMismatch,
    // or ControlPlaneError::MalformedResponse with the prefix mismatch text.
    // A collection opened before a failed check stays open on the server.
    PendingCollectionSession begin() const;

    // A decision the policy does not accept fails before anything is sent.
    AuthorizedCollectionSession grantConsent(const PendingCollectionSession& pending,
                                             const ConsentDecision& decision) const;

    // Only for a collection whose upload is still in progress; sends nothing.
    AuthorizedCollectionSession restoreExistingConsent(const PendingCollectionSession& pending,
                                                       const ConsentReference& consent) const;

    const ControlPlaneClient client;
    const CollectorBuildInfo collector;
    const Clock now;
};
