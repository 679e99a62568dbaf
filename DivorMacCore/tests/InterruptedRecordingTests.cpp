// Which session folders a crash or a kill left in the middle of a recording,
// and which belong to some other step.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DivorMacCore/Upload/InterruptedRecording.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Serves by default as both the folder name and the session_id, which have to agree for a folder
// to be taken.
const std::string crashedCollection = "col_0123456789abcdef";

// The state of a recording under way: status "recording", no end time, and a task. The cases below
// spoil one of these properties at a time to show which ones count.
json recordingConfiguration(const std::string& sessionID = crashedCollection) {
    return {{"session_id", sessionID},
            {"status", "recording"},
            {"training_ready", false},
            {"total_frames", 0},
            {"end_time", nullptr},
            {"task", {{"session_code", "S1"}}}};
}

// Truncates an existing file, so a case can overwrite what a helper wrote. The temporary stream
// closes at the end of the statement, and the text is there for the next step. The parent folder
// must already exist.
void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// What SIGSEGV eight seconds into a recording leaves: the video so far, the
// labels so far and the configuration written at the start.
fs::path crashedRecording(const fs::path& dataRoot, const std::string& name = crashedCollection,
                          const json& configuration = recordingConfiguration()) {
    const fs::path folder = dataRoot / "sessions" / name;
    fs::create_directories(folder);
    write(folder / "video.mp4", std::string(4096, 'v'));
    write(folder / "labels.csv", "frame_id,timestamp,target_x,target_y,mode,head_bucket,is_valid,bg_type\n");
    // The session_id is not derived from `name`: a caller that passes another name must pass a
    // matching configuration, or the folder is refused for the mismatch.
    write(folder / "config.partial.json", configuration.dump(2));
    return folder;
}

// What a crash between the folder's creation and its first configuration
// leaves: labels.csv with its header alone.
fs::path crashedBeforeItsConfiguration(const fs::path& dataRoot, const std::string& name = crashedCollection) {
    const fs::path folder = dataRoot / "sessions" / name;
    fs::create_directories(folder);
    write(folder / "labels.csv", "frame_id,timestamp,target_x,target_y,mode,head_bucket,is_valid,bg_type\n");
    return folder;
}

