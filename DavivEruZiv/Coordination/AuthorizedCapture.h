#pragma once
// A collection cleared for recording, as the identity side hands it to the
// task side: its token, the authorized session, the frozen task and where the
// workspace opens. A plain value.
#include <optional>

#include "DivorMacCore/ControlPlane/CollectionToken.h"
#include "DivorMacCore/ControlPlane/ControlPlaneRecords.h"
#include "DivorMacCore/Protocol/SessionCard.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"

struct AuthorizedCapture {
    // `preparation`: the session was claimed for that card, open its
    // preparation; `workspace`: show the workspace overview.
    class Entry {
    public:
        static Entry preparation(SessionCode code) { return Entry(code); }
        static Entry workspace() { return Entry(std::nullopt); }

        // The card of a preparation; absent for the overview.
        std::optional<SessionCode> preparationCode() const { return code_; }

        bool operator==(const Entry&) const = default;

    private:
        explicit Entry(std::optional<SessionCode> code) : code_(code) {}
        std::optional<SessionCode> code_;
    };

    CollectionToken token;
    AuthorizedCollectionSession session;
    SessionTaskSnapshot task;
    Entry entry;

    bool operator==(const AuthorizedCapture&) const = default;
};
