/*
 * Checks how a collection ID or a start time becomes a session folder name, and which object
 * prefixes and manifest session IDs are accepted for a collection. The folder tests expect either
 * one exact name or an exception. The prefix tests expect std::nullopt for a match and a full
 * sentence for a mismatch, so the wording is part of what is tested. The helper task() supplies
 * the participant and session that prefixes are compared with, and utcTime() supplies fixed
 * instants. The last test covers the combined check, where a prefix mismatch is reported ahead of
 * a manifest mismatch.
 */
#include <gtest/gtest.h>

#include <date/date.h>

#include "DivorMacCore/Protocol/CollectionSessionIdentity.h"

namespace {

namespace Identity = CollectionSessionIdentity;

// Only the attempt and the batch vary between cases. The label P007 and the session code S2 stay
// fixed, and the prefixes in the layout table are written against them.
SessionTaskSnapshot task(std::int64_t attempt, const std::string& batch = "阶段2") {
    SessionTaskSnapshot snapshot;
    snapshot.participantNo = 7;
    snapshot.participantLabel = "P007";
    snapshot.batch = batch;
    snapshot.planVersion = "formal-v1";
    // at() throws if the plan version has no cards, so a renamed plan stops the test here instead
    // of comparing against an empty card list.
    snapshot.cards = SessionTaskSnapshot::planCards().at("formal-v1");
    snapshot.sessionCode = "S2";
    snapshot.attempt = attempt;
    snapshot.rotationSlot = 7;
    snapshot.campaign = SessionTaskSnapshot::campaignID;
    return snapshot;
}

std::chrono::system_clock::time_point utcTime(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return date::sys_days{date::year{y} / date::month{m} / date::day{d}} + std::chrono::hours{hh} + std::chrono::minutes{mm} +
           std::chrono::seconds{ss};
}

}  // namespace

TEST(CollectionSessionIdentity, FolderNameIsTheCollectionID) {
    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(Identity::sessionDirectoryName(std::string("col_1-AB"), now), "col_1-AB");
    // 128 characters is the longest ID accepted here; the next test refuses 129.
    EXPECT_EQ(Identity::sessionDirectoryName(std::string(128, 'a'), now), std::string(128, 'a'));
}

TEST(CollectionSessionIdentity, CollectionIDsThatAreNotOneSafeComponentAreRefused) {
    const auto now = std::chrono::system_clock::now();
    // The last entry passes its length explicitly. Without the 3, the string would end at the
    // embedded NUL and become plain "a", and the NUL case would no longer be tested.
    for (const std::string& id : std::vector<std::string>{"../x", "a/b", ".", "..", "", " col_1 ", "  ", "col\n1", "col.1", "col%2F1",
                                 "\xE4\xB8\xAD", std::string(129, 'a'), std::string("a\0b", 3)}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(Identity::isSafePathComponent(id));
        EXPECT_THROW(Identity::sessionDirectoryName(id, now), UnsafeCollectionIDError);
        // Naming a zone must not bypass the ID check, even though the zone only matters when there
        // is no collection.
        EXPECT_THROW(Identity::sessionDirectoryName(id, now, "UTC"), UnsafeCollectionIDError);
    }
}

// One instant gives different dates by zone: 01:30:05 UTC on 14 March is 09:30:05 that day in
// Shanghai, but 21:30:05 on 13 March in New York, which is on daylight time (UTC-4).
TEST(CollectionSessionIdentity, WithoutACollectionTheStartTimeNamesTheFolderInTheLocalZone) {
    const auto start = utcTime(2025, 3, 14, 1, 30, 5);
    EXPECT_EQ(Identity::sessionDirectoryName(std::nullopt, start, "Asia/Shanghai"), "session_20250314_093005");
    EXPECT_EQ(Identity::sessionDirectoryName(std::nullopt, start, "America/New_York"), "session_20250313_213005");
    // The fraction is cut off, not rounded: 5.999 seconds still gives 05.
    EXPECT_EQ(Identity::sessionDirectoryName(std::nullopt, start + std::chrono::milliseconds(999), "UTC"),
              "session_20250314_013005");
    // An unknown zone falls back to the machine's own, as the plain call uses.
    EXPECT_EQ(Identity::sessionDirectoryName(std::nullopt, start, "Nowhere/Atlantis"),
              Identity::sessionDirectoryName(std::nullopt, start));
}

// Empty components are skipped, so trailing and doubled slashes don't hide the last name. A prefix
// made only of slashes yields an empty string, not an error.
TEST(CollectionSessionIdentity, SessionComponent) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a/b/col_1", "col_1"}, {"/a//col_1//", "col_1"}, {"col_1", "col_1"}, {"", ""}, {"/", ""}, {"///", ""}};
    for (const auto& [prefix, component] : cases) {
        SCOPED_TRACE(prefix);
        EXPECT_EQ(Identity::sessionComponent(prefix), component);
    }
}

struct PrefixCase {
    std::string name;
    std::int64_t attempt;
    std::string batch;
    std::string prefix;
    bool fits;
};

