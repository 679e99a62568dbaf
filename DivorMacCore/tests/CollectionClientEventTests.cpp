/*
 * Pins the rules a collection client event must meet and its JSON form. Events are built directly,
 * by factories that supply the id themselves, or from JSON, and the tests send bad values down
 * each of these routes to see them refused. A table of cases checks which rule is reported, mostly
 * by spoiling one value of a sound event. The remaining tests cover id formatting, the mapping
 * from failure reports, and how decoding errors differ from rule errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "DivorMacCore/ControlPlane/CollectionClientEvent.h"
#include "DivorMacCore/Foundation/WireJSON.h"

using nlohmann::json;

namespace {

// Four characters of prefix and 32 digits, 36 in all. The length cases below cut it to 35
// characters, leaving 31 digits, or append one for 33.
const std::string goodID = "evt_0123456789abcdef0123456789abcdef";

// Sets the abnormal interval fraction to exactly 1.0, the highest value allowed, so each accepted
// case that uses these metrics also tests that bound. Fields not set here keep their defaults.
CollectionClientEventMetrics soundMetrics() {
    CollectionClientEventMetrics metrics;
    metrics.actualFPS = 29.5;
    metrics.abnormalFrameIntervalFraction = 1.0;
    metrics.videoFrames = 90;
    metrics.labelRows = 90;
    metrics.plannedFrames = 90;
    return metrics;
}

// Changes a fresh set of sound metrics, so a case differs from an accepted one only in the field
// its lambda touches. The lambda must take its argument by reference, or the edit would be lost.
CollectionClientEventMetrics metricsWith(const std::function<void(CollectionClientEventMetrics&)>& change) {
    auto metrics = soundMetrics();
    change(metrics);
    return metrics;
}

// One row of constructor arguments with the expected verdict. refusal serves as both flag and
// text: null means the event must be accepted, anything else is the exact message.
struct RuleCase {
    const char* name;
    std::string eventID;
    std::string collectionID;
    CollectionClientEventOutcome outcome;
    CollectionClientEventReason reason;
    std::optional<CollectionClientEventMetrics> metrics;
    const char* refusal;  // nullptr: valid
};

void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

class EventRules : public testing::TestWithParam<RuleCase> {};

TEST_P(EventRules, TheFirstBrokenRuleNamesTheRefusal) {
    const auto& c = GetParam();
    try {
        const CollectionClientEvent event(c.eventID, c.collectionID, c.outcome, c.reason, c.metrics);
        // Reached only when construction succeeded, so a row that expected a refusal fails here.
        // The check at the top of the handler covers the opposite mistake.
        EXPECT_EQ(c.refusal, nullptr) << "accepted";
        EXPECT_EQ(event.schemaVersion, "collection-client-event-1");
    } catch (const CollectionClientEventError& error) {
        // This has to be an ASSERT: with a null refusal the lines below would build a string from
        // a null pointer.
        ASSERT_NE(c.refusal, nullptr) << error.what();
        EXPECT_EQ(error.kind, CollectionClientEventError::Kind::invalid);
        EXPECT_EQ(error.message, c.refusal);
        EXPECT_EQ(std::string(error.what()), std::string("invalid collection client event: ") + c.refusal);
    }
}

using Outcome = CollectionClientEventOutcome;
using Reason = CollectionClientEventReason;
// These texts are compared in full with the error's message, so rewording a rule in the library
// needs the same change here.
const char* const idRule = "event_id must be evt_ followed by 32 lowercase hex characters";
const char* const collectionRule = "collection_id is empty or contains a path separator";
const char* const metricsRule = "metrics must be finite, non-negative, and fractions must be at most one";

// Several rows sit right beside a limit: 31 and 33 digits are refused, a fraction of 1.0 passes
// and 1.001 does not. A collection of spaces and dots passes because the rule rejects only
// emptiness and separators. Negative zero passes since -0.0 is not less than 0. NaN needs its own
// rows because every ordering comparison with it is false, so testing for below zero or above one
// would let it through.
INSTANTIATE_TEST_SUITE_P(
    Validation, EventRules,
    testing::Values(
        RuleCase{"FailedUnknownWithoutMetrics", goodID, "col_1", Outcome::failed, Reason::unknown, std::nullopt, nullptr},
        RuleCase{"PostponedConditions", goodID, "col_1", Outcome::postponed, Reason::conditionsUnavailable,
                 std::nullopt, nullptr},
        RuleCase{"CollectionOfSpacesAndDots", goodID, " . ..", Outcome::cancelled, Reason::userCancelled,
                 std::nullopt, nullptr},
        RuleCase{"UpperCaseHex", "evt_0123456789ABCDEF0123456789abcdef", "c", Outcome::failed, Reason::unknown,
                 std::nullopt, idRule},
        RuleCase{"ThirtyOneDigits", goodID.substr(0, 35), "c", Outcome::failed, Reason::unknown, std::nullopt, idRule},
        RuleCase{"ThirtyThreeDigits", goodID + "0", "c", Outcome::failed, Reason::unknown, std::nullopt, idRule},
        RuleCase{"OtherPrefix", "evx_0123456789abcdef0123456789abcdef", "c", Outcome::failed, Reason::unknown,
                 std::nullopt, idRule},
        RuleCase{"EmptyCollection", goodID, "", Outcome::failed, Reason::unknown, std::nullopt, collectionRule},
        RuleCase{"SlashInCollection", goodID, "a/b", Outcome::failed, Reason::unknown, std::nullopt, collectionRule},
        RuleCase{"BackslashInCollection", goodID, "a\\b", Outcome::failed, Reason::unknown, std::nullopt,
                 collectionRule},
        RuleCase{"FailedUserCancelled", goodID, "c", Outcome::failed, Reason::userCancelled, std::nullopt,
                 "reason user_cancelled is not valid for outcome failed"},
        RuleCase{"PostponedUnknown", goodID, "c", Outcome::postponed, Reason::unknown, std::nullopt,
                 "reason unknown is not valid for outcome postponed"},
        RuleCase{"CancelledWithMetrics", goodID, "c", Outcome::cancelled, Reason::userCancelled, soundMetrics(),
                 "only failed events may include metrics"},
        RuleCase{"FractionOfOne", goodID, "c", Outcome::failed, Reason::systemBusy, soundMetrics(), nullptr},
        RuleCase{"NegativeZeroPasses", goodID, "c", Outcome::failed, Reason::systemBusy,
                 metricsWith([](auto& m) { m.actualFPS = -0.0; }), nullptr},
        RuleCase{"FractionAboveOne", goodID, "c", Outcome::failed, Reason::systemBusy,
                 metricsWith([](auto& m) { m.droppedFrameFraction = 1.001; }), metricsRule},
        RuleCase{"NaNFrameRate", goodID, "c", Outcome::failed, Reason::systemBusy,
                 metricsWith([](auto& m) { m.actualFPS = std::nan(""); }), metricsRule},
        RuleCase{"InfiniteLabelAge", goodID, "c", Outcome::failed, Reason::systemBusy,
                 metricsWith([](auto& m) { m.maximumLabelAgeMilliseconds = std::numeric_limits<double>::infinity(); }),
                 metricsRule},
        RuleCase{"NegativeFrameCount", goodID, "c", Outcome::failed, Reason::systemBusy,
                 metricsWith([](auto& m) { m.videoFrames = -1; }), metricsRule},
        RuleCase{"NaNFraction", goodID, "c", Outcome::failed, Reason::systemBusy,
                 metricsWith([](auto& m) { m.abnormalLabelAgeFraction = std::nan(""); }), metricsRule}),
    [](const testing::TestParamInfo<RuleCase>& param) { return std::string(param.param.name); });

TEST(CollectionClientEvent, EventIDIsTheUUIDsDigitsInLowerCase) {
    // The four hyphens are dropped and the letters lowered, which turns the 36 characters of a
    // UUID into the 32 digits the id rule demands.
    EXPECT_EQ(CollectionClientEvent::makeEventID("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
              "evt_e621e1f8c36c495a93fc0c247a3e6e5f");
    const auto first = CollectionClientEvent::userCancelled("col_1");
    const auto second = CollectionClientEvent::userCancelled("col_1");
    // Both events have the same collection and outcome, so the id cannot be derived from them.
    EXPECT_NE(first.eventID, second.eventID);
    EXPECT_EQ(first.reason, Reason::userCancelled);
    EXPECT_EQ(CollectionClientEvent::conditionsUnavailable("col_1").outcome, Outcome::postponed);
}

TEST(CollectionClientEvent, FailedCarriesTheReportsReasonAndMetrics) {
    // The report and the event use separate enums, so the mapping is spelled out pair by pair. A
    // new failure reason needs its own row here to be covered.
    const struct {
        CollectionFailureReason failure;
        Reason reason;
    } cases[] = {
        {CollectionFailureReason::systemBusy, Reason::systemBusy},
        {CollectionFailureReason::cameraInterrupted, Reason::cameraInterrupted},
        {CollectionFailureReason::videoNotSaved, Reason::videoNotSaved},
        {CollectionFailureReason::dataIncomplete, Reason::dataIncomplete},
        {CollectionFailureReason::targetDisplayUnstable, Reason::targetDisplayUnstable},
        {CollectionFailureReason::unknown, Reason::unknown},
    };
    for (const auto& c : cases) {
        const auto event = CollectionClientEvent::failed("col_1", ClientFailureReport(c.failure, soundMetrics()));
        EXPECT_EQ(event.reason, c.reason);
        EXPECT_EQ(event.outcome, Outcome::failed);
        EXPECT_EQ(event.metrics, soundMetrics());
    }
    // The factory must not bypass the rules: a separator in the collection and a count of -3 are
    // refused just as they are by the constructor.
    EXPECT_THROW(CollectionClientEvent::failed("a/b", ClientFailureReport(CollectionFailureReason::unknown, soundMetrics())),
                 CollectionClientEventError);
    EXPECT_THROW(CollectionClientEvent::failed(
                     "col_1", ClientFailureReport(CollectionFailureReason::unknown,
                                                  metricsWith([](auto& m) { m.labelRows = -3; }))),
                 CollectionClientEventError);
}

TEST(CollectionClientEvent, JSONRoundTripsAndDecodingChecksSchemaAndRules) {
    const CollectionClientEvent event(goodID, "col_1", Outcome::failed, Reason::dataIncomplete, soundMetrics());
    const json encoded = event.toJSON();
    EXPECT_EQ(CollectionClientEvent::fromJSON(encoded), event);
    const CollectionClientEvent bare(goodID, "col_1", Outcome::failed, Reason::unknown, std::nullopt);
    // The key must be absent altogether, as contains would also be true for a key holding null.
    EXPECT_FALSE(bare.toJSON().contains("metrics"));

    // Each variant from here on starts from a copy of the valid encoding and changes one entry, so
    // the error can only come from that entry.
    json otherSchema = encoded;
    otherSchema["schema_version"] = "collection-client-event-2";
    try {
        CollectionClientEvent::fromJSON(otherSchema);
        FAIL();
    } catch (const CollectionClientEventError& error) {
        EXPECT_EQ(error.message, "unsupported schema collection-client-event-2");
    }
    json badReason = encoded;
    // This is a known reason that does not fit the outcome failed, so decoding gets as far as the
    // rules and the rule error is thrown. The unknown outcome "exploded" below cannot be decoded
    // at all and gives a WireDecodingError.
    badReason["reason"] = "user_cancelled";
    EXPECT_THROW(CollectionClientEvent::fromJSON(badReason), CollectionClientEventError);
    json unknownOutcome = encoded;
    unknownOutcome["outcome"] = "exploded";
    EXPECT_THROW(CollectionClientEvent::fromJSON(unknownOutcome), WireDecodingError);
    json noEventID = encoded;
    noEventID.erase("event_id");
    EXPECT_THROW(CollectionClientEvent::fromJSON(noEventID), WireDecodingError);
    json incompleteMetrics = encoded;
    // Metrics may be left out as a whole, but once present they must have their video_frames
    // entry.
    incompleteMetrics["metrics"].erase("video_frames");
    EXPECT_THROW(CollectionClientEvent::fromJSON(incompleteMetrics), WireDecodingError);
}

}  // namespace
