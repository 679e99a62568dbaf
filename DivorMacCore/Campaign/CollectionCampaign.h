#pragma once
// The participant's campaign on this machine: who they are, the consent they
// gave, which collections were captured here and which the server completed,
// the last plan seed, the frozen task and its card completions. A plain value;
// whoever holds a copy changes it alone. It holds personal data (e-mail, legal
// name, signature): none of it belongs in a log line or an error text.
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DivorMacCore/Campaign/CardCompletion.h"
#include "DivorMacCore/ControlPlane/ConsentDecision.h"
#include "DivorMacCore/ControlPlane/ConsentPolicy.h"
#include "DivorMacCore/Protocol/SessionCard.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"

namespace date {
class time_zone;
}

struct CollectionCampaign {
    using Date = CardCompletion::Date;

    // A campaign without task cards aims at this many sessions and counts no
    // further.
    static constexpr int requiredSessionCount = 20;

    // Normalises: the e-mail trimmed and lower-cased, the acknowledgements
    // sorted, the signer name trimmed, empty and repeated captured ids dropped
    // (first kept), repeated completed ids dropped and the rest sorted.
    CollectionCampaign(std::string email, std::string maskedLabel, std::string gazeProfileID,
                       std::string policyVersion, std::string policyHash, std::string retentionOptionID,
                       std::vector<std::string> acknowledgementIDs, std::string signerName,
                       std::string signaturePNGBase64, std::vector<std::string> capturedCollectionIDs = {},
                       std::vector<std::string> completedCollectionIDs = {},
                       std::optional<std::uint64_t> lastSeed = std::nullopt,
                       std::optional<SessionTaskSnapshot> task = std::nullopt,
                       std::vector<CardCompletion> cardCompletions = {}, bool legacyBatchRepairApplied = false,
                       std::vector<CardCompletion> archivedCardCompletions = {});

    // The form every kept address takes: trimmed, then lower-cased by
    // Unicode's default mapping whatever the process locale.
    static std::string normalisedEmail(std::string_view email);

    std::string email;
    std::string maskedLabel;
    std::string gazeProfileID;
    std::string policyVersion;
    std::string policyHash;
    std::string retentionOptionID;
    std::vector<std::string> acknowledgementIDs;
    std::string signerName;
    std::string signaturePNGBase64;
    std::vector<std::string> capturedCollectionIDs;   // order of first recording
    std::vector<std::string> completedCollectionIDs;  // ascending
    std::optional<std::uint64_t> lastSeed;
    std::optional<SessionTaskSnapshot> task;
    std::vector<CardCompletion> cardCompletions;  // ascending by end

    // Changed only by construction, decoding, adoption, the legacy repair and
    // keepArchived.
    const std::vector<CardCompletion>& archivedCardCompletions() const { return archivedCardCompletions_; }
    bool legacyBatchRepairApplied() const { return legacyBatchRepairApplied_; }

    // Counting.
    std::optional<TaskPlan> plan() const;
    int targetSessionCount() const;
    int completedCardCount() const;
    bool isPlanComplete() const;
    int completedCount() const;
    int localCollectionCount() const;
    int pendingUploadCount() const;
    int localRemainingCount() const;
    int remainingCount() const;
    bool canCollectAnotherSession() const;
    bool isComplete() const;

    // Recording. Identifiers are used exactly as given.
    void recordCaptured(const std::string& collectionID);
    void mergeCaptured(const std::vector<std::string>& collectionIDs);
    void recordCompleted(const std::string& collectionID);
    void mergeCompleted(const std::vector<std::string>& collectionIDs);
    // Replaces the completion of the same collection; a collection that a
    // later attempt superseded is never brought back.
    void recordCardCompletion(const CardCompletion& completion);
    // Another writer's archive of this participant's record: each completion
    // of a collection not archived here yet is archived here too, and leaves
    // the current completions. The number archived.
    int keepArchived(const std::vector<CardCompletion>& archived);

    // Planning. `calendar` defaults to the user's current zone.
    std::optional<SessionCard> nextCard(Date now, const date::time_zone* calendar = nullptr) const;
    // Never 0 and never the previous seed; kept as `lastSeed`.
    std::uint64_t nextSeed(const std::function<std::uint64_t()>& random);

    // Task adoption: a new assignment must keep the stored task's frozen
    // identity; with an authorized collection it must also be a newer or the
    // same attempt of its card, and older attempts' completions are archived.
    // A refusal leaves the record unchanged.
    bool canAdopt(const SessionTaskSnapshot& task) const;
    bool adopt(const SessionTaskSnapshot& task, const std::optional<std::string>& authorizedCollectionID);
    // Once in a record's life: moves a stored task back to an earlier legacy
    // stage of the same participant, dropping the current completions.
    bool migrateLegacyAutoAdvance(const SessionTaskSnapshot& task);

    // Consent: the stored consent as a decision while it still fits `policy`.
    std::optional<ConsentDecision> reusableDecision(const ConsentPolicy& policy) const;
    void updateConsent(const ConsentPolicy& policy, const ConsentDecision& decision);

    // Keys are the field names; completion dates are seconds since
    // 2001-01-01T00:00:00Z. Decoding normalises as construction does but keeps
    // the signer name untrimmed, and throws std::runtime_error (a
    // WireDecodingError or a SessionTaskSnapshotDecodingError) naming only the
    // key at fault, never a value.
    nlohmann::json toJSON() const;
    static CollectionCampaign fromJSON(const nlohmann::json& value);

    bool operator==(const CollectionCampaign&) const = default;

private:
    bool legacyBatchRepairApplied_;
    std::vector<CardCompletion> archivedCardCompletions_;
};
