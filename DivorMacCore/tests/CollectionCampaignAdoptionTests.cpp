/*
 * Checks how a CollectionCampaign record takes on a new task, repairs its stage and reuses a
 * stored consent. Adoption goes through canAdopt, which compares the task's identity, and adopt,
 * which also looks at attempts and session identifiers and archives completions that a new attempt
 * replaces. Tests of a refusal copy the record first and compare it whole afterwards, so a refusal
 * that changes a compared field is caught. The consent tests store a decision with updateConsent
 * and ask reusableDecision whether it still answers the policy on offer.
 */
#include <gtest/gtest.h>

#include "DivorMacCore/Campaign/CollectionCampaign.h"
#include "DivorMacCore/tests/CampaignFixtures.h"

namespace {

using namespace CampaignFixtures;

// Reduces completions to their identifiers in stored order, so the comparisons below check both
// membership and order.
std::vector<std::string> completionIDs(const std::vector<CardCompletion>& completions) {
    std::vector<std::string> result;
    for (const auto& completion : completions) result.push_back(completion.collectionID);
    return result;
}

// A record without a task has no identity to compare with, so what counts is whether anything was
// captured. An archived completion, the last constructor argument, does not block; one captured
// identifier does, even when the same identifier is given to adopt.
TEST(CollectionCampaignAdoption, CanAdoptWithoutTaskOnlyWhenNothingWasRecorded) {
    auto archivedOnly = CollectionCampaign("p@x", "m", "g", "v", "h", "r", {}, "", "", {}, {}, std::nullopt,
                                           std::nullopt, {}, false, {completion("S1", "old", 1, day(9))});
    EXPECT_TRUE(archivedOnly.canAdopt(task("S1", 1)));

    auto captured = campaign();
    captured.recordCaptured("c1");
    const auto before = captured;
    EXPECT_FALSE(captured.canAdopt(task("S1", 1)));
    EXPECT_FALSE(captured.adopt(task("S1", 1), std::nullopt));
    EXPECT_FALSE(captured.adopt(task("S1", 1), std::string("c1")));
    EXPECT_EQ(captured, before);
}

// The card and attempt may change freely here; batch, participant, label, rotation slot, campaign,
// plan and the order of the cards may not. canAdopt does not weigh the attempt number, which is
// left to adopt.
TEST(CollectionCampaignAdoption, StoredTaskMustKeepItsFrozenIdentity) {
    const auto record = campaign(task("S1", 1));
    struct Case {
        const char* name;
        SessionTaskSnapshot given;
        bool expected;
    };
    auto reordered = task("S1", 1);
    // The same cards remain and only two places are exchanged, so a comparison that ignored order
    // would miss it.
    std::swap(reordered.cards[1], reordered.cards[2]);
    auto otherParticipant = task("S1", 1);
    otherParticipant.participantNo = 8;
    auto otherLabel = task("S1", 1);
    otherLabel.participantLabel = "P008";
    auto otherSlot = task("S1", 1);
    otherSlot.rotationSlot = 8;
    auto otherCampaign = task("S1", 1);
    otherCampaign.campaign = "formal-v5";
    auto otherPlan = task("S1", 1);
    otherPlan.planVersion = "stage0-v1";
    for (const Case& c : std::vector<Case>{{"other card and attempt", task("S6", 4), true},
                                           {"cards in another order", reordered, false},
                                           {"other batch", task("S1", 1, "阶段2"), false},
                                           {"other participant", otherParticipant, false},
                                           {"other label", otherLabel, false},
                                           {"other rotation slot", otherSlot, false},
                                           {"other campaign", otherCampaign, false},
                                           {"other plan", otherPlan, false}}) {
        EXPECT_EQ(record.canAdopt(c.given), c.expected) << c.name;
    }
}

// Attempt 0 and the code S9 are both refused when an identifier comes with them. Without one they
// pass, but the identity check still applies, as does the refusal for a record with captures and
// no task.
TEST(CollectionCampaignAdoption, WithoutIdentifierTheTaskIsReplacedUnchecked) {
    auto record = campaign(task("S1", 1));
    auto unknownCode = task("S1", 0);
    unknownCode.sessionCode = "S9";
    ASSERT_TRUE(record.adopt(unknownCode, std::nullopt));
    EXPECT_EQ(record.task, unknownCode);
}

TEST(CollectionCampaignAdoption, RefusalsLeaveTheRecordAsItWas) {
    // The record is at attempt 2 of S3, which session c7 already holds. The cases below vary the
    // attempt and the identifier around that pair.
    const auto base = campaign(task("S3", 2), {completion("S1", "c1", 1, day(8)), completion("S3", "c7", 2, day(9))});
    auto taskWithoutCard = task("S3", 3);
    taskWithoutCard.sessionCode = "S9";
    struct Case {
        const char* name;
        SessionTaskSnapshot given;
        std::string collectionID;
    };
    for (const Case& c : std::vector<Case>{
             {"empty identifier", task("S3", 3), ""},
             {"attempt 0", task("S3", 0), "c9"},
             {"code outside the plan", taskWithoutCard, "c9"},
             {"older attempt than the stored task", task("S3", 1), "c9"},
             {"another session holds the attempt", task("S3", 2), "c9"},
             {"same session under another attempt", task("S3", 3), "c7"},
         }) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that a wrongly accepted one cannot affect the next.
        auto record = base;
        EXPECT_FALSE(record.adopt(c.given, c.collectionID));
        EXPECT_EQ(record, base);
    }
}

