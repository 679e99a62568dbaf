// The launch's mend for a recording that a crash or a kill ended: a folder
// whose configuration still says "recording" is reported and set aside as a
// failed recording is, nothing deleted, and never seen again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BytesReadByProcess.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"
#include "StartLeftovers.h"
#include "DavivEruZiv/Services/InterruptedRecordings.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"
#include "DivorMacCore/Upload/SessionFolderLock.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace fs = std::filesystem;

namespace {

// Each test lays a crashed recording under a temporary data root, runs the static
// InterruptedRecordings::setAside on it as a launch would, and then looks at three things: the
// returned collection IDs, the folders on disk and the events a fresh CollectionClientEventStore
// reads back. Since the state between launches is only on disk, calling setAside again stands for
// the next launch. The tests cover a normal run, a folder still locked by its recorder, failures
// halfway through, and the number of bytes read when there are many leftovers.
const std::string interruptedCollection = "col_0123456789abcdef";
// 2026-03-05 14:07:09 UTC; the tests run with TZ=UTC.
const auto march5 = std::chrono::system_clock::from_time_t(1772719629);

// A file that is missing or can't be opened comes back as an empty string, so comparing with known
// contents also proves that the file is there.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary, closed and flushed at the end of the statement, so the code under
// test finds the whole text. The parent folder must exist already; a failed write raises nothing
// here.
void writeFile(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// A folder that does not exist gives an empty list instead of an exception, because the iterator
// is constructed with an error code. The order is the file system's, so callers must not rely on
// it.
std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) found.push_back(entry.path());
    return found;
}

// SIGSEGV eight seconds into a recording: the video and labels so far and the
// configuration written at the start.
class CrashedRecordingFolder : public testing::Test {
protected:
    // The members' initialisers have run before this body, so root and folder are ready to use.
    // The status "recording" in config.partial.json is what marks this folder as cut short.
    CrashedRecordingFolder() {
        fs::create_directories(folder);
        writeFile(folder / "video.mp4", video);
        writeFile(folder / "labels.csv", labels);
        writeFile(folder / "config.partial.json", nlohmann::json{{"session_id", interruptedCollection},
                                                             {"status", "recording"},
                                                             {"training_ready", false},
                                                             {"task", {{"session_code", "S1"}}}}
                                                  .dump(2));
    }

    // A new store is made for each call, so the answer comes from the disk and not from anything
    // an earlier store object may remember.
    std::vector<CollectionClientEvent> events() const { return CollectionClientEventStore(root.path).pendingEvents(); }
    fs::path discarded() const { return root.path / "discarded_sessions"; }

    // Must stay declared before folder: members are initialised in declaration order, and folder
    // is built from root.path.
    TestFolder root;
    const fs::path folder = root.path / "sessions" / interruptedCollection;
    const std::string video = std::string(225 * 1024, 'v');
    const std::string labels = "frame_id,timestamp,target_x,target_y,mode,head_bucket,is_valid,bg_type\n"
                               "0,10.000000,0.100000,0.100000,grid,center,1,split\n";
};

}  // namespace

