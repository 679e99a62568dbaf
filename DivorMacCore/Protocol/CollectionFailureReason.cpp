/*
 * Turns failure reasons into their raw texts and back, directly and through JSON. The switch in
 * rawValue is the one text table, and decoding searches allCollectionFailureReasons for the entry
 * whose text matches. A reason with a case but no array entry would therefore encode and then fail
 * to decode.
 */
#include "DivorMacCore/Protocol/CollectionFailureReason.h"

#include <nlohmann/json.hpp>
#include <string>

std::string_view rawValue(CollectionFailureReason reason) {
    switch (reason) {
    case CollectionFailureReason::systemBusy: return "system_busy";
    case CollectionFailureReason::cameraInterrupted: return "camera_interrupted";
    case CollectionFailureReason::videoNotSaved: return "video_not_saved";
    case CollectionFailureReason::dataIncomplete: return "data_incomplete";
    case CollectionFailureReason::targetDisplayUnstable: return "target_display_unstable";
    case CollectionFailureReason::unknown: return "unknown";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "unknown";
}

std::optional<CollectionFailureReason> collectionFailureReasonFromRawValue(std::string_view text) {
    for (const CollectionFailureReason reason : allCollectionFailureReasons) {
        if (rawValue(reason) == text) return reason;
    }
    return std::nullopt;
}

void to_json(nlohmann::json& json, CollectionFailureReason reason) { json = std::string(rawValue(reason)); }

// A JSON value that is not a string throws in get. The reason is assigned last, so it keeps its
// old value on either exception.
void from_json(const nlohmann::json& json, CollectionFailureReason& reason) {
    const std::string text = json.get<std::string>();
    const auto decoded = collectionFailureReasonFromRawValue(text);
    if (!decoded) throw nlohmann::json::out_of_range::create(403, "unknown collection failure reason " + text, &json);
    reason = *decoded;
}
