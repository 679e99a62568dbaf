#pragma once
// The onboarding and upload options that the command line and the bundle
// configuration fill, and that the collection and upload services read.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "DivorMacCore/ControlPlane/UploadCancellationToken.h"

struct OnboardingOptions {
    // The control-plane address as given; it has passed the command line's
    // checks when it came from there.
    std::optional<std::string> controlPlane;
    std::optional<std::string> email;
    // Absent: the uploads use their own default part size.
    std::optional<std::int64_t> partSizeBytes;
    std::optional<std::string> retentionOptionID;
    bool acceptConsentNonInteractively = false;
    std::optional<std::int64_t> failAfterParts;
    bool resumeOnly = false;
    // Never set by the command line. Copies share the token, so cancelling it
    // stops the uploads of every copy that holds it.
    std::shared_ptr<UploadCancellationToken> cancellation;
};