// Moving S3 from attempt 1 to 2 sends its completion c5 to the archive, while c1 stays because it
// belongs to another card. The later steps run on the same record, so their order matters.
TEST(CollectionCampaignAdoption, NewAttemptArchivesTheOldOneOnce) {
    auto record = campaign(task("S3", 1), {completion("S1", "c1", 1, day(8)), completion("S3", "c5", 1, day(9))});
    ASSERT_TRUE(record.adopt(task("S3", 2), std::string("c9")));
    EXPECT_EQ(completionIDs(record.archivedCardCompletions()), (std::vector<std::string>{"c5"}));
    EXPECT_EQ(completionIDs(record.cardCompletions), (std::vector<std::string>{"c1"}));
    EXPECT_EQ(record.task, task("S3", 2));

    const auto afterFirst = record;
    ASSERT_TRUE(record.adopt(task("S3", 2), std::string("c9")));
    EXPECT_EQ(record, afterFirst) << "the same assignment again changes nothing";

    // Going back is refused even for the session that once held attempt 1.
    EXPECT_FALSE(record.adopt(task("S3", 1), std::string("c5")));
    EXPECT_EQ(record, afterFirst);

    // An archived session cannot be authorized again, not even for a newer attempt.
    EXPECT_FALSE(record.adopt(task("S3", 3), std::string("c5")));
    EXPECT_EQ(record, afterFirst);
}

// The stored task is at attempt 1, so attempt 2 would look new by that alone. The archive already
// holds attempt 2 of S3, so it is refused and 3 is the first that can be used.
TEST(CollectionCampaignAdoption, ArchivedAttemptOfTheCardCannotComeBack) {
    auto record = CollectionCampaign("p@x", "m", "g", "v", "h", "r", {}, "", "", {}, {}, std::nullopt, task("S3", 1),
                                     {}, false, {completion("S3", "c2", 2, day(9))});
    EXPECT_FALSE(record.adopt(task("S3", 2), std::string("c9")));
    EXPECT_TRUE(record.adopt(task("S3", 3), std::string("c9")));
}

// Session c7 may return to the attempt it holds, where another session asking for attempt 2 is
// refused. adopt returns true here although nothing changes, so its result does not tell whether
// the record was modified.
TEST(CollectionCampaignAdoption, ResumingTheSameSessionArchivesNothing) {
    auto record = campaign(task("S3", 2), {completion("S3", "c7", 2, day(9))});
    const auto before = record;
    ASSERT_TRUE(record.adopt(task("S3", 2), std::string("c7")));
    EXPECT_EQ(record, before);
}

