#pragma once
// The task the control plane assigns to a participant at onboarding, frozen
// for one session. Decoding holds it to the campaign's task contract, so a
// snapshot that exists is always one the campaign can run.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DivorMacCore/Protocol/SessionCard.h"

struct SessionTaskSnapshotDecodingError : std::runtime_error {
    enum class Kind { keyNotFound, typeMismatch, dataCorrupted };

    SessionTaskSnapshotDecodingError(Kind kind, std::string key, const std::string& description);

    Kind kind;
    std::string key;  // the key the failure is attached to
};

struct SessionTaskSnapshot {
    std::int64_t participantNo = 0;
    std::string participantLabel;
    std::string batch;
    std::string planVersion;
    std::vector<std::string> cards;
    std::string sessionCode;
    std::int64_t attempt = 0;
    std::int64_t rotationSlot = 0;
    std::string campaign;

    static const std::string campaignID;
    // Card codes of every plan version there is.
    static const std::map<std::string, std::vector<std::string>>& planCards();

    static inline const std::string contractViolation = "task snapshot violates the formal-v4 contract";

    // Reads the nine keys and checks the contract; a missing key or wrong
    // type fails at once, any broken rule fails with `contractViolation`.
    static SessionTaskSnapshot fromJSON(const nlohmann::json& object);
    nlohmann::json toJSON() const;

    // Never throws: anything that is not a contract-abiding task object,
    // and any object that carries "purpose", gives none.
    static std::optional<SessionTaskSnapshot> decodeFromJSONObject(const nlohmann::json& value);
    // Rebuilds the snapshot from the "task" object of a session's
    // configuration, deriving the label and card list it does not carry.
    static std::optional<SessionTaskSnapshot> decodeFromSessionRecordJSONObject(const nlohmann::json& value);

    std::optional<SessionCode> code() const;
    std::vector<SessionCode> cardCodes() const;
    TaskPlan plan() const;
    std::optional<SessionCard> card() const;
    std::optional<int> stageOrdinal() const;
    // "stage0" ... "stage3": the stage folder of a legacy object prefix.
    std::optional<std::string> stageDirectory() const;

    // Same participant and same frozen plan; session and attempt may differ.
    bool agreesWithFrozenIdentity(const SessionTaskSnapshot& other) const;
    // Same participant in the same campaign; the plan may differ.
    bool agreesWithParticipantIdentity(const SessionTaskSnapshot& other) const;

    bool operator==(const SessionTaskSnapshot&) const = default;
};
