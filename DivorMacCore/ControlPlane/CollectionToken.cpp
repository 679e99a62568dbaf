/*
 * Converts a collection token to compact JSON text and back. `encoded` and `decode` handle the
 * text, and the JSON pair beneath them handles the fields, so a field added to one direction must
 * be added to the other.
 */
#include "DivorMacCore/ControlPlane/CollectionToken.h"

#include <nlohmann/json.hpp>

#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/WireJSON.h"

// An absent optional leaves its key out, which `fromJSON` reads back as absent.
nlohmann::json CollectionToken::toJSON() const {
    nlohmann::json json{{"token", token}, {"collection_id", collectionID}, {"masked_label", maskedLabel}};
    if (expiresAt) json["expires_at"] = *expiresAt;
    if (existingConsent) json["existing_consent"] = existingConsent->toJSON();
    if (task) json["task"] = task->toJSON();
    return json;
}

CollectionToken CollectionToken::fromJSON(const nlohmann::json& json) {
    WireJSON::object(json, "collection token");
    // The braces fill members in declaration order, so this list must follow the header. They are
    // evaluated left to right, so the first bad key is the one reported.
    CollectionToken result{WireJSON::requiredString(json, "token"),
                           WireJSON::requiredString(json, "collection_id"),
                           WireJSON::requiredString(json, "masked_label"),
                           WireJSON::optionalString(json, "expires_at"),
                           std::nullopt,
                           std::nullopt};
    // Errors from the nested decoders pass through unchanged.
    if (const auto* consent = WireJSON::member(json, "existing_consent")) {
        result.existingConsent = ConsentReference::fromJSON(*consent);
    }
    if (const auto* task = WireJSON::member(json, "task")) result.task = SessionTaskSnapshot::fromJSON(*task);
    return result;
}

std::string CollectionToken::encoded() const { return JSONText::compact(toJSON()); }

CollectionToken CollectionToken::decode(std::string_view bytes) {
    // The parser's own message quotes the bytes it stopped at, which may be
    // part of the token; say only that the bytes are not JSON.
    const auto json = JSONText::parse(bytes);
    if (!json) throw WireDecodingError("collection token is not a JSON document");
    return fromJSON(*json);
}