// t1 and t2 share an end on day 9 and a0, archived earlier, ended on day 10. Both S3 completions
// must be sorted in before a0 and not appended after it, with t1 still ahead of t2. c1 ends last
// but is a completion of S1, so it stays active.
TEST(CollectionCampaignAdoption, ArchiveStaysInEndOrderAndKeepsTies) {
    const auto archivedAt = completion("S1", "a0", 1, day(10));
    auto record = CollectionCampaign(
        "p@x", "m", "g", "v", "h", "r", {}, "", "", {}, {}, std::nullopt, task("S3", 1),
        {completion("S3", "t1", 1, day(9)), completion("S3", "t2", 2, day(9)), completion("S1", "c1", 1, day(12))},
        false, {archivedAt});
    ASSERT_TRUE(record.adopt(task("S3", 3), std::string("c9")));
    EXPECT_EQ(completionIDs(record.archivedCardCompletions()), (std::vector<std::string>{"t1", "t2", "a0"}));
    EXPECT_EQ(completionIDs(record.cardCompletions), (std::vector<std::string>{"c1"}));
}

// Adoption refuses another batch, so this is a separate way to change the stage. It replaces the
// task and clears the active card completions, but keeps the completed identifiers and the last
// seed, so the history of finished collections survives.
TEST(CollectionCampaignLegacyRepair, MovesBackToAnEarlierStageOnce) {
    auto record = campaign(task("S3", 1, "阶段2"), {completion("S1", "c1", 1, day(9))});
    record.mergeCompleted({"c1"});
    record.lastSeed = 11;
    auto differentPlan = task("S1", 1, "阶段1");
    ASSERT_TRUE(record.migrateLegacyAutoAdvance(differentPlan));
    EXPECT_EQ(record.task, differentPlan);
    EXPECT_TRUE(record.cardCompletions.empty());
    EXPECT_TRUE(record.legacyBatchRepairApplied());
    EXPECT_EQ(record.completedCollectionIDs, (std::vector<std::string>{"c1"}));
    EXPECT_EQ(record.lastSeed, 11u);
    const auto repaired = record;
    // Stage 0 is earlier than the current stage 1 and would qualify, but the flag set by the first
    // repair rules out a second one.
    EXPECT_FALSE(record.migrateLegacyAutoAdvance(task("S1", 1, "阶段0")));
    EXPECT_EQ(record, repaired);
}

// The stage must be strictly lower than the stored one, so equal and higher stages fail, as does a
// batch name that is no stage.
TEST(CollectionCampaignLegacyRepair, RefusesAnythingButAnEarlierStageOfTheSameParticipant) {
    auto otherParticipant = task("S1", 1, "阶段1");
    // Number and label change together, so the task is consistent in itself and differs as another
    // participant's would.
    otherParticipant.participantNo = 17;
    otherParticipant.participantLabel = "P017";
    struct Case {
        const char* name;
        std::optional<SessionTaskSnapshot> stored;
        SessionTaskSnapshot given;
    };
    for (const Case& c : std::vector<Case>{{"no stored task", std::nullopt, task("S1", 1, "阶段1")},
                                           {"same stage", task("S1", 1, "阶段2"), task("S1", 1, "阶段2")},
                                           {"later stage", task("S1", 1, "阶段2"), task("S1", 1, "阶段3")},
                                           {"not a stage", task("S1", 1, "阶段2"), task("S1", 1, "正式")},
                                           {"other participant", task("S1", 1, "阶段2"), otherParticipant}}) {
        SCOPED_TRACE(c.name);
        auto record = campaign(c.stored);
        const auto before = record;
        EXPECT_FALSE(record.migrateLegacyAutoAdvance(c.given));
        EXPECT_EQ(record, before);
    }
}

// Builds a small policy with two retention options and the given acknowledgements. The hash is
// left to ConsentPolicy, and two policies built from the same arguments must get the same one for
// the reuse checks below to hold.
ConsentPolicy policy(std::vector<std::string> acknowledgements,
                     std::optional<ConsentPolicy::SignatureRequirement> signature = std::nullopt) {
    ConsentPolicy::Body body;
    body.version = "v2";
    body.retentionDefaultID = "keep_1y";
    body.retentionOptions = {{"keep_1y", "One year", "d", "t"}, {"keep_3y", "Three years", "d", "t"}};
    for (const auto& id : acknowledgements) body.requiredAcknowledgements.push_back({id, "text " + id});
    body.signature = std::move(signature);
    return ConsentPolicy(body);
}

