#pragma once
// The two consent documents the in-process control planes hand out in short
// wording and at fixed versions: the one-year document without a signature
// and the five-year document that demands a legal name and a drawn signature.
// Each call builds a fresh policy whose hash is its body's own digest. Any thread.
#include "DivorMacCore/ControlPlane/ConsentPolicy.h"

namespace ConsentPolicyFixtures {

// Version "2026-07-31.v3": one-year retention, three acknowledgements.
ConsentPolicy v3();

// Version "2026-08-22.v4": five-year retention, five acknowledgements, the
// optional statements and a full signature requirement.
ConsentPolicy v4();

}  // namespace ConsentPolicyFixtures