TEST_F(CrashedRecordingFolder, IsReportedAndSetAsideWholeAndTheNextLaunchFindsNothing) {
    // The returned list names what was set aside by this call, so it must hold exactly the one
    // collection.
    EXPECT_EQ(InterruptedRecordings::setAside(root.path, march5), std::vector<std::string>{interruptedCollection});

    EXPECT_FALSE(fs::exists(folder));
    std::vector<fs::path> archived;
    // The event store keeps its own directory inside discarded_sessions, so that entry is skipped
    // before the archived recordings are counted.
    for (const fs::path& entry : entries(discarded())) {
        if (entry.filename() != CollectionClientEventStore::directoryName) archived.push_back(entry);
    }
    ASSERT_EQ(archived.size(), 1u);
    const std::string name = archived[0].filename().string();
    // Calling rfind with position 0 tests for a prefix. The time passed in, 14:07:09 UTC on 5
    // March 2026, must appear as 20260305_140709; whatever follows "interrupted-" is left open.
    EXPECT_EQ(name.rfind(interruptedCollection + "-20260305_140709-interrupted-", 0), 0u) << name;
    EXPECT_EQ(readFile(archived[0] / "video.mp4"), video) << "nothing is deleted";
    EXPECT_EQ(readFile(archived[0] / "labels.csv"), labels);
    EXPECT_TRUE(fs::exists(archived[0] / "config.partial.json"));

    const std::vector<CollectionClientEvent> stored = events();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].collectionID, interruptedCollection);
    EXPECT_EQ(stored[0].outcome, CollectionClientEventOutcome::failed);
    EXPECT_EQ(stored[0].reason, CollectionClientEventReason::unknown);
    EXPECT_EQ(stored[0].metrics, std::nullopt);

    // The archived folder still holds a configuration that says "recording", so this also proves
    // that later launches don't pick it up from its new place or add another event.
    for (int launch = 0; launch < 3; ++launch) {
        EXPECT_TRUE(InterruptedRecordings::setAside(root.path, march5).empty());
    }
    EXPECT_EQ(events().size(), 1u) << "reported once";
}

TEST_F(CrashedRecordingFolder, StillBeingRecordedByAnotherProcessIsLeftAlone) {
    // The lock stands for a live recorder and must stay in a named variable until the checks are
    // done. A temporary would release it at once, and the folder would look like a crashed one.
    const auto recording = SessionFolderLock::tryAcquire(folder);
    ASSERT_TRUE(recording.has_value());
    EXPECT_TRUE(InterruptedRecordings::setAside(root.path, march5).empty());
    EXPECT_TRUE(fs::exists(folder / "video.mp4"));
    EXPECT_TRUE(events().empty());
}

TEST_F(CrashedRecordingFolder, AnEventKeptByALaunchWhoseMoveFailedIsNotSentTwice) {
    // This is the state left by a launch that stored its event and stopped before moving the
    // folder. The next launch must still move the folder, yet recognise the collection ID in the
    // outbox and add no second event.
    CollectionClientEventStore(root.path)
        .save(CollectionClientEvent(CollectionClientEvent::makeEventID("0F6E2B1C-3A4D-4E5F-8A9B-0C1D2E3F4A5B"),
                                    interruptedCollection, CollectionClientEventOutcome::failed,
                                    CollectionClientEventReason::unknown, std::nullopt));
    EXPECT_EQ(InterruptedRecordings::setAside(root.path, march5), std::vector<std::string>{interruptedCollection});
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(CrashedRecordingFolder, AFolderThatCannotBeSetAsideNowIsSetAsideByTheNextLaunch) {
    // A file where the discarded sessions must go: neither the event nor the
    // folder can be put there.
    writeFile(discarded(), "");
    EXPECT_TRUE(InterruptedRecordings::setAside(root.path, march5).empty());
    EXPECT_TRUE(fs::exists(folder / "video.mp4"));
    // With the blocking file gone the same call succeeds. The single event counted below shows
    // that the failed attempt left none behind.
    fs::remove(discarded());
    EXPECT_EQ(InterruptedRecordings::setAside(root.path, march5), std::vector<std::string>{interruptedCollection});
    EXPECT_EQ(events().size(), 1u);
}

// A crash between the folder's creation and its first configuration: labels.csv
// with its header alone, and nothing that says "recording".
class RecordingCrashedBeforeItsConfiguration : public testing::Test {
protected:
    // There is no config.partial.json at all, so the folder can't be recognised by its status and
    // has to be recognised by the lack of a configuration.
    RecordingCrashedBeforeItsConfiguration() {
        fs::create_directories(folder);
        writeFile(folder / "labels.csv", "frame_id,timestamp,target_x,target_y,mode,head_bucket,is_valid,bg_type\n");
    }

    TestFolder root;
    const fs::path folder = root.path / "sessions" / interruptedCollection;
};

TEST_F(RecordingCrashedBeforeItsConfiguration, IsReportedAndSetAsideAsAnyInterruptedRecording) {
    // The result must match that of a folder with a configuration: the same archive name, the same
    // reason in the event, and nothing left for a second call.
    EXPECT_EQ(InterruptedRecordings::setAside(root.path, march5), std::vector<std::string>{interruptedCollection});
    EXPECT_FALSE(fs::exists(folder));
    std::vector<fs::path> archived;
    for (const fs::path& entry : entries(root.path / "discarded_sessions")) {
        if (entry.filename() != CollectionClientEventStore::directoryName) archived.push_back(entry);
    }
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(archived[0].filename().string().rfind(interruptedCollection + "-20260305_140709-interrupted-", 0), 0u);
    EXPECT_TRUE(fs::exists(archived[0] / "labels.csv"));
    const std::vector<CollectionClientEvent> stored = CollectionClientEventStore(root.path).pendingEvents();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].collectionID, interruptedCollection);
    EXPECT_EQ(stored[0].reason, CollectionClientEventReason::unknown);
    EXPECT_TRUE(InterruptedRecordings::setAside(root.path, march5).empty());
}

