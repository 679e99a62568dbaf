/*
 * Turns JSON task objects into SessionTaskSnapshot values and back, and answers questions about
 * the plan a snapshot names. Decoding runs through fromJSON, which reads each key with a typed
 * reader and then puts the finished snapshot through satisfiesContract. The two decodeFrom
 * functions sit on top of it and turn its exceptions into an empty result; the session-record one
 * first rebuilds a complete task object and hands that on. The plan table, the batch list and the
 * label and slot helpers serve both the building and the checking, so a change to one of them
 * moves both together.
 */
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "DivorMacCore/Foundation/JSONText.h"

namespace {

using json = nlohmann::json;
using Kind = SessionTaskSnapshotDecodingError::Kind;

// The order carries meaning: stageOrdinal returns a batch's position in this list, and
// stageDirectory builds the folder name from it. Inserting or reordering entries would rename the
// folders of existing batches.
const std::vector<std::string>& stageBatches() {
    static const std::vector<std::string> batches{"阶段0", "阶段1", "阶段2", "阶段3"};
    return batches;
}

// Pads to at least three digits and never cuts: 7 gives "P007", 1234 gives "P1234". The contract
// compares labels with this exact text, so a label written "P7" is refused.
std::string participantLabelFor(std::int64_t participantNo) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "P%03lld", static_cast<long long>(participantNo));
    return buffer;
}

std::int64_t computedRotationSlot(std::int64_t participantNo) {
    return RotationTable::slot(participantNo);
}

// An integral JSON number that fits in 64 bits; integral doubles count too,
// since writers differ in how they spell whole numbers.
std::optional<std::int64_t> exactInteger(const json& value) {
    // The library reports unsigned values as integers too, so they are excluded here and get their
    // own range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // An unsigned value above the signed maximum would turn negative in the cast, so it counts
        // as no integer.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The bounds lie just inside the signed 64-bit range, about 9.223e18, because casting a
        // double outside that range is undefined. 3.0 gives 3; 3.5 gives none.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) {
            return static_cast<std::int64_t>(d);
        }
    }
    return std::nullopt;
}

// Any JSON number's integer value, the fraction cut off.
std::optional<std::int64_t> truncatedInteger(const json& value) {
    // Whole numbers follow the same range rule as exactInteger; the two readers differ on
    // fractions, where 2.9 gives 2 here and none there.
    if (value.is_number_integer() || value.is_number_unsigned()) {
        return exactInteger(value);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) {
            return static_cast<std::int64_t>(std::trunc(d));
        }
    }
    return std::nullopt;
}

// Returns a reference into the object, so the object must outlive its use. A key that is present
// with a null value is found here and fails later as a type mismatch.
const json& member(const json& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        throw SessionTaskSnapshotDecodingError(Kind::keyNotFound, key,
                                               "no value associated with key \"" + key + "\"");
    }
    return *found;
}

[[noreturn]] void typeMismatch(const std::string& key, const char* expected) {
    throw SessionTaskSnapshotDecodingError(Kind::typeMismatch, key,
                                           std::string("expected ") + expected + " for key \"" + key + "\"");
}

std::int64_t integerMember(const json& object, const std::string& key) {
    const auto value = exactInteger(member(object, key));
    if (!value) {
        typeMismatch(key, "an integer");
    }
    return *value;
}

std::string stringMember(const json& object, const std::string& key) {
    const json& value = member(object, key);
    if (!value.is_string()) {
        typeMismatch(key, "a string");
    }
    return value.get<std::string>();
}

// One element that is not a string fails the whole array, and the error names the array's key, not
// the position. An empty array passes here and is left to the contract check.
std::vector<std::string> stringArrayMember(const json& object, const std::string& key) {
    const json& value = member(object, key);
    if (!value.is_array()) {
        typeMismatch(key, "an array of strings");
    }
    std::vector<std::string> result;
    for (const json& element : value) {
        if (!element.is_string()) {
            typeMismatch(key, "an array of strings");
        }
        result.push_back(element.get<std::string>());
    }
    return result;
}

