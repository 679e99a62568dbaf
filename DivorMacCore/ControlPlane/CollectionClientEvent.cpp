/*
 * Builds client events and converts them to and from JSON. The public constructor, the factories
 * and the decoder all end in the private constructor, which stores the fields and then validates
 * them, so a broken rule throws before a caller gets an event. One table per enum supplies its
 * wire text in both directions. Decoding fails in two ways: WireDecodingError for JSON of the
 * wrong shape or with unknown names, and CollectionClientEventError for a wrong schema or a broken
 * rule.
 */
#include "DivorMacCore/ControlPlane/CollectionClientEvent.h"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "DivorMacCore/Foundation/SystemRandom.h"
#include "DivorMacCore/Foundation/URLReference.h"
#include "DivorMacCore/Foundation/WireJSON.h"

namespace {

// Read in both directions, so encoding and decoding can't disagree. A new enumerator needs a row
// here and a higher count; without a row it has no text and can't be decoded.
constexpr std::array<std::pair<CollectionClientEventOutcome, std::string_view>, 3> outcomeNames = {{
    {CollectionClientEventOutcome::postponed, "postponed"},
    {CollectionClientEventOutcome::cancelled, "cancelled"},
    {CollectionClientEventOutcome::failed, "failed"},
}};

// Changing the text of a failure reason also affects collectionClientEventReason, which finds its
// row by that text.
constexpr std::array<std::pair<CollectionClientEventReason, std::string_view>, 8> reasonNames = {{
    {CollectionClientEventReason::conditionsUnavailable, "conditions_unavailable"},
    {CollectionClientEventReason::userCancelled, "user_cancelled"},
    {CollectionClientEventReason::systemBusy, "system_busy"},
    {CollectionClientEventReason::cameraInterrupted, "camera_interrupted"},
    {CollectionClientEventReason::videoNotSaved, "video_not_saved"},
    {CollectionClientEventReason::dataIncomplete, "data_incomplete"},
    {CollectionClientEventReason::targetDisplayUnstable, "target_display_unstable"},
    {CollectionClientEventReason::unknown, "unknown"},
}};

CollectionClientEventError invalid(std::string message) {
    return CollectionClientEventError(CollectionClientEventError::Kind::invalid, std::move(message));
}

// Postponed and cancelled each accept a single reason. Failed accepts whatever is not one of those
// two, so a newly added reason is valid for failed events without a change here.
bool admits(CollectionClientEventOutcome outcome, CollectionClientEventReason reason) {
    switch (outcome) {
    case CollectionClientEventOutcome::postponed:
        return reason == CollectionClientEventReason::conditionsUnavailable;
    case CollectionClientEventOutcome::cancelled:
        return reason == CollectionClientEventReason::userCancelled;
    case CollectionClientEventOutcome::failed:
        return reason != CollectionClientEventReason::conditionsUnavailable &&
               reason != CollectionClientEventReason::userCancelled;
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return false;
}

// Each number is judged on its own. The three optional measurements pass when absent, while counts
// and fractions must be present.
bool metricsAreSound(const CollectionClientEventMetrics& m) {
    const auto measurement = [](const std::optional<double>& value) {
        // The isfinite test is needed for infinity, which would pass the comparison with zero; NaN
        // fails both.
        return !value || (std::isfinite(*value) && *value >= 0);
    };
    const auto fraction = [](double value) { return std::isfinite(value) && value >= 0 && value <= 1; };
    return measurement(m.actualFPS) && measurement(m.maximumFrameIntervalMilliseconds) &&
           measurement(m.maximumLabelAgeMilliseconds) && m.abnormalFrameIntervalCount >= 0 &&
           m.longestAbnormalFrameIntervalStreak >= 0 && m.abnormalLabelAgeCount >= 0 &&
           m.longestAbnormalLabelAgeStreak >= 0 && m.droppedFrameCount >= 0 && m.longestDroppedFrameStreak >= 0 &&
           m.videoFrames >= 0 && m.labelRows >= 0 && m.plannedFrames >= 0 &&
           fraction(m.abnormalFrameIntervalFraction) && fraction(m.abnormalLabelAgeFraction) &&
           fraction(m.droppedFrameFraction);
}

// Throws at the first broken rule, so the message names one problem even if there are several.
// Metrics are optional for a failed event, and their presence is checked before their values.
void validate(const std::string& eventID, const std::string& collectionID, CollectionClientEventOutcome outcome,
              CollectionClientEventReason reason, const std::optional<CollectionClientEventMetrics>& metrics) {
    // The 4 is the length of "evt_". The min keeps substr from throwing on a shorter id: "ev"
    // leaves no digits and is then refused by the prefix test. A valid id has 36 characters in
    // all.
    const std::string_view digits = std::string_view(eventID).substr(std::min<std::size_t>(4, eventID.size()));
    if (!eventID.starts_with("evt_") || digits.size() != 32 ||
        digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
        throw invalid("event_id must be evt_ followed by 32 lowercase hex characters");
    }
    if (collectionID.empty() || collectionID.find_first_of("/\\") != std::string::npos) {
        throw invalid("collection_id is empty or contains a path separator");
    }
    if (!admits(outcome, reason)) {
        throw invalid("reason " + std::string(rawValue(reason)) + " is not valid for outcome " +
                      std::string(rawValue(outcome)));
    }
    if (outcome != CollectionClientEventOutcome::failed && metrics) {
        throw invalid("only failed events may include metrics");
    }
    if (metrics && !metricsAreSound(*metrics)) {
        throw invalid("metrics must be finite, non-negative, and fractions must be at most one");
    }
}

}  // namespace

// Returns a view of a string literal, valid for the whole run, or an empty view for a value
// without a row.
std::string_view rawValue(CollectionClientEventOutcome outcome) {
    for (const auto& [value, name] : outcomeNames) {
        if (value == outcome) return name;
    }
    return {};
}

std::string_view rawValue(CollectionClientEventReason reason) {
    for (const auto& [value, name] : reasonNames) {
        if (value == reason) return name;
    }
    return {};
}

// The match is exact and case-sensitive: "failed" is found and "Failed" is not.
std::optional<CollectionClientEventOutcome> collectionClientEventOutcomeFromRawValue(std::string_view text) {
    for (const auto& [value, name] : outcomeNames) {
        if (name == text) return value;
    }
    return std::nullopt;
}

std::optional<CollectionClientEventReason> collectionClientEventReasonFromRawValue(std::string_view text) {
    for (const auto& [value, name] : reasonNames) {
        if (name == text) return value;
    }
    return std::nullopt;
}

// Maps by text and not by numeric value, so the two enums may list their reasons in different
// orders. The lookup result is dereferenced unchecked: a new failure reason must first get an
// event reason and a table row with the same text, or the behaviour is undefined.
CollectionClientEventReason collectionClientEventReason(CollectionFailureReason failureReason) {
    // Six of the event reasons carry the failure reasons' raw values.
    return *collectionClientEventReasonFromRawValue(rawValue(failureReason));
}

// what() carries the prefix for the kind, while `message` keeps the bare text. The base class is
// initialized first, so it reads messageValue before the last initializer moves from it.
CollectionClientEventError::CollectionClientEventError(Kind kindValue, std::string messageValue)
    : std::runtime_error((kindValue == Kind::invalid ? "invalid collection client event: "
                                                     : "could not read collection client event: ") +
                         messageValue),
      kind(kindValue),
      message(std::move(messageValue)) {}

CollectionClientEvent::CollectionClientEvent(std::string eventIDValue, std::string collectionIDValue,
                                             CollectionClientEventOutcome outcomeValue,
                                             CollectionClientEventReason reasonValue,
                                             std::optional<CollectionClientEventMetrics> metricsValue)
    : CollectionClientEvent(std::string(currentSchemaVersion), std::move(eventIDValue), std::move(collectionIDValue),
                            outcomeValue, reasonValue, std::move(metricsValue)) {}

// Stores the schema text as given, because validate doesn't look at it; the callers supply the
// current version or check it beforehand.
CollectionClientEvent::CollectionClientEvent(std::string schemaVersionValue, std::string eventIDValue,
                                             std::string collectionIDValue, CollectionClientEventOutcome outcomeValue,
                                             CollectionClientEventReason reasonValue,
                                             std::optional<CollectionClientEventMetrics> metricsValue)
    : schemaVersion(std::move(schemaVersionValue)),
      eventID(std::move(eventIDValue)),
      collectionID(std::move(collectionIDValue)),
      outcome(outcomeValue),
      reason(reasonValue),
      metrics(std::move(metricsValue)) {
    // Must read the members: the parameters of the same meaning have already been moved from.
    validate(eventID, collectionID, outcome, reason, metrics);
}

// Checks neither length nor digits; the constructor's validation does that when the id is used. A
// 36-character UUID loses 4 hyphens and gains the prefix, giving 36 characters again. Lower case
// matters because validation refuses A to F.
std::string CollectionClientEvent::makeEventID(std::string_view uuid) {
    std::string digits;
    for (const char c : uuid) {
        if (c != '-') digits.push_back(c);
    }
    return "evt_" + asciiLowercase(digits);
}

// Every call draws a new UUID, so two events for the same collection have different ids. Keep the
// event and reuse it where the id must stay the same.
CollectionClientEvent CollectionClientEvent::conditionsUnavailable(const std::string& collectionID) {
    return CollectionClientEvent(makeEventID(SystemRandom::uuidString()), collectionID,
                                 CollectionClientEventOutcome::postponed,
                                 CollectionClientEventReason::conditionsUnavailable, std::nullopt);
}

CollectionClientEvent CollectionClientEvent::userCancelled(const std::string& collectionID) {
    return CollectionClientEvent(makeEventID(SystemRandom::uuidString()), collectionID,
                                 CollectionClientEventOutcome::cancelled, CollectionClientEventReason::userCancelled,
                                 std::nullopt);
}

// Throws when the report's metrics are unsound, so a caller reporting one failure must be ready
// for another.
CollectionClientEvent CollectionClientEvent::failed(const std::string& collectionID, const ClientFailureReport& report) {
    return CollectionClientEvent(makeEventID(SystemRandom::uuidString()), collectionID,
                                 CollectionClientEventOutcome::failed, collectionClientEventReason(report.reason),
                                 report.metrics);
}

nlohmann::json CollectionClientEvent::toJSON() const {
    nlohmann::json value = {{"schema_version", schemaVersion},
                            {"event_id", eventID},
                            {"collection_id", collectionID},
                            {"outcome", rawValue(outcome)},
                            {"reason", rawValue(reason)}};
    // Absent metrics leave the key out instead of writing null.
    if (metrics) value["metrics"] = *metrics;
    return value;
}

// Reads the keys first, then the schema, then applies the event rules, so a document of another
// schema that also lacks a key is reported for the key.
CollectionClientEvent CollectionClientEvent::fromJSON(const nlohmann::json& value) {
    WireJSON::object(value, "client event");
    std::string schema = WireJSON::requiredString(value, "schema_version");
    std::string eventID = WireJSON::requiredString(value, "event_id");
    std::string collectionID = WireJSON::requiredString(value, "collection_id");
    const auto outcome = collectionClientEventOutcomeFromRawValue(WireJSON::requiredString(value, "outcome"));
    if (!outcome) throw WireDecodingError("\"outcome\" is not a known outcome");
    const auto reason = collectionClientEventReasonFromRawValue(WireJSON::requiredString(value, "reason"));
    if (!reason) throw WireDecodingError("\"reason\" is not a known reason");
    std::optional<CollectionClientEventMetrics> metrics;
    if (const auto* metricsJSON = WireJSON::member(value, "metrics")) {
        // Rewraps whatever the metrics conversion throws, so callers see one decoding error type
        // and the message names the key.
        try {
            metrics = metricsJSON->get<CollectionClientEventMetrics>();
        } catch (const std::exception& error) {
            throw WireDecodingError(std::string("\"metrics\": ") + error.what());
        }
    }
    // Has to come before construction, since the private constructor would accept any schema text.
    if (schema != currentSchemaVersion) throw invalid("unsupported schema " + schema);
    return CollectionClientEvent(std::move(schema), std::move(eventID), std::move(collectionID), *outcome, *reason,
                                 std::move(metrics));
}