TEST_F(RecordingCrashedBeforeItsConfiguration, OneWhoseRecorderStillHoldsItIsLeftAlone) {
    // A recorder that is about to write its configuration looks the same.
    const auto recording = SessionFolderLock::tryAcquire(folder);
    // Without a held lock the checks below would fail for the wrong reason, so the test stops here
    // if the lock was not obtained.
    ASSERT_TRUE(recording.has_value());
    EXPECT_TRUE(InterruptedRecordings::setAside(root.path, march5).empty());
    EXPECT_TRUE(fs::exists(folder / "labels.csv"));
    EXPECT_TRUE(CollectionClientEventStore(root.path).pendingEvents().empty());
}

namespace {

// The outbox on disk, whose first read fails as a read of a busy or damaged
// disk does; every later one works.
class OutboxFailingItsFirstRead final : public CollectionClientEventStoring {
public:
    explicit OutboxFailingItsFirstRead(const fs::path& dataRoot) : disk(dataRoot) {}

    void save(const CollectionClientEvent& event) const override { disk.save(event); }
    // The counter goes up before the throw, so the failing call counts too: call one sees 0 and
    // throws, call two sees 1 and reads the disk. It is mutable because the interface's method is
    // const.
    std::vector<CollectionClientEvent> pendingEvents() const override {
        if (reads++ == 0) throw std::runtime_error("Input/output error");
        return disk.pendingEvents();
    }

    const CollectionClientEventStore disk;
    mutable int reads = 0;
};

// Two recordings a crash cut short before their configuration; the outbox
// already holds the failure of the one the start comes to second.
class OutboxUnreadableAtTheFirstLeftover : public testing::Test {
protected:
    // GoogleTest's ASSERT macros can't be used in a constructor. The size is therefore only
    // expected, and at() throws if a folder is missing, where an index would read past the end.
    OutboxUnreadableAtTheFirstLeftover() {
        for (const char* collectionID : {"col_00000000000000a1", "col_00000000000000b2"}) {
            const fs::path folder = root.path / "sessions" / collectionID;
            fs::create_directories(folder);
            writeFile(folder / "labels.csv",
                      "frame_id,timestamp,target_x,target_y,mode,head_bucket,is_valid,bg_type\n");
        }
        // In the order the start takes them, whatever the file system's.
        const std::vector<fs::path> found = InterruptedRecordings::find(root.path);
        EXPECT_EQ(found.size(), 2u);
        first = found.at(0);
        second = found.at(1);
        // Only the second folder gets an earlier event. This makes a wrongly remembered read
        // failure visible: an outbox taken as empty after the first error would lead to a second
        // event for this collection.
        CollectionClientEventStore(root.path)
            .save(CollectionClientEvent(CollectionClientEvent::makeEventID("0F6E2B1C-3A4D-4E5F-8A9B-0C1D2E3F4A5B"),
                                        second.filename().string(), CollectionClientEventOutcome::failed,
                                        CollectionClientEventReason::unknown, std::nullopt));
    }

    std::vector<CollectionClientEvent> events() const { return CollectionClientEventStore(root.path).pendingEvents(); }

    TestFolder root;
    fs::path first;
    fs::path second;
};

}  // namespace

