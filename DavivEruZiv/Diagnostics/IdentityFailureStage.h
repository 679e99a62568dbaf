#pragma once
// Where a participant-side failure happened, as the failure page's
// diagnostic line and the diagnostics name it.
#include <array>
#include <optional>
#include <string_view>

enum class IdentityFailureStage { identity, session, consent, persistence };

inline constexpr std::array<IdentityFailureStage, 4> allIdentityFailureStages = {
    IdentityFailureStage::identity, IdentityFailureStage::session, IdentityFailureStage::consent,
    IdentityFailureStage::persistence};

// "identity", "session", "consent", "persistence".
std::string_view rawValue(IdentityFailureStage stage);

// Exact, case-sensitive match; absent for any other text.
std::optional<IdentityFailureStage> identityFailureStageFromRawValue(std::string_view text);
