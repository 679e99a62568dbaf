/*
 * Checks the campaign record as a plain value, without a store: how its fields are normalised, how
 * it turns into JSON and back, and how recording changes its lists. Further tests cover the counts
 * worked out from those lists and the choice of the next seed and card. A record reaches its state
 * by three routes, namely the constructor, fromJSON and the recording methods, and the tests
 * compare their results because the counts depend on lists without duplicates. Most expectations
 * are whole lists or whole records, so order matters as much as content.
 */
#include "DivorMacCore/Campaign/CollectionCampaign.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/tests/CampaignFixtures.h"

namespace {

using namespace CampaignFixtures;
using json = nlohmann::json;

// The smallest record that decodes. The broken cases copy it and damage one thing, so a failure
// points at that one key.
const json requiredOnly = {{"email", "p7@example.org"},  {"maskedLabel", "p7***"}, {"gazeProfileID", "gp_7"},
                           {"policyVersion", "v2"},      {"policyHash", "h"},      {"retentionOptionID", "keep_1y"},
                           {"acknowledgementIDs", json::array()}};

// The untidy e-mail is the same for every record made here, so two of them compare equal exactly
// when their identifier lists normalise alike.
CollectionCampaign withIDs(std::vector<std::string> captured, std::vector<std::string> completed) {
    return CollectionCampaign(" P7@Example.org ", "m", "g", "v", "h", "r", {}, "", "", std::move(captured),
                              std::move(completed));
}

TEST(CollectionCampaignNormalisation, ConstructionAndDecodingAgree) {
    // The three lists follow different rules. Acknowledgements {b, a, b} are sorted and keep the
    // repeat: a, b, b. Captured identifiers lose blanks and repeats but keep first-seen order: b,
    // a. Completed ones are sorted without repeats, and the empty one stays in front. Lower-casing
    // the e-mail also covers letters outside ASCII.
    const CollectionCampaign made(" \tÄnna.Lee@Example.ORG\n", "m", "g", "v", "h", "r", {"b", "a", "b"},
                                  "  Anna Lee  ", "", {"b", "", "a", "b"}, {"b", "a", "b", ""});
    EXPECT_EQ(made.email, "änna.lee@example.org");
    EXPECT_EQ(made.acknowledgementIDs, (std::vector<std::string>{"a", "b", "b"}));
    EXPECT_EQ(made.signerName, "Anna Lee");
    EXPECT_EQ(made.capturedCollectionIDs, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(made.completedCollectionIDs, (std::vector<std::string>{"", "a", "b"}));

    // Starts from a complete object and puts the untidy values back, so the decoder must normalise
    // them itself and cannot rely on the writer having done so.
    json stored = made.toJSON();
    stored["email"] = " \tÄnna.Lee@Example.ORG\n";
    stored["signerName"] = "  Anna Lee  ";
    stored["acknowledgementIDs"] = {"b", "a", "b"};
    stored["capturedCollectionIDs"] = {"b", "", "a", "b"};
    stored["completedCollectionIDs"] = {"b", "a", "b", ""};
    const CollectionCampaign decoded = CollectionCampaign::fromJSON(stored);
    EXPECT_EQ(decoded.email, made.email);
    EXPECT_EQ(decoded.signerName, "  Anna Lee  ") << "a stored name is kept as signed";
    EXPECT_EQ(decoded.acknowledgementIDs, made.acknowledgementIDs);
    EXPECT_EQ(decoded.capturedCollectionIDs, made.capturedCollectionIDs);
    EXPECT_EQ(decoded.completedCollectionIDs, made.completedCollectionIDs);
}

TEST(CollectionCampaignNormalisation, CanonicallyEquivalentIdentifiersAreOne) {
    const std::string composedE = "caf\u00e9";
    const std::string decomposedE = "cafe\u0301";
    // The same word with its accent as one code point and as a letter plus a combining mark. The
    // two count as one identifier, and the spelling met first is kept, so the captured list holds
    // the decomposed form and the completed list the composed one.
    const auto record = withIDs({decomposedE, composedE, "b"}, {composedE, decomposedE});
    EXPECT_EQ(record.capturedCollectionIDs, (std::vector<std::string>{decomposedE, "b"}));
    EXPECT_EQ(record.completedCollectionIDs, (std::vector<std::string>{composedE}));
    // Bytes that are not UTF-8 are not all one identifier.
    EXPECT_EQ(withIDs({"\xff", "\xfe", "\xff"}, {}).capturedCollectionIDs, (std::vector<std::string>{"\xff", "\xfe"}));
}

TEST(CollectionCampaignJSON, SevenRequiredKeysAreEnough) {
    const auto record = CollectionCampaign::fromJSON(requiredOnly);
    EXPECT_EQ(record, CollectionCampaign("p7@example.org", "p7***", "gp_7", "v2", "h", "keep_1y", {}, "", ""));
    const json written = record.toJSON();
    for (const char* key : {"email", "maskedLabel", "gazeProfileID", "policyVersion", "policyHash",
                            "retentionOptionID", "acknowledgementIDs", "signerName", "signaturePNGBase64",
                            "capturedCollectionIDs", "completedCollectionIDs", "cardCompletions",
                            "archivedCardCompletions", "legacyBatchRepairApplied"}) {
        EXPECT_TRUE(written.contains(key)) << key;
    }
    // Absent optional values are left out of the object and not written as null.
    EXPECT_FALSE(written.contains("lastSeed"));
    EXPECT_FALSE(written.contains("task"));
}

TEST(CollectionCampaignJSON, BrokenRecordsDoNotDecode) {
    struct Case {
        std::string name;
        json object;
    };
    std::vector<Case> cases;
    // Two cases for each of the seven required keys, one with the key missing and one with it
    // null. With the five built below, that makes 19 records.
    for (const auto& [key, value] : requiredOnly.items()) {
        json missing = requiredOnly;
        missing.erase(key);
        cases.push_back({"without " + key, missing});
        json null = requiredOnly;
        null[key] = nullptr;
        cases.push_back({key + " null", null});
    }
    json wrongType = requiredOnly;
    wrongType["legacyBatchRepairApplied"] = "yes";
    cases.push_back({"flag as text", wrongType});
    json negativeSeed = requiredOnly;
    // The seed is unsigned, so an unchecked conversion would turn -1 into 18446744073709551615 and
    // accept it.
    negativeSeed["lastSeed"] = -1;
    cases.push_back({"negative seed", negativeSeed});
    json brokenCompletion = requiredOnly;
    json noActual = completion("S1", "c1", 1, day(10)).toJSON();
    noActual.erase("actual");
    brokenCompletion["cardCompletions"] = json::array({noActual});
    cases.push_back({"completion without actual", brokenCompletion});
    json brokenTask = requiredOnly;
    json task7 = task("S1", 1).toJSON();
    // The rest of the object comes from a valid task, so the changed slot alone must cause the
    // refusal.
    task7["rotation_slot"] = 3;
    brokenTask["task"] = task7;
    cases.push_back({"task breaking the contract", brokenTask});
    cases.push_back({"not an object", json::array()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The JSON library's own exceptions derive from std::exception and not from
        // std::runtime_error, so one that escaped the decoder unconverted would fail here.
        EXPECT_THROW(CollectionCampaign::fromJSON(c.object), std::runtime_error);
    }
}

TEST(CollectionCampaignJSON, FullRecordRoundTripsThroughItsText) {
    CollectionCampaign record = campaign(task("S3", 2), {completion("S1", "c1", 1, day(9, 30)),
                                                         completion("S3", "c5", 2, day(11))});
    record.lastSeed = 18'446'744'073'709'551'615u;
    record.signaturePNGBase64 = "iVBORw0KGgo=";
    record.mergeCompleted({"c1"});
    // The task is replaced before writing, so the text has to carry what adopting changes as well.
    // ASSERT stops the test if the task is turned down, as the round trip would then cover less.
    ASSERT_TRUE(record.adopt(task("S3", 3), std::string("c9")));
    const auto text = JSONText::compact(record.toJSON());
    EXPECT_EQ(CollectionCampaign::fromJSON(*JSONText::parse(text)), record);
    // Null counts as absent.
    json object = record.toJSON();
    object["lastSeed"] = nullptr;
    object["task"] = nullptr;
    const auto decoded = CollectionCampaign::fromJSON(object);
    EXPECT_EQ(decoded.lastSeed, std::nullopt);
    EXPECT_EQ(decoded.task, std::nullopt);
}

TEST(CardCompletionJSON, EveryKeyIsRequiredAndDatesAreReferenceSeconds) {
    const auto original = completion("S2", "c2", 3, day(10) + std::chrono::microseconds{250});
    const json object = original.toJSON();
    // 794'138'400 seconds are 9'191 whole days and 36'000 seconds, or ten hours, and the 250
    // microseconds add .00025. Near this size neighbouring doubles lie about 0.12 microseconds
    // apart, so a whole microsecond survives the conversion.
    EXPECT_DOUBLE_EQ(object["endedAt"].get<double>(), 794'138'400.00025);
    EXPECT_EQ(CardCompletion::fromJSON(*JSONText::parse(JSONText::compact(object))), original);
    for (const auto& [key, value] : object.items()) {
        SCOPED_TRACE(key);
        json missing = object;
        missing.erase(key);
        EXPECT_THROW(CardCompletion::fromJSON(missing), std::runtime_error);
        json wrong = object;
        // An array is the wrong type for every key of a completion, so one value serves the whole
        // loop.
        wrong[key] = json::array();
        EXPECT_THROW(CardCompletion::fromJSON(wrong), std::runtime_error);
    }
}

TEST(CollectionCampaignRecording, CompletedIdentifiers) {
    auto record = withIDs({}, {"c1"});
    // An empty identifier is ignored when recorded, although the constructor keeps one in the
    // completed list.
    record.recordCompleted("");
    EXPECT_EQ(record, withIDs({}, {"c1"}));
    record.recordCompleted("c1");
    EXPECT_EQ(record.capturedCollectionIDs, (std::vector<std::string>{"c1"}));
    EXPECT_EQ(record.completedCollectionIDs, (std::vector<std::string>{"c1"}));
    // Completing an identifier also captures it. Completed stays sorted, giving c0, c1, c3, while
    // captured appends in order of arrival: c3 and c0 go behind c1, and the second c3 adds
    // nothing.
    record.mergeCompleted({"c3", "c0", "c3"});
    EXPECT_EQ(record.completedCollectionIDs, (std::vector<std::string>{"c0", "c1", "c3"}));
    EXPECT_EQ(record.capturedCollectionIDs, (std::vector<std::string>{"c1", "c3", "c0"}));
    record.mergeCaptured({"", " c1", "c1"});
    EXPECT_EQ(record.capturedCollectionIDs, (std::vector<std::string>{"c1", "c3", "c0", " c1"}))
        << "identifiers are not trimmed";
}

TEST(CollectionCampaignRecording, CardCompletionReplacesItsCollectionAndKeepsEndOrder) {
    auto record = campaign(task("S3", 2), {completion("S1", "c1", 1, day(9)), completion("S3", "c3", 1, day(12))});
    // c1 is already there with an end at day(9), so this replaces that entry. The list is ordered
    // by end time, which moves c1 from first place to behind c3, whose end is day(12).
    record.recordCardCompletion(completion("S1", "c1", 1, day(13)));
    ASSERT_EQ(record.cardCompletions.size(), 2u);
    EXPECT_EQ(record.cardCompletions[0].collectionID, "c3");
    EXPECT_EQ(record.cardCompletions[1].endedAt, day(13));
    // Recording a card completion also captures its identifier. c3 was handed over at construction
    // and is not captured by that.
    EXPECT_EQ(record.capturedCollectionIDs, (std::vector<std::string>{"c1"}));
    // A new entry stays after an older one with the same end.
    record.recordCardCompletion(completion("S5", "c5", 1, day(12)));
    EXPECT_EQ(record.cardCompletions[0].collectionID, "c3");
    EXPECT_EQ(record.cardCompletions[1].collectionID, "c5");
}

TEST(CollectionCampaignRecording, ArchivedCollectionIsNeverBroughtBack) {
    auto record = campaign(task("S3", 1), {completion("S3", "c3", 1, day(9))});
    ASSERT_TRUE(record.adopt(task("S3", 2), std::string("c9")));
    const auto before = record;
    // c3 was archived when the next task was adopted. Even with a later end time it must change
    // nothing, which the comparison with the full copy proves.
    record.recordCardCompletion(completion("S3", "c3", 1, day(14)));
    EXPECT_EQ(record, before);
}

TEST(CollectionCampaignCounting, TaskCountsLatestCompletionPerCard) {
    auto record = campaign(task("S2", 1), {completion("S1", "c1", 1, day(9)), completion("S2", "c2", 1, day(10)),
                                           completion("X9", "cx", 1, day(11))});
    record.mergeCompleted({"c1", "cx"});
    struct Count {
        const char* name;
        int value;
        int expected;
    };
    // X9 is not a card of the plan, so cx counts nowhere, even though it is listed as completed.
    // That leaves S1 and S2: two cards collected out of 8, one completed through c1 and one
    // pending through c2. Remaining is 8 - 1 = 7 and local remaining 8 - 2 = 6.
    for (const Count& c : std::vector<Count>{{"target", record.targetSessionCount(), 8},
                                             {"completed cards", record.completedCardCount(), 2},
                                             {"local", record.localCollectionCount(), 2},
                                             {"completed", record.completedCount(), 1},
                                             {"pending", record.pendingUploadCount(), 1},
                                             {"remaining", record.remainingCount(), 7},
                                             {"local remaining", record.localRemainingCount(), 6}}) {
        EXPECT_EQ(c.value, c.expected) << c.name;
    }
    EXPECT_TRUE(record.canCollectAnotherSession());
    EXPECT_FALSE(record.isComplete());
    EXPECT_FALSE(record.isPlanComplete());
    // A newer attempt of S1 that the server has not completed: the older
    // completed one no longer counts.
    record.recordCardCompletion(completion("S1", "c1b", 2, day(12)));
    EXPECT_EQ(record.completedCount(), 0);
    EXPECT_EQ(record.completedCardCount(), 2);
}

TEST(CollectionCampaignCounting, WithoutTaskCountsAreCappedAtTwenty) {
    const auto ids = [](int count, const char* prefix) {
        std::vector<std::string> list;
        for (int index = 0; index < count; ++index) list.push_back(prefix + std::to_string(index));
        return list;
    };
    // 25 identifiers are counted as 20, so remaining is 0 and not -5. The record is complete by
    // its count, yet its plan is not, because the plan looks at card completions and there are
    // none.
    const auto many = withIDs({}, ids(25, "c"));
    EXPECT_EQ(many.targetSessionCount(), 20);
    EXPECT_EQ(many.completedCount(), 20);
    EXPECT_EQ(many.localCollectionCount(), 20);
    EXPECT_EQ(many.remainingCount(), 0);
    EXPECT_TRUE(many.isComplete());
    EXPECT_FALSE(many.canCollectAnotherSession());
    EXPECT_EQ(many.completedCardCount(), 0);
    EXPECT_FALSE(many.isPlanComplete());

    // Ten captured, c0 to c9, and nine others completed, d0 to d8, make 19. Completing c0 does not
    // add to that, but leaves c1 to c9 as the nine pending.
    auto nineteen = withIDs(ids(10, "c"), ids(9, "d"));
    nineteen.mergeCompleted({"c0"});  // already counted as captured
    EXPECT_EQ(nineteen.localCollectionCount(), 19);
    EXPECT_EQ(nineteen.pendingUploadCount(), 9);
    EXPECT_EQ(nineteen.localRemainingCount(), 1);
    EXPECT_TRUE(nineteen.canCollectAnotherSession());
    // The twentieth local collection ends collecting, while just ten are completed, so the record
    // is not complete yet.
    nineteen.recordCaptured("e");
    EXPECT_FALSE(nineteen.canCollectAnotherSession());
    EXPECT_FALSE(nineteen.isComplete());
}

TEST(CollectionCampaignPlanning, NextSeedSkipsZeroAndTheLastSeed) {
    auto record = campaign();
    record.lastSeed = 5;
    std::vector<std::uint64_t> draws{0, 5, 0, 7, 9};
    std::size_t drawn = 0;
    // Draws again until the value is neither 0 nor the last seed: 0, 5 and 0 are passed over and 7
    // is taken after four draws, with 9 left undrawn. The chosen seed becomes lastSeed, so it
    // cannot come up twice in a row.
    EXPECT_EQ(record.nextSeed([&] { return draws[drawn++]; }), 7u);
    EXPECT_EQ(record.lastSeed, 7u);
    EXPECT_EQ(drawn, 4u);
}

TEST(CollectionCampaignPlanning, NextCardFollowsTheSchedule) {
    // locate_zone returns a pointer into the library's own time zone database, so the reference
    // stays valid for the test.
    const auto& shanghai = *date::locate_zone("Asia/Shanghai");
    // Without a task there is no card to offer, whatever the time.
    EXPECT_EQ(campaign().nextCard(day(10), &shanghai), std::nullopt);
    const auto fresh = campaign(task("S1", 1));
    EXPECT_EQ(fresh.nextCard(day(10), &shanghai)->code, SessionCode::s1);
    const auto afterS1 = campaign(task("S3", 1), {completion("S1", "c1", 1, day(2))});
    // S1 ended at day(2). At day(2, 19) no card is due yet and at day(2, 20) S3 is, so the wait
    // includes 19 and ends exactly at 20.
    EXPECT_EQ(afterS1.nextCard(day(2, 19), &shanghai), std::nullopt);
    EXPECT_EQ(afterS1.nextCard(day(2, 20), &shanghai)->code, SessionCode::s3) << "formal order: S1, S3, ...";
}

}  // namespace