// `make` builds the folder below a data root and returns its path; `interrupted` is the answer
// expected from both scanner functions.
struct FolderCase {
    std::string name;
    std::function<fs::path(const fs::path& dataRoot)> make;
    bool interrupted;
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

json configurationWith(const char* key, json value) {
    json configuration = recordingConfiguration();
    configuration[key] = std::move(value);
    return configuration;
}

// Nearly every case starts from one of the two crash states and changes it slightly, so the
// expected answer turns on that change. With a partial configuration, its contents and the marker
// files of other steps decide. Without one, a folder is taken only if it holds no more than the
// first files of a recording, with no label rows and nothing unknown.
const std::vector<FolderCase> folderCases = {
    {"CrashedRecording", [](const fs::path& root) { return crashedRecording(root); }, true},
    {"CrashedBeforeTheFirstFrame",
     [](const fs::path& root) {
         const fs::path folder = crashedRecording(root);
         // The video is not required: the configuration alone shows that a recording had begun.
         fs::remove(folder / "video.mp4");
         return folder;
     },
     true},
    {"FinishedAsFailed",
     [](const fs::path& root) {
         return crashedRecording(root, crashedCollection, configurationWith("status", "failed"));
     },
     false},
    {"FinishedAsAborted",
     [](const fs::path& root) {
         return crashedRecording(root, crashedCollection, configurationWith("status", "aborted"));
     },
     false},
    {"TrainingReadyWithItsConfiguration",
     [](const fs::path& root) {
         const fs::path folder = crashedRecording(root);
         // The partial configuration still says "recording", so the mere presence of config.json
         // settles the answer.
         write(folder / "config.json", "{}");
         return folder;
     },
     false},
    {"UploadUnderWay",
     [](const fs::path& root) {
         const fs::path folder = crashedRecording(root);
         // Again the partial configuration is untouched; this file alone makes the folder the
         // upload's business.
         write(folder / "upload_state.json", "{}");
         return folder;
     },
     false},
    {"MarkedForUpload",
     [](const fs::path& root) {
         const fs::path folder = crashedRecording(root);
         write(folder / "pending_upload.json", "{}");
         return folder;
     },
     false},
    {"StandaloneRecordingWithoutATask",
     [](const fs::path& root) {
         // Folder name and session_id agree here, so the refusal does not come from a mismatch
         // between them.
         json configuration = recordingConfiguration("session_20260305_140709");
         configuration.erase("task");
         return crashedRecording(root, "session_20260305_140709", configuration);
     },
     false},
    {"ConfigurationOfAnotherCollection",
     [](const fs::path& root) {
         return crashedRecording(root, crashedCollection, recordingConfiguration("col_fedcba9876543210"));
     },
     false},
    {"NoPartialConfiguration",
     [](const fs::path& root) {
         const fs::path folder = crashedRecording(root);
         // labels.csv still holds only its header, but video.mp4 is there as well, so this does
         // not pass as a crash before the first configuration.
         fs::remove(folder / "config.partial.json");
         return folder;
     },
     false},
    {"DamagedPartialConfiguration",
     [](const fs::path& root) {
         const fs::path folder = crashedRecording(root);
         // Cut off in the middle of a string. The scanner must answer false and not let a parse
         // error out.
         write(folder / "config.partial.json", "{\"status\": \"recor");
         return folder;
     },
     false},
    {"FolderNameThatIsNoCollection",
     [](const fs::path& root) {
         // Folder and configuration name the same session, which leaves the name itself, with its
         // space, as the reason.
         return crashedRecording(root, "a b", recordingConfiguration("a b"));
     },
     false},
    {"CrashedBeforeItsConfiguration", [](const fs::path& root) { return crashedBeforeItsConfiguration(root); }, true},
    {"CrashedBeforeItsConfigurationWithTimingAndAHalfWrittenConfiguration",
     [](const fs::path& root) {
         const fs::path folder = crashedBeforeItsConfiguration(root);
         write(folder / "timing.csv", "frame_id,capture_pts\n");
         // An unfinished temporary file of the configuration does not count as a configuration,
         // and it does not count as a foreign file either.
         write(folder / ".config.partial.json.tmp-0123abcd", "{\"sess");
         return folder;
     },
     true},
    {"CrashedWhileWritingItsLabelsHeader",
     [](const fs::path& root) {
         const fs::path folder = crashedBeforeItsConfiguration(root);
         fs::remove(folder / "labels.csv");
         // The text is a beginning of the labels header, so it can stand in for the missing
         // labels.csv.
         write(folder / ".labels.csv.tmp-4f2a91c0", "frame_id,timestamp,tar");
         return folder;
     },
     true},
    {"CrashedBeforeItsLabelsHeaderReachedTheDisk",
     [](const fs::path& root) {
         const fs::path folder = crashedBeforeItsConfiguration(root);
         fs::remove(folder / "labels.csv");
         // An empty temporary is accepted as well: nothing in it goes beyond the header.
         write(folder / ".labels.csv.tmp-4f2a91c0", "");
         return folder;
     },
     true},
    {"LabelsTemporaryThatIsNoHeader",
     [](const fs::path& root) {
         const fs::path folder = crashedBeforeItsConfiguration(root);
         fs::remove(folder / "labels.csv");
         // The whole header is followed by a row for frame 0, so the temporary is more than a
         // cut-off header and the folder is left alone.
         write(folder / ".labels.csv.tmp-4f2a91c0", "frame_id,timestamp,target_x,target_y,mode,head_bucket,is_valid,"
                                                     "bg_type\n0,10.000000,0.1,0.1,grid,center,1,split\n");
         return folder;
     },
     false},
    {"OnlyATimingFile",
     [](const fs::path& root) {
         const fs::path folder = crashedBeforeItsConfiguration(root);
         fs::remove(folder / "labels.csv");
         // A timing file is tolerated beside labels.csv but is not enough without it or its
         // temporary.
         write(folder / "timing.csv", "frame_id,capture_pts\n");
         return folder;
     },
     false},
    {"MadeButNotYetLockedByItsRecorder",
     [](const fs::path& root) {
         const fs::path folder = root / "sessions" / crashedCollection;
         // An empty folder looks the same whether its recorder died or is just starting, so it
         // must not be taken.
         fs::create_directories(folder);
         return folder;
     },
     false},
    {"NoConfigurationButALabelRow",
     [](const fs::path& root) {
         const fs::path folder = crashedBeforeItsConfiguration(root);
         // Appending keeps the header and adds one row. A recorded frame without a configuration
         // does not fit a crash before the configuration was written.
         std::ofstream(folder / "labels.csv", std::ios::app) << "0,10.000000,0.100000,0.100000,grid,center,1,split\n";
         return folder;
     },
     false},
    {"NoConfigurationAndAFileOfSomeoneElse",
     [](const fs::path& root) {
         const fs::path folder = crashedBeforeItsConfiguration(root);
         // One unknown file is enough to refuse the folder, although everything else matches the
         // early crash.
         write(folder / "notes.txt", "mine");
         return folder;
     },
     false},
    {"NoConfigurationAndLabelsThatAreALink",
     [](const fs::path& root) {
         const fs::path elsewhere = crashedBeforeItsConfiguration(root / "elsewhere");
         const fs::path folder = root / "sessions" / crashedCollection;
         fs::create_directories(folder);
         // The target holds exactly the header that would be accepted, so only a scanner that does
         // not follow the link gives the expected answer.
         fs::create_symlink(elsewhere / "labels.csv", folder / "labels.csv");
         return folder;
     },
     false},
    {"StandaloneRecordingBeforeItsConfiguration",
     [](const fs::path& root) { return crashedBeforeItsConfiguration(root, "session_20260305_140709"); },
     false},
    {"NoConfigurationInAFolderNotNamedAsACollection",
     [](const fs::path& root) { return crashedBeforeItsConfiguration(root, "col_strict_1"); },
     false},
    {"LinkToARecordingElsewhere",
     [](const fs::path& root) {
         const fs::path elsewhere = crashedRecording(root / "elsewhere");
         fs::create_directories(root / "sessions");
         // The folder behind the link would be taken on its own, and the link carries the right
         // name; being a link is the only difference. The target lies under "elsewhere", outside
         // the sessions folder being scanned.
         fs::create_directory_symlink(elsewhere, root / "sessions" / crashedCollection);
         return root / "sessions" / crashedCollection;
     },
     false},
};

class InterruptedRecordingFolder : public testing::TestWithParam<FolderCase> {};

TEST_P(InterruptedRecordingFolder, IsTakenOnlyWhenNoOtherStepOwnsIt) {
    TestFolder root;
    const fs::path folder = GetParam().make(root.path);
    EXPECT_EQ(InterruptedRecordingScanner::isInterrupted(folder), GetParam().interrupted);
    // Each root has a single entry in its sessions folder, so the scan must return that folder or
    // nothing. Checking both functions keeps the scan and the single-folder test from drifting
    // apart.
    const std::vector<fs::path> expected =
        GetParam().interrupted ? std::vector<fs::path>{folder} : std::vector<fs::path>{};
    EXPECT_EQ(InterruptedRecordingScanner::candidates(root.path), expected);
}

INSTANTIATE_TEST_SUITE_P(Upload, InterruptedRecordingFolder, testing::ValuesIn(folderCases),
                         [](const testing::TestParamInfo<FolderCase>& c) { return c.param.name; });

TEST(InterruptedRecordingScanner, ADataRootWithoutSessionsHasNone) {
    TestFolder root;
    EXPECT_TRUE(InterruptedRecordingScanner::candidates(root.path).empty());
    // A data root that does not exist gives an empty list too, without a filesystem exception.
    EXPECT_TRUE(InterruptedRecordingScanner::candidates(root.path / "missing").empty());
}

}  // namespace