// Stores one fixed decision whatever the policy asks: retention keep_1y, acknowledgements b and a,
// a padded name and no signature. The policy passed in therefore decides whether that decision
// fits.
CollectionCampaign consentedTo(const ConsentPolicy& accepted) {
    auto record = campaign();
    record.updateConsent(accepted, ConsentDecision(true, "keep_1y", {"b", "a"}, "  王小明 ", ""));
    return record;
}

TEST(CollectionCampaignConsent, UpdateStoresThePolicyAndTheDecision) {
    const auto accepted = policy({"a", "b"});
    auto record = campaign();
    // updateConsent records and does not judge: the false first argument does not keep the other
    // fields from being stored. The acknowledgements go in as b, a and are read back as a, b.
    record.updateConsent(accepted, ConsentDecision(false, "keep_3y", {"b", "a"}, "x", "sig"));
    EXPECT_EQ(record.policyVersion, "v2");
    EXPECT_EQ(record.policyHash, accepted.hash);
    EXPECT_EQ(record.retentionOptionID, "keep_3y");
    EXPECT_EQ(record.acknowledgementIDs, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(record.signaturePNGBase64, "sig");
    auto spaced = campaign();
    ConsentDecision decision(true, "keep_1y", {}, "", "");
    // Set after construction, so the name goes past anything the constructor does to it and shows
    // that updateConsent does not trim.
    decision.signerName = "  Anna  ";
    spaced.updateConsent(accepted, decision);
    EXPECT_EQ(spaced.signerName, "  Anna  ") << "stored as given";
}

// Stored and offered policy are the same in several refused cases, so version and hash agree and
// the refusal must come from the content. Acknowledgements have to match as a whole: stored a and
// b fail against a policy with a, b and c, and against one with a alone, while their order makes
// no difference.
TEST(CollectionCampaignConsent, StoredConsentIsReusedOnlyWhileItFits) {
    const auto accepted = policy({"a", "b"});
    auto withdrawn = accepted.body;
    // Removes keep_1y, the option the stored decision chose; keep_3y is still offered.
    withdrawn.retentionOptions.erase(withdrawn.retentionOptions.begin());
    auto newerBody = accepted.body;
    newerBody.version = "v3";
    // The same body under another hash, so only the hash can cause the refusal.
    const ConsentPolicy restated(std::string(64, '0'), accepted.body);
    const ConsentPolicy::SignatureRequirement drawn{true, false, false, "s"};
    struct Case {
        const char* name;
        ConsentPolicy consentedPolicy;  // the one the stored consent answered
        ConsentPolicy offered;
        bool reusable;
    };
    for (const Case& c : std::vector<Case>{
             {"same policy", accepted, accepted, true},
             {"acknowledgements in another order", policy({"b", "a"}), policy({"b", "a"}), true},
             {"one more acknowledgement", policy({"a", "b", "c"}), policy({"a", "b", "c"}), false},
             {"one acknowledgement fewer", policy({"a"}), policy({"a"}), false},
             {"retention option withdrawn", ConsentPolicy(withdrawn), ConsentPolicy(withdrawn), false},
             {"other version", accepted, ConsentPolicy(newerBody), false},
             {"other hash", accepted, restated, false},
             {"gate refuses the stored signature", policy({"a", "b"}, drawn), policy({"a", "b"}, drawn), false},
         }) {
        SCOPED_TRACE(c.name);
        const auto decision = consentedTo(c.consentedPolicy).reusableDecision(c.offered);
        // Has to stop the test on a mismatch, because the optional is dereferenced below.
        ASSERT_EQ(decision.has_value(), c.reusable);
        if (c.reusable) {
            // The reused decision comes back with the name trimmed and the acknowledgements equal
            // to a, b, although it was given padded and as b, a.
            EXPECT_EQ(*decision, ConsentDecision(true, "keep_1y", {"a", "b"}, "王小明", ""));
        }
    }
}

}  // namespace
