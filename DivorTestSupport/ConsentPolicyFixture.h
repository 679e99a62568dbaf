#pragma once
// The long-worded consent documents at a version the caller chooses, and a
// way to make a policy whose stated hash no longer fits its body. Values and
// pure functions; any thread.
#include <string>

#include "DivorMacCore/ControlPlane/ConsentPolicy.h"

namespace ConsentPolicyFixture {

// The one-year document, no signature; `version` is used as given.
ConsentPolicy fixtureForTesting(const std::string& version);

// The five-year document with legal name and drawn signature; `version` is used as given.
ConsentPolicy v4FixtureForTesting(const std::string& version);

// A copy of `policy` with only its purpose replaced and its old hash kept, so
// that any other purpose fails every check that recomputes the hash.
ConsentPolicy replacingPurposeForTesting(const ConsentPolicy& policy, const std::string& purpose);

}  // namespace ConsentPolicyFixture