// Checks run from cheap ranges to derived values, and the first broken rule ends the search
// without telling which one it was. The participant number is known to be at least 1 before its
// label and slot are computed for comparison.
bool satisfiesContract(const SessionTaskSnapshot& s) {
    const auto& plans = SessionTaskSnapshot::planCards();
    const auto& batches = stageBatches();
    if (s.participantNo < 1) return false;
    if (s.attempt < 1) return false;
    if (s.participantLabel != participantLabelFor(s.participantNo)) return false;
    if (std::find(batches.begin(), batches.end(), s.batch) == batches.end()) return false;
    if (s.campaign != SessionTaskSnapshot::campaignID) return false;
    const auto plan = plans.find(s.planVersion);
    // The card list must equal the plan's list in content and order: S1, S7, S5 is refused under
    // stage0-v1.
    if (plan == plans.end() || plan->second != s.cards) return false;
    // The cards already equal the plan's own list at this point, so this can fail only if a list
    // in planCards repeats a code.
    if (std::set<std::string>(s.cards.begin(), s.cards.end()).size() != s.cards.size()) return false;
    if (std::find(s.cards.begin(), s.cards.end(), s.sessionCode) == s.cards.end()) return false;
    if (!sessionCodeFromRawValue(s.sessionCode)) return false;
    if (s.rotationSlot != computedRotationSlot(s.participantNo)) return false;
    // Batch and plan are tied both ways: 阶段0 needs stage0-v1, and the later batches must not use
    // it. 阶段1 with stage0-v1 compares false with true and is refused.
    if ((s.batch == "阶段0") != (s.planVersion == "stage0-v1")) return false;
    return true;
}

}  // namespace

SessionTaskSnapshotDecodingError::SessionTaskSnapshotDecodingError(Kind kind_, std::string key_,
                                                                   const std::string& description)
    : std::runtime_error(description), kind(kind_), key(std::move(key_)) {}

const std::string SessionTaskSnapshot::campaignID = "formal-v4-2026-08";

// Adding a plan here is enough for the decoders to know its version, but the batch rule in
// satisfiesContract still treats every plan other than stage0-v1 as one for the later batches.
const std::map<std::string, std::vector<std::string>>& SessionTaskSnapshot::planCards() {
    static const std::map<std::string, std::vector<std::string>> plans{
        {"stage0-v1", {"S1", "S5", "S7"}},
        {"formal-v1", {"S1", "S3", "S5", "S6", "S2", "S4", "S7", "S8"}},
    };
    return plans;
}

// Keys are read in a fixed order, so an object with several faults reports the first one met.
// Contract failures come last and are attached to "plan_version" whichever rule was broken.
SessionTaskSnapshot SessionTaskSnapshot::fromJSON(const json& object) {
    if (!object.is_object()) {
        throw SessionTaskSnapshotDecodingError(Kind::typeMismatch, "", "expected a task object");
    }
    SessionTaskSnapshot s;
    s.participantNo = integerMember(object, "participant_no");
    s.participantLabel = stringMember(object, "participant_label");
    s.batch = stringMember(object, "batch");
    s.planVersion = stringMember(object, "plan_version");
    s.cards = stringArrayMember(object, "cards");
    s.sessionCode = stringMember(object, "session_code");
    s.attempt = integerMember(object, "attempt");
    const auto slot = object.find("rotation_slot");
    // The slot is the one key that may be absent or null; it is then derived from the participant
    // number, which must therefore be read first. A slot that is present is kept as sent and must
    // still match the derived one in the contract check.
    if (slot == object.end() || slot->is_null()) {
        s.rotationSlot = computedRotationSlot(s.participantNo);
    } else if (const auto value = exactInteger(*slot)) {
        s.rotationSlot = *value;
    } else {
        typeMismatch("rotation_slot", "an integer");
    }
    s.campaign = stringMember(object, "campaign");
    if (!satisfiesContract(s)) {
        throw SessionTaskSnapshotDecodingError(Kind::dataCorrupted, "plan_version", contractViolation);
    }
    return s;
}

// Writes the same nine keys that fromJSON requires, so the output of a valid snapshot decodes to
// an equal one.
json SessionTaskSnapshot::toJSON() const {
    json object = json::object();
    object["participant_no"] = participantNo;
    object["participant_label"] = participantLabel;
    object["batch"] = batch;
    object["plan_version"] = planVersion;
    object["cards"] = cards;
    object["session_code"] = sessionCode;
    object["attempt"] = attempt;
    object["rotation_slot"] = rotationSlot;
    object["campaign"] = campaign;
    return object;
}

std::optional<SessionTaskSnapshot> SessionTaskSnapshot::decodeFromJSONObject(const json& value) {
    if (!value.is_object() || value.contains("purpose")) {
        return std::nullopt;
    }
    try {
        // An object that cannot be written as JSON (a non-finite number
        // somewhere) is no task the server could have sent.
        (void)JSONText::compact(value);
        return fromJSON(value);
    } catch (const JSONEncodingError&) {
        return std::nullopt;
    } catch (const SessionTaskSnapshotDecodingError&) {
        return std::nullopt;
    }
}

