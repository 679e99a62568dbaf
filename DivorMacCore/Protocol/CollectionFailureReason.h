#pragma once
// Why a recording failed, in the closed vocabulary that the participant
// interface explains and the control plane receives. Stored and sent as its
// raw text only.
#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

enum class CollectionFailureReason {
    systemBusy,
    cameraInterrupted,
    videoNotSaved,
    dataIncomplete,
    targetDisplayUnstable,
    unknown,
};

inline constexpr std::array<CollectionFailureReason, 6> allCollectionFailureReasons = {
    CollectionFailureReason::systemBusy,        CollectionFailureReason::cameraInterrupted,
    CollectionFailureReason::videoNotSaved,     CollectionFailureReason::dataIncomplete,
    CollectionFailureReason::targetDisplayUnstable, CollectionFailureReason::unknown,
};

std::string_view rawValue(CollectionFailureReason reason);

// Exact, case-sensitive match; absent for any other text.
std::optional<CollectionFailureReason> collectionFailureReasonFromRawValue(std::string_view text);

// JSON is the raw text; decoding any other value throws nlohmann::json::type_error
// or out_of_range.
void to_json(nlohmann::json& json, CollectionFailureReason reason);
void from_json(const nlohmann::json& json, CollectionFailureReason& reason);