// A prefix may end at the session folder or go on to the collection. When it ends at the session
// folder, a first attempt must have no number, while others need one of at least two digits: 2
// gives S2-02 and 123 gives S2-123. With the collection present, plain S2 is accepted even for
// attempt 2. A stage folder must agree with the batch, so 阶段1 allows stage1 and refuses stage2.
TEST(CollectionSessionIdentity, ObjectPrefixLayouts) {
    const std::vector<PrefixCase> table{
        {"sessions and collection", 1, "阶段2", "participants/P007/sessions/S2/col_1", true},
        {"sessions folder of a first attempt", 1, "阶段2", "participants/P007/sessions/S2", true},
        {"attempt folder and collection", 1, "阶段2", "participants/P007/sessions/S2/attempt-01/col_1", true},
        {"stray slashes", 1, "阶段2", "/participants//P007/sessions/S2/col_1/", true},
        {"first attempt is never numbered", 1, "阶段2", "participants/P007/sessions/S2-01", false},
        {"second attempt folder", 2, "阶段2", "participants/P007/sessions/S2-02", true},
        {"second attempt needs its number", 2, "阶段2", "participants/P007/sessions/S2", false},
        {"second attempt with collection", 2, "阶段2", "participants/P007/sessions/S2/col_1", true},
        {"second attempt folder and collection", 2, "阶段2", "participants/P007/sessions/S2/attempt-02/col_1", true},
        {"twelfth attempt", 12, "阶段2", "participants/P007/sessions/S2-12", true},
        {"attempt zero", 0, "阶段2", "participants/P007/sessions/S2-00", true},
        {"attempt 123", 123, "阶段2", "participants/P007/sessions/S2-123", true},
        {"attempt 123 folder", 123, "阶段2", "participants/P007/sessions/S2/attempt-123/col_1", true},
        {"stage folder", 1, "阶段1", "participants/P007/stage1/S2", true},
        {"stage folder of another stage", 1, "阶段1", "participants/P007/stage2/S2", false},
        {"stage folder of a later attempt", 3, "阶段0", "participants/P007/stage0/S2-03", true},
        {"no stage folder outside the stages", 1, "pilot", "participants/P007/stage1/S2", false},
        {"longer than a layout", 1, "阶段2", "participants/P007/sessions/S2/col_1/extra", false},
        {"shorter than every layout", 1, "阶段2", "participants/P007/sessions", false},
        {"other participant", 1, "阶段2", "participants/P008/sessions/S2/col_1", false},
        {"other collection", 1, "阶段2", "participants/P007/sessions/S2/col_2", false},
        {"case matters", 1, "阶段2", "Participants/P007/sessions/S2/col_1", false},
        {"leading root", 1, "阶段2", "root/participants/P007/sessions/S2/col_1", false},
    };
    for (const PrefixCase& c : table) {
        SCOPED_TRACE(c.name);
        const auto text = Identity::objectPrefixMismatch("col_1", c.prefix, task(c.attempt, c.batch));
        if (c.fits) {
            EXPECT_EQ(text, std::nullopt);
        } else {
            // The prefix is quoted as given, while the task side has the same form for every
            // attempt and batch, even where a stage folder was expected.
            EXPECT_EQ(text, "object prefix " + c.prefix + " does not match task P007/sessions/S2/col_1");
        }
    }
}

// With no task there is no layout to compare, so the leading folders are free and only the last
// component must equal the collection ID.
TEST(CollectionSessionIdentity, WithoutATaskOnlyTheLastComponentCounts) {
    EXPECT_EQ(Identity::objectPrefixMismatch("col_1", "anything/col_1", std::nullopt), std::nullopt);
    EXPECT_EQ(Identity::objectPrefixMismatch("col_1", "anything/col_2", std::nullopt),
              "object prefix names session col_2 but the collection is col_1");
    for (const std::string prefix : {"", "/"}) {
        SCOPED_TRACE(prefix);
        EXPECT_EQ(Identity::objectPrefixMismatch("col_1", prefix, std::nullopt),
                  "object prefix names session  but the collection is col_1");
        // The comparison is plain equality, so an empty collection ID matches a prefix with no
        // component. This function does not repeat the ID check that folder naming makes.
        EXPECT_EQ(Identity::objectPrefixMismatch("", prefix, std::nullopt), std::nullopt);
    }
}

TEST(CollectionSessionIdentity, ManifestSessionMustBeTheCollection) {
    const std::string prefix = "participants/P007/sessions/S2/col_1";
    EXPECT_EQ(Identity::mismatch("col_1", prefix, "col_1", task(1)), std::nullopt);
    EXPECT_EQ(Identity::mismatch("col_1", prefix, "col_9", task(1)),
              "manifest session_id is col_9 but the collection is col_1");
    // The prefix is judged first.
    EXPECT_EQ(Identity::mismatch("col_1", "x/col_2", "col_9", std::nullopt),
              "object prefix names session col_2 but the collection is col_1");
}