std::optional<SessionTaskSnapshot> SessionTaskSnapshot::decodeFromSessionRecordJSONObject(const json& value) {
    // The "purpose" test has to look at the original value, because the object rebuilt below never
    // carries that key and the later check could not see it.
    if (!value.is_object() || value.contains("purpose")) {
        return std::nullopt;
    }
    const auto number = [&value](const char* key) -> std::optional<std::int64_t> {
        const auto found = value.find(key);
        return found == value.end() ? std::nullopt : truncatedInteger(*found);
    };
    const auto text = [&value](const char* key) -> std::optional<std::string> {
        const auto found = value.find(key);
        if (found == value.end() || !found->is_string()) {
            return std::nullopt;
        }
        return found->get<std::string>();
    };
    const auto participantNo = number("participant_no");
    // Runs after truncation, so 0.5 becomes 0 and is refused. The label and slot are derived from
    // this number further down.
    if (!participantNo || *participantNo <= 0) {
        return std::nullopt;
    }
    const auto batch = text("batch");
    const auto planVersion = text("plan_version");
    // The plan must be known before its cards are looked up below, since at() throws on a missing
    // key.
    if (!batch || !planVersion || !planCards().contains(*planVersion)) {
        return std::nullopt;
    }
    const auto sessionCode = text("session_code");
    const auto attempt = number("attempt");
    const auto campaign = text("campaign");
    if (!sessionCode || !attempt || !campaign) {
        return std::nullopt;
    }
    // A slot that is missing or not a usable number falls back to the derived one. A readable but
    // wrong slot is kept, and the contract check then refuses the record.
    const std::int64_t slot = number("rotation_slot").value_or(computedRotationSlot(*participantNo));
    json object = json::object();
    object["participant_no"] = *participantNo;
    object["participant_label"] = participantLabelFor(*participantNo);
    object["batch"] = *batch;
    object["plan_version"] = *planVersion;
    object["cards"] = planCards().at(*planVersion);
    object["session_code"] = *sessionCode;
    object["attempt"] = *attempt;
    object["rotation_slot"] = slot;
    object["campaign"] = *campaign;
    // The derived label and cards match the contract by construction; batch, session code,
    // attempt, campaign and slot get their real check in this call.
    return decodeFromJSONObject(object);
}

std::optional<SessionCode> SessionTaskSnapshot::code() const {
    return sessionCodeFromRawValue(sessionCode);
}

// Codes that sessionCodeFromRawValue does not know are skipped, so the result can be shorter than
// cards in a snapshot filled in by hand.
std::vector<SessionCode> SessionTaskSnapshot::cardCodes() const {
    std::vector<SessionCode> codes;
    for (const std::string& raw : cards) {
        if (const auto c = sessionCodeFromRawValue(raw)) {
            codes.push_back(*c);
        }
    }
    return codes;
}

TaskPlan SessionTaskSnapshot::plan() const {
    return TaskPlan::make(cardCodes(), planVersion, participantNo);
}

std::optional<SessionCard> SessionTaskSnapshot::card() const {
    const auto c = code();
    if (!c) {
        return std::nullopt;
    }
    return plan().card(*c);
}

// Zero-based position in the batch list: 阶段2 gives 2, and from that "stage2". An unknown batch,
// possible in a snapshot that was not decoded, gives none.
std::optional<int> SessionTaskSnapshot::stageOrdinal() const {
    const auto& batches = stageBatches();
    const auto found = std::find(batches.begin(), batches.end(), batch);
    if (found == batches.end()) {
        return std::nullopt;
    }
    return static_cast<int>(found - batches.begin());
}

std::optional<std::string> SessionTaskSnapshot::stageDirectory() const {
    const auto ordinal = stageOrdinal();
    if (!ordinal) {
        return std::nullopt;
    }
    return "stage" + std::to_string(*ordinal);
}

bool SessionTaskSnapshot::agreesWithFrozenIdentity(const SessionTaskSnapshot& other) const {
    return participantNo == other.participantNo && participantLabel == other.participantLabel &&
           batch == other.batch && planVersion == other.planVersion && cards == other.cards &&
           rotationSlot == other.rotationSlot && campaign == other.campaign;
}

bool SessionTaskSnapshot::agreesWithParticipantIdentity(const SessionTaskSnapshot& other) const {
    return participantNo == other.participantNo && participantLabel == other.participantLabel &&
           rotationSlot == other.rotationSlot && campaign == other.campaign;
}
