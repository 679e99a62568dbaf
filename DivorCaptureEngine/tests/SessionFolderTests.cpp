/*
 * Checks the folder that one capture session records into, using real files inside a TestFolder.
 * prepare() refuses bad names, then creates the folder with its label file and, on request, a
 * timing file, and holds a lock on it. Rows are appended with writeRows() until closeFiles(); the
 * configuration is written as a partial file and then promoted to config.json, and endRecording()
 * gives the lock up. The helpers for paths, CSV lines and label texts are checked first and need
 * no folder.
 */
#include "DivorCaptureEngine/SessionFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorMacCore/Protocol/CollectionSessionIdentity.h"
#include "DivorMacCore/tests/TestFiles.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Has no fraction of a second, so a test can add 300 milliseconds and still be within the same
// second.
const system_clock::time_point march5 = system_clock::from_time_t(1772719629);  // 2026-03-05 14:07:09 UTC

using TestFiles::readFile;

// Returns only the permission bits. A path that stat cannot read gives 0, which differs from the
// 0700 and 0600 the tests expect, so a missing file fails the same check.
unsigned mode(const fs::path& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 0777) : 0;
}

TEST(SessionFolder, ResolvesTheDataDirectoryAgainstTheWorkingDirectory)
{
    struct Case {
        std::string dataDir;
        std::string expected;
    };
    // A relative path is joined to the working directory and then normalised: ./a/../b/ becomes
    // /work/run/b, with the dot, the cancelled a/.. and the trailing slash gone. An absolute path
    // ignores the working directory.
    const std::vector<Case> cases = {
        {"data", "/work/run/data"},
        {"../data", "/work/data"},
        {"/tmp/d", "/tmp/d"},
        {"./a/../b/", "/work/run/b"},
        {"../dataset_v25_headaware", "/work/dataset_v25_headaware"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.dataDir);
        EXPECT_EQ(SessionFolder::resolvedDataDir(testCase.dataDir, "/work/run"), testCase.expected);
    }
}

TEST(SessionFolder, WritesRowsInTheirFixedNumberFormats)
{
    // Times and positions are rounded to six decimals, so .1234567 ends up as .123457, and the
    // flag is written as 1 or 0.
    LabelRow label{0, 1712345678.1234567, 0.5, 0.25, "grid", "center", true, "white"};
    EXPECT_EQ(SessionFolder::labelLine(label), "0,1712345678.123457,0.500000,0.250000,grid,center,1,white\n");
    label = LabelRow{41, 1.0, 1.0 / 3.0, 0.0, "countdown", "left", false, "black"};
    EXPECT_EQ(SessionFolder::labelLine(label), "41,1.000000,0.333333,0.000000,countdown,left,0,black\n");

    // The last column is computed, not copied: the seventh field minus the scheduled display time,
    // in milliseconds, here (100.098 - 100.1) * 1000 = -2.000. A callback ahead of its schedule
    // therefore gives a negative lag.
    const TimingRow timing{7, 12.5, 100.123456789, 100.1, 100.11, 12.34567, 100.098};
    EXPECT_EQ(SessionFolder::timingLine(timing),
              "7,12.500000000,100.123456789,100.100000000,100.110000000,12.346,-2.000\n");
}

TEST(SessionFolder, RefusesLabelTextsThatWouldBreakTheColumns)
{
    // Each text is tried as head bucket, mode and background in turn, because a single unchecked
    // column would be enough to shift or split a row.
    const std::vector<std::string> unsafe = {"", "a,b", "line\nbreak", "carriage\rreturn"};
    for (const auto& text : unsafe) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(SessionFolder::isCSVSafeLabel(text));
        EXPECT_THROW(SessionFolder::labelLine(LabelRow{0, 0, 0, 0, "grid", text, true, "white"}),
                     CaptureEngineError);
        EXPECT_THROW(SessionFolder::labelLine(LabelRow{0, 0, 0, 0, text, "center", true, "white"}),
                     CaptureEngineError);
        EXPECT_THROW(SessionFolder::labelLine(LabelRow{0, 0, 0, 0, "grid", "center", true, text}),
                     CaptureEngineError);
    }
    // Spaces and semicolons mean nothing in a comma-separated row and stay allowed.
    EXPECT_TRUE(SessionFolder::isCSVSafeLabel("upper left; tilted"));
}

