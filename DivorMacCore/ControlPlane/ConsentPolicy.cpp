/*
 * Converts a consent policy between C++ values and wire JSON, and derives its digest from that
 * same JSON form. Decoding goes from fromJSON through bodyFromJSON to the small readers for nested
 * records; encoding goes from toJSON to bodyJSON. The digest path is bodyJSON, canonicalData,
 * hashOf, so a change to a key, or to when one is left out, alters the wire form and the digest
 * together. The stated hash and the computed one are kept apart, and comparing them is left to the
 * caller.
 */
#include "DivorMacCore/ControlPlane/ConsentPolicy.h"

#include <nlohmann/json.hpp>

#include "DivorMacCore/Foundation/FileDigest.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/WireJSON.h"

using nlohmann::json;

namespace {

json retentionOptionJSON(const ConsentPolicy::RetentionOption& option) {
    return json{{"id", option.id}, {"title", option.title}, {"detail", option.detail}, {"tradeoff", option.tradeoff}};
}

// The braces fill the struct by position, in the order its fields are declared. All four are
// strings, so a swapped pair would compile and put the texts in the wrong fields.
ConsentPolicy::RetentionOption retentionOptionFromJSON(const json& value) {
    WireJSON::object(value, "retention option");
    return {WireJSON::requiredString(value, "id"), WireJSON::requiredString(value, "title"),
            WireJSON::requiredString(value, "detail"), WireJSON::requiredString(value, "tradeoff")};
}

ConsentPolicy::Acknowledgement acknowledgementFromJSON(const json& value) {
    WireJSON::object(value, "acknowledgement");
    return {WireJSON::requiredString(value, "id"), WireJSON::requiredString(value, "text")};
}

// Three bools in a row are filled by position too; their order here must stay that of
// SignatureRequirement.
ConsentPolicy::SignatureRequirement signatureFromJSON(const json& value) {
    WireJSON::object(value, "signature");
    return {WireJSON::requiredBool(value, "required"), WireJSON::requiredBool(value, "legal_name_required"),
            WireJSON::requiredBool(value, "drawn_signature_required"), WireJSON::requiredString(value, "statement")};
}

}  // namespace

ConsentPolicy::ConsentPolicy(std::string hashValue, Body bodyValue)
    : hash(std::move(hashValue)), body(std::move(bodyValue)) {}

// hash is declared before body, so it is initialized first, while bodyValue is still whole. With
// the two fields declared the other way round, the digest would be taken from a moved-from body.
ConsentPolicy::ConsentPolicy(Body bodyValue) : hash(hashOf(bodyValue)), body(std::move(bodyValue)) {}

json ConsentPolicy::bodyJSON(const Body& body) {
    // Starting from an explicit array makes an empty list encode as [] and not as null, which
    // would give other bytes and another digest. List order is kept, so the same options in
    // another order hash differently.
    json options = json::array();
    for (const auto& option : body.retentionOptions) options.push_back(retentionOptionJSON(option));
    json acknowledgements = json::array();
    for (const auto& point : body.requiredAcknowledgements) {
        acknowledgements.push_back(json{{"id", point.id}, {"text", point.text}});
    }
    json value = {
        {"version", body.version},
        {"purpose", body.purpose},
        {"uploaded_artifacts", body.uploadedArtifacts},
        {"retention_default_id", body.retentionDefaultID},
        {"retention_options", std::move(options)},
        {"deletion_description", body.deletionDescription},
        {"shared_model_notice", body.sharedModelNotice},
        {"required_acknowledgements", std::move(acknowledgements)},
    };
    // An absent optional adds no key, while a present but empty text is written as "". The two
    // therefore have different digests.
    if (body.collectingParty) value["collecting_party"] = *body.collectingParty;
    if (body.dataLocation) value["data_location"] = *body.dataLocation;
    if (body.licenseGrant) value["license_grant"] = *body.licenseGrant;
    if (body.compensation) value["compensation"] = *body.compensation;
    if (body.signature) {
        value["signature"] = json{{"required", body.signature->required},
                                  {"legal_name_required", body.signature->legalNameRequired},
                                  {"drawn_signature_required", body.signature->drawnSignatureRequired},
                                  {"statement", body.signature->statement}};
    }
    return value;
}

// Only the members named here survive decoding. A new body member has to be added both here and in
// bodyJSON; otherwise it is dropped on reading and computedHash no longer covers it.
ConsentPolicy::Body ConsentPolicy::bodyFromJSON(const json& value) {
    WireJSON::object(value, "policy body");
    Body body;
    body.version = WireJSON::requiredString(value, "version");
    body.purpose = WireJSON::requiredString(value, "purpose");
    body.uploadedArtifacts = WireJSON::requiredStrings(value, "uploaded_artifacts");
    body.retentionDefaultID = WireJSON::requiredString(value, "retention_default_id");
    body.retentionOptions = WireJSON::requiredArray<RetentionOption>(value, "retention_options", retentionOptionFromJSON);
    body.deletionDescription = WireJSON::requiredString(value, "deletion_description");
    body.sharedModelNotice = WireJSON::requiredString(value, "shared_model_notice");
    body.requiredAcknowledgements =
        WireJSON::requiredArray<Acknowledgement>(value, "required_acknowledgements", acknowledgementFromJSON);
    body.collectingParty = WireJSON::optionalString(value, "collecting_party");
    body.dataLocation = WireJSON::optionalString(value, "data_location");
    body.licenseGrant = WireJSON::optionalString(value, "license_grant");
    body.compensation = WireJSON::optionalString(value, "compensation");
    if (const auto* signature = WireJSON::member(value, "signature")) body.signature = signatureFromJSON(*signature);
    return body;
}

std::string ConsentPolicy::canonicalData(const Body& body) { return JSONText::compact(bodyJSON(body)); }

std::string ConsentPolicy::hashOf(const Body& body) { return FileDigest::sha256Hex(canonicalData(body)); }

std::string ConsentPolicy::computedHash() const { return hashOf(body); }

// `required` alone asks for both the name and the drawing. With required false and
// legalNameRequired true, this returns true and requiresDrawnSignature follows its own flag. A
// policy without a signature block needs neither.
bool ConsentPolicy::requiresSignerName() const {
    return body.signature && (body.signature->required || body.signature->legalNameRequired);
}

bool ConsentPolicy::requiresDrawnSignature() const {
    return body.signature && (body.signature->required || body.signature->drawnSignatureRequired);
}

// Returns a copy, so the result stays valid after the policy is gone; an id that matches no option
// gives nullopt.
std::optional<ConsentPolicy::RetentionOption> ConsentPolicy::retentionOption(std::string_view id) const {
    for (const auto& option : body.retentionOptions) {
        if (option.id == id) return option;
    }
    return std::nullopt;
}

// Writes the stated hash, not a fresh one, so a mismatch with the body survives a round trip.
json ConsentPolicy::toJSON() const { return json{{"hash", hash}, {"body", bodyJSON(body)}}; }

ConsentPolicy ConsentPolicy::fromJSON(const json& value) {
    WireJSON::object(value, "policy");
    // The two-argument constructor matters here: the one-argument form would replace the issuer's
    // hash with our own, and computedHash could then never disagree with it.
    return ConsentPolicy(WireJSON::requiredString(value, "hash"), bodyFromJSON(WireJSON::requiredMember(value, "body")));
}
