/*
 * Checks the campaigns that stand in for real ones in the workspace preview: scenario names
 * against their raw text, the campaign built for a scenario, its calendar days in a chosen zone,
 * and the consent it copies from a policy. Three tables of cases feed three parameterised suites,
 * and two plain tests cover the scenario list's order and the policy. The time is passed into
 * campaign(), and the campaign table holds ages before that time, so results do not hang on the
 * real clock. Calendar cases bring their own time and set their zone before they build.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <date/tz.h>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "DivorMacCore/Campaign/TaskSchedule.h"
#include "DivorMacCore/Foundation/DateText.h"
#include "DivorMacCore/Foundation/TimeZones.h"
#include "DivorMacCore/tests/ZoneOverride.h"
#include "DivorTestSupport/ConsentPolicyFixture.h"
#include "DivorTestSupport/ConsentPolicyFixtures.h"
#include "DavivEruZiv/Preview/WorkspaceScenario.h"

namespace {

using Date = CollectionCampaign::Date;
using std::chrono::seconds;

// The parsed value is dereferenced without a check, so the text must be one that parseISO8601
// accepts. This runs while the constants below are set up, before a test could report a bad
// literal.
Date at(const char* iso8601) { return *DateText::parseISO8601(iso8601); }

// 2026-03-02T16:25:30Z; the tests run with TZ=UTC unless a case sets another zone.
const Date fixedNow = at("2026-03-02T16:25:30Z");

// ---- names -----------------------------------------------------------------

struct NameCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    std::string name;
    std::string text;
    // No value means that the text must be refused.
    std::optional<WorkspaceScenario> expected;
};

// GoogleTest finds PrintTo through the type of its argument and shows the name in a failure, in
// place of the struct's raw bytes.
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class WorkspaceScenarioName : public testing::TestWithParam<NameCase> {};

// The refused rows pin an exact match: other capitals, a leading space or only the beginning of a
// name ("upload" for "uploading") must give no scenario.
const std::vector<NameCase> nameCases = {
    {"Available", "available", WorkspaceScenario::available},
    {"Preparation", "preparation", WorkspaceScenario::preparation},
    {"Uploading", "uploading", WorkspaceScenario::uploading},
    {"Locked", "locked", WorkspaceScenario::locked},
    {"Failed", "failed", WorkspaceScenario::failed},
    {"Complete", "complete", WorkspaceScenario::complete},
    {"CapitalFirstLetter", "Available", std::nullopt},
    {"AllCapitals", "LOCKED", std::nullopt},
    {"Empty", "", std::nullopt},
    {"SurroundingSpace", " failed", std::nullopt},
    {"Prefix", "upload", std::nullopt},
};

// ---- campaigns at a fixed time ---------------------------------------------

struct Ending {
    std::string code;
    // An age, so the larger value is the earlier ending.
    seconds beforeNow;
    // EXPECT_EQ on whole vectors of endings needs this. They are compared element by element, so
    // their order counts.
    bool operator==(const Ending&) const = default;
};

void PrintTo(const Ending& e, std::ostream* out) { *out << e.code << "@-" << e.beforeNow.count() << "s"; }

// Picks which checks the campaign test makes on the state of the scenario's first card.
enum class NextCardState { available, lockedByInterval, planComplete };

struct CampaignCase {
    WorkspaceScenario scenario;
    // Expected both as the scenario's initial code and as the code of the campaign's task.
    std::string sessionCode;
    bool hasPendingUpload;
    // May be listed in any order: the test sorts a copy, earliest first, before comparing.
    std::vector<Ending> endings;
    // Collection IDs that were captured but must be absent from the uploaded ones. Their number is
    // also the expected pending count.
    std::vector<std::string> waitingForUpload;
    NextCardState initialCardState;
};

void PrintTo(const CampaignCase& c, std::ostream* out) { *out << rawValue(c.scenario); }

// A plain 24 hours, not a calendar day, so 8 * day is 691,200 seconds in whatever zone the tests
// run.
constexpr seconds day{86'400};

// Seen from 16:25:30Z, S3 ended 25 minutes ago, at 16:00:30Z. That is longer than the 20-minute
// interval the locked case reckons with, so S5 is open here; with S3 only 360 seconds old it is
// not.
const std::vector<Ending> firstDay = {{"S1", day}, {"S3", seconds{1'500}}};

// Available and preparation expect the same campaign data, and so do uploading and failed, where
// S3 still waits for its upload.
const std::vector<CampaignCase> campaignCases = {
    {WorkspaceScenario::available, "S5", false, firstDay, {}, NextCardState::available},
    {WorkspaceScenario::preparation, "S5", false, firstDay, {}, NextCardState::available},
    {WorkspaceScenario::uploading, "S5", true, firstDay, {"preview-s3"}, NextCardState::available},
    {WorkspaceScenario::locked, "S5", false, {{"S1", day}, {"S3", seconds{360}}}, {}, NextCardState::lockedByInterval},
    {WorkspaceScenario::failed, "S5", true, firstDay, {"preview-s3"}, NextCardState::available},
    {WorkspaceScenario::complete,
     "S8",
     false,
     {{"S1", 8 * day}, {"S3", 7 * day}, {"S5", 6 * day}, {"S6", 5 * day}, {"S2", 4 * day}, {"S4", 3 * day},
      {"S7", 2 * day}, {"S8", day}},
     {},
     NextCardState::planComplete},
};

class WorkspaceScenarioCampaign : public testing::TestWithParam<CampaignCase> {};

// Ages are measured from fixedNow, so this suits only campaigns built at that time. The campaign's
// own order is kept, and a fraction of a second would be dropped.
std::vector<Ending> endingsOf(const CollectionCampaign& campaign) {
    std::vector<Ending> endings;
    for (const auto& completion : campaign.cardCompletions) {
        endings.push_back({completion.sessionCode, std::chrono::duration_cast<seconds>(fixedNow - completion.endedAt)});
    }
    return endings;
}

// Works on a copy, so the caller's list keeps its order. Comparing two sorted lists ignores order
// but still catches a missing or repeated ID.
std::vector<std::string> sorted(std::vector<std::string> values) {
    std::sort(values.begin(), values.end());
    return values;
}

// ---- calendar dates in the local zone --------------------------------------

struct CalendarCase {
    std::string name;
    // Both the zone put in force for the case and the identifier each completion must carry.
    const char* zone;
    WorkspaceScenario scenario;
    Date now;
    std::map<std::string, std::string> calendarDates;  // card code -> local day
};

void PrintTo(const CalendarCase& c, std::ostream* out) { *out << c.name; }

class WorkspaceScenarioCalendar : public testing::TestWithParam<CalendarCase> {};

// At fixedNow, S3 of `available` ends at 16:00:30Z: half a minute past
// midnight in Shanghai (UTC+8), still the morning before in New York (UTC-5).
// A second before midnight in New York is already the next day in UTC.
const std::vector<CalendarCase> calendarCases = {
    {"ShanghaiJustAfterMidnight", "Asia/Shanghai", WorkspaceScenario::available, fixedNow,
     {{"S1", "2026-03-02"}, {"S3", "2026-03-03"}}},
    {"ShanghaiJustBeforeMidnight", "Asia/Shanghai", WorkspaceScenario::available, at("2026-03-02T16:24:59Z"),
     {{"S1", "2026-03-02"}, {"S3", "2026-03-02"}}},
    {"ShanghaiLockedJustAfterMidnight", "Asia/Shanghai", WorkspaceScenario::locked, at("2026-03-02T16:06:30Z"),
     {{"S1", "2026-03-02"}, {"S3", "2026-03-03"}}},
    {"NewYorkSameInstant", "America/New_York", WorkspaceScenario::available, fixedNow,
     {{"S1", "2026-03-01"}, {"S3", "2026-03-02"}}},
    {"NewYorkJustBeforeMidnight", "America/New_York", WorkspaceScenario::uploading, at("2026-03-03T05:24:59Z"),
     {{"S1", "2026-03-02"}, {"S3", "2026-03-02"}}},
    {"NewYorkJustAfterMidnight", "America/New_York", WorkspaceScenario::uploading, at("2026-03-03T05:25:01Z"),
     {{"S1", "2026-03-02"}, {"S3", "2026-03-03"}}},
};

}  // namespace

TEST_P(WorkspaceScenarioName, Case) {
    const NameCase& c = GetParam();
    EXPECT_EQ(workspaceScenarioFromRawValue(c.text), c.expected);
    // A refused text has no scenario to turn back into text, so the way back is checked for
    // accepted ones only.
    if (c.expected) {
        EXPECT_EQ(rawValue(*c.expected), c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(Preview, WorkspaceScenarioName, testing::ValuesIn(nameCases),
                         [](const testing::TestParamInfo<NameCase>& c) { return c.param.name; });

TEST(WorkspaceScenarioNames, AreListedInTheirFixedOrder) {
    std::vector<std::string> names;
    for (const auto scenario : allWorkspaceScenarios) names.emplace_back(rawValue(scenario));
    EXPECT_EQ(names,
              (std::vector<std::string>{"available", "preparation", "uploading", "locked", "failed", "complete"}));
}

TEST_P(WorkspaceScenarioCampaign, Case) {
    const CampaignCase& c = GetParam();
    const ConsentPolicy policy = ConsentPolicyFixtures::v4();
    // The leading :: is needed: the variable declared here has the function's name and already
    // hides it in its own initialiser.
    const CollectionCampaign campaign = ::campaign(c.scenario, policy, fixedNow);

    EXPECT_EQ(rawValue(initialCode(c.scenario)), c.sessionCode);
    EXPECT_EQ(hasPendingUpload(c.scenario), c.hasPendingUpload);

    // Who the preview participant is, and the consent they gave.
    EXPECT_EQ(campaign.email, "participant@preview.invalid");
    EXPECT_EQ(campaign.maskedLabel, "p***@preview.invalid");
    EXPECT_EQ(campaign.gazeProfileID, "isolated-preview-profile");
    EXPECT_EQ(campaign.policyVersion, "2026-08-22.v4");
    EXPECT_EQ(campaign.policyHash, policy.hash);
    EXPECT_EQ(campaign.retentionOptionID, "five_years");
    EXPECT_EQ(campaign.signerName, "Preview Fixture");
    EXPECT_TRUE(campaign.signaturePNGBase64.starts_with("iVBORw0KGgo"));
    EXPECT_TRUE(campaign.reusableDecision(policy)) << "the preview's consent must fit the policy it was built from";
    EXPECT_EQ(campaign.lastSeed, 1u);

    // Ends the test when there is no task, since the next line dereferences it.
    ASSERT_TRUE(campaign.task);
    const SessionTaskSnapshot& task = *campaign.task;
    EXPECT_EQ(task.participantNo, 999);
    EXPECT_EQ(task.participantLabel, "P999");
    EXPECT_EQ(task.batch, "阶段1");
    EXPECT_EQ(task.planVersion, "formal-v1");
    EXPECT_EQ(task.cards, SessionTaskSnapshot::planCards().at("formal-v1"));
    EXPECT_EQ(task.sessionCode, c.sessionCode);
    EXPECT_EQ(task.attempt, 1);
    EXPECT_EQ(task.rotationSlot, 9);
    EXPECT_EQ(task.campaign, "formal-v4-2026-08");

    // Which cards ended when, each recorded as one five-minute session.
    std::vector<Ending> expectedEndings = c.endings;
    // The campaign must list its completions from the earliest to the latest, so the largest age
    // comes first.
    std::sort(expectedEndings.begin(), expectedEndings.end(),
              [](const Ending& a, const Ending& b) { return a.beforeNow > b.beforeNow; });
    EXPECT_EQ(endingsOf(campaign), expectedEndings);
    std::vector<std::string> collectionIDs;
    for (const auto& completion : campaign.cardCompletions) {
        EXPECT_EQ(completion.endedAt - completion.startedAt, seconds{300}) << completion.sessionCode;
        EXPECT_EQ(completion.attempt, 1);
        // The ID takes the code without its first letter: S3 gives preview-s3.
        EXPECT_EQ(completion.collectionID, "preview-s" + completion.sessionCode.substr(1));
        EXPECT_EQ(completion.timeZoneIdentifier, TimeZones::local()->name());
        EXPECT_TRUE(completion.target.empty() && completion.actual.empty());
        collectionIDs.push_back(completion.collectionID);
    }
    EXPECT_TRUE(campaign.archivedCardCompletions().empty());

    // Every completed card was captured here; all but those waiting were uploaded.
    EXPECT_EQ(sorted(campaign.capturedCollectionIDs), sorted(collectionIDs));
    std::vector<std::string> uploaded;
    // For uploading, preview-s1 and preview-s3 were captured and preview-s3 waits, which leaves
    // preview-s1 as uploaded and one as pending.
    std::copy_if(collectionIDs.begin(), collectionIDs.end(), std::back_inserter(uploaded), [&c](const auto& id) {
        return std::find(c.waitingForUpload.begin(), c.waitingForUpload.end(), id) == c.waitingForUpload.end();
    });
    // The campaign's list is compared as it stands, so it must already be sorted, unlike the
    // captured IDs above.
    EXPECT_EQ(campaign.completedCollectionIDs, sorted(uploaded));
    EXPECT_EQ(campaign.pendingUploadCount(), static_cast<int>(c.waitingForUpload.size()));

    // The schedule opens the scenario's first card as the scenario means it to.
    const TaskPlan plan = *campaign.plan();
    // The state is worked out from the campaign's own completions at the same time and in the same
    // zone it was built with; another time would shift the interval.
    const SessionCardState state = TaskSchedule::state(*plan.card(initialCode(c.scenario)), plan,
                                                       campaign.cardCompletions, fixedNow, *TimeZones::local());
    switch (c.initialCardState) {
        case NextCardState::available:
            EXPECT_TRUE(state.isAvailable());
            break;
        case NextCardState::lockedByInterval: {
            const auto* locked = std::get_if<SessionCardState::Locked>(&state.value);
            ASSERT_NE(locked, nullptr);
            // S3 ended at 16:19:30Z, six minutes before now, and 20 minutes after that is
            // 16:39:30Z, when the lock must end.
            EXPECT_EQ(locked->lock, SessionCardLock::interval(fixedNow - seconds{360} + std::chrono::minutes{20}));
            break;
        }
        case NextCardState::planComplete:
            EXPECT_TRUE(state.isCompleted());
            EXPECT_TRUE(campaign.isPlanComplete());
            EXPECT_FALSE(campaign.canCollectAnotherSession());
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Preview, WorkspaceScenarioCampaign, testing::ValuesIn(campaignCases),
                         [](const testing::TestParamInfo<CampaignCase>& c) {
                             return std::string(rawValue(c.param.scenario));
                         });

TEST_P(WorkspaceScenarioCalendar, Case) {
    const CalendarCase& c = GetParam();
    // Set up before the campaign is built, because the completions' local days and zone
    // identifiers are fixed at that point.
    const ZoneOverride zone(c.zone);
    const CollectionCampaign campaign = ::campaign(c.scenario, ConsentPolicyFixtures::v4(), c.now);

    std::map<std::string, std::string> calendarDates;
    for (const auto& completion : campaign.cardCompletions) {
        calendarDates[completion.sessionCode] = completion.calendarDate;
        EXPECT_EQ(completion.timeZoneIdentifier, c.zone);
    }
    // Whole maps are compared, so an extra or missing card fails too. In New York, 05:24:59Z less
    // 25 minutes is 23:59:59 on 2 March; two seconds later the day is 3 March.
    EXPECT_EQ(calendarDates, c.calendarDates);
}

INSTANTIATE_TEST_SUITE_P(Preview, WorkspaceScenarioCalendar, testing::ValuesIn(calendarCases),
                         [](const testing::TestParamInfo<CalendarCase>& c) { return c.param.name; });

TEST(WorkspaceScenarioConsent, CopiesWhateverPolicyItIsGiven) {
    for (const ConsentPolicy& policy :
         {ConsentPolicyFixtures::v3(), ConsentPolicyFixture::fixtureForTesting("preview-test.v9")}) {
        SCOPED_TRACE(policy.version());
        const CollectionCampaign campaign = ::campaign(WorkspaceScenario::available, policy, fixedNow);
        std::vector<std::string> expected;
        for (const auto& acknowledgement : policy.requiredAcknowledgements()) expected.push_back(acknowledgement.id);
        // The acknowledgements must come out sorted, in whatever order the policy lists them.
        EXPECT_EQ(campaign.acknowledgementIDs, sorted(expected));
        EXPECT_EQ(campaign.policyVersion, policy.version());
        EXPECT_EQ(campaign.policyHash, policy.hash);
        EXPECT_EQ(campaign.retentionOptionID, policy.retentionDefaultID());
        EXPECT_TRUE(campaign.reusableDecision(policy));
    }
}
