#pragma once
// Tokens shared by the token, store and onboarding tests: one bare, one with
// every optional part.
#include "DivorMacCore/tests/ControlPlaneFixtures.h"
#include "DivorMacCore/ControlPlane/CollectionToken.h"

namespace CollectionTokenFixtures {

inline constexpr const char* secret = "tok_SECRET_5f2a9c";

inline ConsentReference consent() {
    return {"cr_1", "consent-v3", std::string(64, 'a'), "keep_1y", "2026-12-13T08:00:00Z"};
}

inline CollectionToken bare() {
    return {secret, "col_0123456789abcdef", "p***@example.com", std::nullopt, std::nullopt, std::nullopt};
}

inline CollectionToken full() {
    CollectionToken token = bare();
    token.expiresAt = "2026-12-31T00:00:00Z";
    token.existingConsent = consent();
    token.task = SessionTaskSnapshot::fromJSON(ControlPlaneFixtures::task());
    return token;
}

}  // namespace CollectionTokenFixtures