TEST(SessionFolder, PreparesAPrivateFolderWithItsHeaders)
{
    struct Case {
        const char* name;
        bool timingDiagnostics;
    };
    for (const Case& testCase : {Case{"labels only", false}, Case{"with timing", true}}) {
        SCOPED_TRACE(testCase.name);
        TestFolder data;
        SessionFolder folder =
            SessionFolder::prepare(data.path.string(), "abc", "center", testCase.timingDiagnostics, march5);
        EXPECT_EQ(folder.path(), data.path / "sessions" / "abc");
        EXPECT_EQ(folder.startDate(), march5);
        EXPECT_EQ(mode(data.path / "sessions"), 0700u);
        EXPECT_EQ(mode(folder.path()), 0700u);
        EXPECT_EQ(mode(folder.path() / "labels.csv"), 0600u);

        // A timing row is passed in both cases; without timing diagnostics it is dropped and no
        // timing.csv appears.
        folder.writeRows(LabelRow{0, 10, 0.1, 0.1, "grid", "center", true, "split"},
                         TimingRow{0, 1, 2, 3, 4, 5, 3});
        folder.writeRows(LabelRow{1, 11, 0.3, 0.1, "grid", "center", false, "light"},
                         TimingRow{1, 1, 2, 3, 4, 5, 3});
        // Contents are compared only after closing, so the test promises nothing about when a row
        // reaches the disk before that.
        folder.closeFiles();

        EXPECT_EQ(readFile(folder.path() / "labels.csv"),
                  "frame_id,timestamp,target_x,target_y,mode,head_bucket,is_valid,bg_type\n"
                  "0,10.000000,0.100000,0.100000,grid,center,1,split\n"
                  "1,11.000000,0.300000,0.100000,grid,center,0,light\n");
        if (testCase.timingDiagnostics) {
            EXPECT_EQ(mode(folder.path() / "timing.csv"), 0600u);
            EXPECT_EQ(readFile(folder.path() / "timing.csv"),
                      "frame_id,capture_pts,capture_host_time,scheduled_display_host_time,"
                      "effective_display_host_time,label_age_ms,display_callback_lag_ms\n"
                      "0,1.000000000,2.000000000,3.000000000,4.000000000,5.000,0.000\n"
                      "1,1.000000000,2.000000000,3.000000000,4.000000000,5.000,0.000\n");
        } else {
            EXPECT_FALSE(fs::exists(folder.path() / "timing.csv"));
        }
        // Preparing the folder and writing rows leave the configuration alone; the caller has to
        // write it with writePartialConfig().
        EXPECT_FALSE(fs::exists(folder.path() / "config.partial.json"));
    }
}

// A later launch takes a folder whose configuration still says "recording"
// for one a crash left behind; while this process records, it must find the
// folder taken.
TEST(SessionFolder, StaysLockedWhileRecordingAndIsFreeOnceItsVerdictIsWritten)
{
    TestFolder data;
    SessionFolder folder = SessionFolder::prepare(data.path.string(), "abc", "center", false, march5);
    // The attempt comes from the process that already holds the lock, so the lock has to conflict
    // within one process too, not just between processes.
    EXPECT_FALSE(SessionFolderLock::tryAcquire(folder.path()).has_value());
    folder.closeFiles();
    EXPECT_FALSE(SessionFolderLock::tryAcquire(folder.path()).has_value()) << "the verdict is still to come";
    folder.endRecording();
    // The folder object is still alive at this point, so it is endRecording() that freed the lock
    // and not the destructor.
    EXPECT_TRUE(SessionFolderLock::tryAcquire(folder.path()).has_value());
}

