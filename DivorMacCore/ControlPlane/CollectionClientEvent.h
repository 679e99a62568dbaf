#pragma once
// One client event: a claimed collection that ended on this machine without an
// upload (postponed, cancelled, or failed with a cause and, for a failed
// recording, its capture metrics). An event is valid from birth: the
// constructor, the factories and the decoder all run the same checks.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "DivorMacCore/Protocol/CollectionFailureGuidance.h"
#include "DivorMacCore/Protocol/CollectionFailureReason.h"

enum class CollectionClientEventOutcome { postponed, cancelled, failed };

enum class CollectionClientEventReason {
    conditionsUnavailable,
    userCancelled,
    systemBusy,
    cameraInterrupted,
    videoNotSaved,
    dataIncomplete,
    targetDisplayUnstable,
    unknown,
};

std::string_view rawValue(CollectionClientEventOutcome outcome);
std::string_view rawValue(CollectionClientEventReason reason);
std::optional<CollectionClientEventOutcome> collectionClientEventOutcomeFromRawValue(std::string_view text);
std::optional<CollectionClientEventReason> collectionClientEventReasonFromRawValue(std::string_view text);
// The event reason with the failure reason's raw value.
CollectionClientEventReason collectionClientEventReason(CollectionFailureReason failureReason);

struct CollectionClientEventError : std::runtime_error {
    enum class Kind { invalid, unreadable };
    CollectionClientEventError(Kind kind, std::string message);

    Kind kind;
    std::string message;
};

struct CollectionClientEvent {
    static constexpr std::string_view currentSchemaVersion = "collection-client-event-1";

    // Throws CollectionClientEventError::invalid when any rule is broken.
    CollectionClientEvent(std::string eventID, std::string collectionID, CollectionClientEventOutcome outcome,
                          CollectionClientEventReason reason, std::optional<CollectionClientEventMetrics> metrics);

    // "evt_" and the UUID's 32 hex digits in lower case, without hyphens.
    static std::string makeEventID(std::string_view uuid);

    static CollectionClientEvent conditionsUnavailable(const std::string& collectionID);
    static CollectionClientEvent userCancelled(const std::string& collectionID);
    // Outcome "failed" with the report's reason and metrics and a fresh id.
    static CollectionClientEvent failed(const std::string& collectionID, const ClientFailureReport& report);

    nlohmann::json toJSON() const;
    // Checks the schema and every rule; a missing or mistyped key throws the
    // decoder's own error (WireDecodingError).
    static CollectionClientEvent fromJSON(const nlohmann::json& json);

    std::string schemaVersion;
    std::string eventID;
    std::string collectionID;
    CollectionClientEventOutcome outcome;
    CollectionClientEventReason reason;
    std::optional<CollectionClientEventMetrics> metrics;

    bool operator==(const CollectionClientEvent&) const = default;

private:
    CollectionClientEvent(std::string schemaVersion, std::string eventID, std::string collectionID,
                          CollectionClientEventOutcome outcome, CollectionClientEventReason reason,
                          std::optional<CollectionClientEventMetrics> metrics);
};