// The first folder meets the failing read, is named in the output and stays. The second triggers a
// new read, which finds its event, so it is moved without another one. The outbox thus goes from
// one event to one, and to two only after the next launch.
TEST_F(OutboxUnreadableAtTheFirstLeftover, LeavesThatOneForTheNextLaunchAndReportsNoCollectionTwice) {
    const OutboxFailingItsFirstRead outbox(root.path);
    const std::string firstID = first.filename().string();
    const std::string secondID = second.filename().string();

    captureStandardOutput();
    const std::vector<std::string> setAside = InterruptedRecordings::setAside(root.path, outbox, march5);
    const std::string printed = capturedStandardOutput();

    EXPECT_EQ(setAside, std::vector<std::string>{secondID});
    EXPECT_EQ(outbox.reads, 2) << "read again for the second folder";
    EXPECT_TRUE(fs::exists(first / "labels.csv")) << "left for the next launch";
    EXPECT_FALSE(fs::exists(second));
    EXPECT_NE(printed.find("[DavivEruZiv] interrupted recording " + firstID +
                           " could not be set aside: Input/output error\n"),
              std::string::npos)
        << printed;
    std::vector<CollectionClientEvent> stored = events();
    ASSERT_EQ(stored.size(), 1u) << "the reported collection was reported a second time";
    EXPECT_EQ(stored[0].collectionID, secondID);

    // The next launch reads the outbox whole and reports the first one once.
    EXPECT_EQ(InterruptedRecordings::setAside(root.path, march5), std::vector<std::string>{firstID});
    stored = events();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(std::count_if(stored.begin(), stored.end(),
                            [&](const CollectionClientEvent& event) { return event.collectionID == firstID; }),
              1);
}

namespace {

// The reading of /proc itself and of anything around the scan.
constexpr std::uint64_t readingAllowance = 64 * 1024;

class ManyLeftovers : public testing::TestWithParam<StartLeftovers> {};

}  // namespace

TEST_P(ManyLeftovers, AreSetAsideReadingEachFolderAndEachStoredEventOnce) {
    const StartLeftovers& leftovers = GetParam();
    const TestFolder root;
    // The return value is the size of the events laid down beforehand, and it forms the part of
    // the reading limit that may be spent once, not once per folder.
    const std::uint64_t eventBytes = layStartLeftovers(root.path, leftovers);
    const CollectionClientEventStore store(root.path);
    ASSERT_EQ(store.pendingEvents().size(), static_cast<std::size_t>(leftovers.events)) << "the padding still reads";

    // Taken after the store check above, so that check's own reading is not counted. For the same
    // reason the second sample is taken before the store is read again.
    const std::optional<std::uint64_t> before = bytesReadByProcess(::getpid());
    ASSERT_TRUE(before) << "the kernel does not count reading here";
    const std::vector<std::string> setAside = InterruptedRecordings::setAside(root.path, march5);
    const std::optional<std::uint64_t> after = bytesReadByProcess(::getpid());
    ASSERT_TRUE(after);

    EXPECT_EQ(setAside.size(), static_cast<std::size_t>(leftovers.folders));
    EXPECT_EQ(store.pendingEvents().size(), static_cast<std::size_t>(leftovers.events + leftovers.folders));
    // With 10 folders, reading the outbox anew for each would cost about ten times eventBytes and
    // break this limit. The counter only grows, so the unsigned difference can't wrap.
    EXPECT_LE(*after - *before,
              eventBytes + static_cast<std::uint64_t>(leftovers.folders) * readingPerLeftoverFolder + readingAllowance)
        << "bytes read";
}

// The first case has many folders and no earlier events: rereading the outbox as it grows would
// mean 400 * 399 / 2 = 79800 event reads. The second makes each reread expensive instead. The
// names become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Start, ManyLeftovers,
                         testing::Values(StartLeftovers{"ManyFolders", 400, 0, 0},
                                         StartLeftovers{"FewFoldersBesideLargeEvents", 10, 20, 1000 * 1000}),
                         [](const testing::TestParamInfo<StartLeftovers>& c) { return c.param.name; });