TEST(SessionFolder, NeverReusesAFolderName)
{
    TestFolder data;
    SessionFolder first = SessionFolder::prepare(data.path.string(), std::nullopt, "center", false, march5);
    first.writeRows(LabelRow{0, 1, 0.5, 0.5, "grid", "center", true, "white"}, std::nullopt);
    const fs::path expected =
        data.path / "sessions" / CollectionSessionIdentity::sessionDirectoryName(std::nullopt, march5);
    EXPECT_EQ(first.path(), expected);
    try {
        // Without a collection ID the name comes from the start date. A start 300 milliseconds
        // later still gives the same name, and prepare() must then fail instead of writing into
        // the first folder.
        SessionFolder::prepare(data.path.string(), std::nullopt, "center", false, march5 + std::chrono::milliseconds(300));
        ADD_FAILURE() << "second folder prepared";
    } catch (const CaptureEngineError& error) {
        EXPECT_EQ(error.description, "Session directory already exists: " + expected.string());
        EXPECT_EQ(error.reason, CaptureErrorReason::unspecified);
    }
    first.closeFiles();
    // Cuts off the header up to its line break. The row written before the refused attempt must
    // have survived it, which a reopened and truncated file would not show.
    EXPECT_EQ(readFile(expected / "labels.csv").substr(readFile(expected / "labels.csv").find('\n') + 1),
              "0,1.000000,0.500000,0.500000,grid,center,1,white\n");
}

TEST(SessionFolder, RefusesAnUnsafeHeadBucketBeforeCreatingAnything)
{
    for (const std::string headBucket : {"", "left,up", "left\n0,0"}) {
        SCOPED_TRACE(headBucket);
        TestFolder data;
        EXPECT_THROW(SessionFolder::prepare(data.path.string(), "abc", headBucket, true, march5), CaptureEngineError);
        // The text is checked before the first directory is made, so a refusal leaves no empty
        // sessions folder behind.
        EXPECT_FALSE(fs::exists(data.path / "sessions"));
    }
}

TEST(SessionFolder, RefusesACollectionIDThatIsNotOneFolderName)
{
    for (const std::string id : {"../escape", "a/b", ".."}) {
        SCOPED_TRACE(id);
        TestFolder data;
        EXPECT_THROW(SessionFolder::prepare(data.path.string(), id, "center", false, march5), UnsafeCollectionIDError);
        EXPECT_FALSE(fs::exists(data.path / "sessions"));
        // An unchecked "../escape" would land here, beside the sessions folder instead of inside
        // it.
        EXPECT_FALSE(fs::exists(data.path / "escape"));
    }
}

TEST(SessionFolder, PromotesThePartialConfigurationOverAStaleOne)
{
    TestFolder data;
    SessionFolder folder = SessionFolder::prepare(data.path.string(), "abc", "center", false, march5);
    // Keys come out sorted, indented by two spaces and without a final line break. The seed is a
    // string because 18446744073709551615, the largest unsigned 64-bit value, is more than a JSON
    // reader that uses doubles can hold exactly.
    folder.writePartialConfig({{"status", "recording"}, {"end_time", nullptr}, {"target_seed", "18446744073709551615"}});
    EXPECT_EQ(mode(folder.path() / "config.partial.json"), 0600u);
    EXPECT_EQ(readFile(folder.path() / "config.partial.json"),
              "{\n  \"end_time\": null,\n  \"status\": \"recording\",\n  \"target_seed\": \"18446744073709551615\"\n}");
    // A second write replaces the whole file: end_time and target_seed are gone from the promoted
    // result below.
    folder.writePartialConfig({{"status", "complete"}, {"training_ready", true}});
    // The temporary stream closes at the end of this statement, so the stale text is on disk
    // before the promotion.
    std::ofstream(folder.path() / "config.json") << "stale";

    folder.promotePartialConfig();
    EXPECT_FALSE(fs::exists(folder.path() / "config.partial.json"));
    EXPECT_EQ(readFile(folder.path() / "config.json"), "{\n  \"status\": \"complete\",\n  \"training_ready\": true\n}");
    // The first promotion used up the partial file, so a second call finds none and throws.
    EXPECT_THROW(folder.promotePartialConfig(), fs::filesystem_error);
}

}  // namespace
