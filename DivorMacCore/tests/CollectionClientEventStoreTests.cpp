/*
 * Exercises a folder-backed outbox of collection client events, with a fresh temporary root for
 * each test. Events enter through save, one JSON file named after the event id, and come back
 * through pendingEvents or through drain, which hands them to a callback and removes those it
 * delivered. The tests look at the folder directly as well as through the store, so file names,
 * permission bits and the bytes of refused or damaged files are pinned too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "DivorMacCore/Upload/CollectionClientEventStore.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorMacCore/tests/UploadFixtures.h"

namespace {

namespace fs = std::filesystem;
using EventErrorKind = CollectionClientEventError::Kind;

// Repeats one character 32 times, so id('1') is "evt_" followed by thirty-two 1s. The character
// must be a lowercase hex digit for the id to be valid, and it alone decides how the resulting
// file names sort.
std::string id(char digit) {
    return "evt_" + std::string(32, digit);
}

// With the same id, this and postponed give two events that differ in outcome and reason, which is
// how a conflict under one id is made.
CollectionClientEvent cancelled(const std::string& eventID, const std::string& collectionID = "col_a") {
    return CollectionClientEvent(eventID, collectionID, CollectionClientEventOutcome::cancelled,
                                 CollectionClientEventReason::userCancelled, std::nullopt);
}

CollectionClientEvent postponed(const std::string& eventID, const std::string& collectionID = "col_a") {
    return CollectionClientEvent(eventID, collectionID, CollectionClientEventOutcome::postponed,
                                 CollectionClientEventReason::conditionsUnavailable, std::nullopt);
}

// A directory iterator yields entries in no particular order, so the names are sorted before they
// can be compared with a fixed list. Hidden files are included, and a missing folder throws.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> result;
    for (const auto& entry : fs::directory_iterator(folder)) result.push_back(entry.path().filename().string());
    std::sort(result.begin(), result.end());
    return result;
}

mode_t permissionBitsOf(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    // st_mode also carries the file type, so the mask keeps just the owner, group and other bits
    // that 0700 and 0600 are compared with.
    return status.st_mode & 0777;
}

TEST(CollectionClientEventStore, SavesOnePrivateFilePerEventInAPrivateFolderUnderTheDataRoot) {
    TestFolder root;
    const CollectionClientEventStore store(root.path);
    // The trailing empty component makes the expected path end in a separator. Paths compare
    // element by element, so the same folder without that separator would not be equal.
    EXPECT_EQ(store.directory(), root.path / "discarded_sessions" / "client_events" / "");
    EXPECT_FALSE(fs::exists(store.directory())) << "construction touches nothing";

    store.save(cancelled(id('1')));
    // The listing must match exactly, so a temporary file left behind by save would fail here.
    EXPECT_EQ(names(store.directory()), std::vector<std::string>{id('1') + ".json"});
    EXPECT_EQ(permissionBitsOf(store.directory()), 0700u);
    EXPECT_EQ(permissionBitsOf(store.directory() / (id('1') + ".json")), 0600u);
    EXPECT_EQ(store.pendingEvents(), std::vector<CollectionClientEvent>{cancelled(id('1'))});
}

TEST(CollectionClientEventStore, AnEqualEventIsWrittenOnceAndAnotherUnderTheSameIdIsRefused) {
    TestFolder root;
    const CollectionClientEventStore store(root.path);
    store.save(cancelled(id('1')));
    const auto file = store.directory() / (id('1') + ".json");
    const auto before = UploadFixtures::readFile(file);
    // The repeated save must not throw. The final comparison with the bytes read before it covers
    // both this call and the refused one below.
    store.save(cancelled(id('1')));

    try {
        store.save(postponed(id('1')));
        FAIL() << "a different event under a stored id must be refused";
    } catch (const CollectionClientEventError& error) {
        EXPECT_EQ(error.kind, EventErrorKind::invalid);
        EXPECT_EQ(error.message, "event_id " + id('1') + " already names another event");
    }
    EXPECT_EQ(UploadFixtures::readFile(file), before);
}

TEST(CollectionClientEventStore, SavingOverAnUndecodableFileFailsAndKeepsIt) {
    TestFolder root;
    const CollectionClientEventStore store(root.path);
    // Constructing the store creates no folder, so it has to exist before a file can be planted in
    // it.
    fs::create_directories(store.directory());
    const auto file = store.directory() / (id('1') + ".json");
    UploadFixtures::writeFile(file, "not json");
    EXPECT_ANY_THROW(store.save(cancelled(id('1'))));
    EXPECT_EQ(UploadFixtures::readFile(file), "not json");
}

TEST(CollectionClientEventStore, ListsByFileNameAndIgnoresHiddenAndOtherFiles) {
    TestFolder root;
    const CollectionClientEventStore store(root.path);
    EXPECT_TRUE(store.pendingEvents().empty()) << "no outbox folder yet";

    // Saved as c, 0, 9 and expected back as 0, 9, c, so an order based on saving cannot pass by
    // accident.
    store.save(cancelled(id('c')));
    store.save(postponed(id('0'), "col_b"));
    store.save(cancelled(id('9')));
    UploadFixtures::writeFile(store.directory() / "notes.txt", "x");
    // This name has the right extension and a valid id inside it, so only the leading dot can keep
    // it out of the listing.
    UploadFixtures::writeFile(store.directory() / ("." + id('5') + ".json"), "partial");

    const auto events = store.pendingEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].eventID, id('0'));
    EXPECT_EQ(events[1].eventID, id('9'));
    EXPECT_EQ(events[2].eventID, id('c'));
    EXPECT_TRUE(store.hasPendingEvent("col_b"));
    EXPECT_FALSE(store.hasPendingEvent("col_z"));
}

struct DamagedFile {
    const char* name;
    std::string fileName;
    std::string content;
};
// A case prints as its name, so that CTest's name for it stays the same from run to run.
void PrintTo(const DamagedFile& testCase, std::ostream* out) { *out << testCase.name; }

class CollectionClientEventOutbox : public testing::TestWithParam<DamagedFile> {};

// One damaged file must neither hide the good events nor be lost: it is set
// aside under a name the listing no longer reads.
TEST_P(CollectionClientEventOutbox, SetsADamagedFileAsideAndStillDeliversTheOthers) {
    TestFolder root;
    const CollectionClientEventStore store(root.path);
    store.save(cancelled(id('1')));
    store.save(cancelled(id('3'), "col_c"));
    const auto damaged = store.directory() / GetParam().fileName;
    // In the cases below the damaged file carries the id of 2s, between the good 1 and 3 in name
    // order. A drain that stopped at it would leave 3 unsent.
    UploadFixtures::writeFile(damaged, GetParam().content);

    std::vector<std::string> sent;
    store.drain([&](const CollectionClientEvent& event) { sent.push_back(event.eventID); });

    EXPECT_EQ(sent, (std::vector<std::string>{id('1'), id('3')}));
    EXPECT_FALSE(fs::exists(damaged));
    auto setAside = damaged;
    // += appends to the last component without a separator, where / would start a new one:
    // "evt_2...2.json" becomes "evt_2...2.json.bad".
    setAside += ".bad";
    EXPECT_EQ(UploadFixtures::readFile(setAside), GetParam().content);
    // Nothing but the set-aside file may remain, which also shows that both delivered events were
    // removed.
    EXPECT_EQ(names(store.directory()), std::vector<std::string>{setAside.filename().string()});
    EXPECT_TRUE(store.pendingEvents().empty());
}

// The first case is cut off mid-object. The other three are well-formed JSON with one thing wrong
// each: schema version 2, an id of 4s in a file named for 2s, and the collection "a/b", which
// contains a path separator.
INSTANTIATE_TEST_SUITE_P(
    Cases, CollectionClientEventOutbox,
    testing::Values(
        DamagedFile{"BadJSON", id('2') + ".json", "{\"schema_version\":"},
        DamagedFile{"OtherSchema", id('2') + ".json",
                    R"({"schema_version":"collection-client-event-2","event_id":")" + id('2') +
                        R"(","collection_id":"col_a","outcome":"cancelled","reason":"user_cancelled"})"},
        DamagedFile{"NameIsNotItsEventId", id('2') + ".json",
                    R"({"schema_version":"collection-client-event-1","event_id":")" + id('4') +
                        R"(","collection_id":"col_a","outcome":"cancelled","reason":"user_cancelled"})"},
        DamagedFile{"InvalidEvent", id('2') + ".json",
                    R"({"schema_version":"collection-client-event-1","event_id":")" + id('2') +
                        R"(","collection_id":"a/b","outcome":"cancelled","reason":"user_cancelled"})"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(CollectionClientEventStore, RemoveRefusesAnIdThatCannotNameAnEventAndIgnoresAMissingOne) {
    TestFolder root;
    const CollectionClientEventStore store(root.path);
    // No event was ever saved, so this covers a well-formed id whose folder does not exist yet as
    // well as its file.
    EXPECT_NO_THROW(store.remove(id('1')));
    // The ids are too short, in upper case, preceded by "../" and followed by "/x". The last two
    // contain a valid id, so the check has to match the whole string before it becomes a path.
    for (const std::string& bad : std::vector<std::string>{"evt_123", "evt_" + std::string(32, 'A'), "../" + id('1'), id('1') + "/x"}) {
        SCOPED_TRACE(bad);
        try {
            store.remove(bad);
            FAIL();
        } catch (const CollectionClientEventError& error) {
            EXPECT_EQ(error.message, "refusing to remove an invalid event_id");
        }
    }
    store.save(cancelled(id('1')));
    store.remove(id('1'));
    EXPECT_TRUE(store.pendingEvents().empty());
}

TEST(CollectionClientEventStore, DrainKeepsAnEventWhoseSendFailedAndThrowsAfterTryingTheRest) {
    TestFolder root;
    const CollectionClientEventStore store(root.path);
    store.save(cancelled(id('1')));
    store.save(cancelled(id('2')));
    store.save(cancelled(id('3')));

    std::vector<std::string> sent;
    const auto send = [&](const CollectionClientEvent& event) {
        // Recorded before the throw, so sent counts attempts: three in all, of which two succeed
        // and leave the outbox.
        sent.push_back(event.eventID);
        if (event.eventID == id('2')) throw std::runtime_error("offline");
    };
    EXPECT_THROW(store.drain(send), std::runtime_error);
    EXPECT_EQ(sent.size(), 3u);
    const auto left = store.pendingEvents();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].eventID, id('2'));
}

}  // namespace
