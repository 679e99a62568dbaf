// Session files that are not plain files, in place of the recorder's own: a
// FIFO would hold the upload until someone writes into it, a link to
// /dev/zero would be hashed for ever, a link to another file would send that
// file. Planning and sending must refuse each at once, naming the file, and
// send nothing of it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "DivorMacCore/Foundation/DateText.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/UploadPlan.h"
#include "DivorMacCore/Upload/UploadRunner.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorMacCore/tests/UploadFixtures.h"

namespace {

namespace fs = std::filesystem;
using UploadFixtures::FakeControlPlane;

// One case: which session file is replaced, how, and the exact error expected for it. The same
// cases run with the file replaced before planning and in the middle of sending.
struct PlantedFile {
    std::string name;
    std::string relativePath;
    // Replaces the folder's file; `root` is outside the session folder.
    std::function<void(const fs::path& file, const fs::path& root)> plant;
    // Ends the message after the file's name, as in "cannot read video.mp4: it is a link", so it
    // must match the thrown text word for word.
    std::string reason;
    UploadPlanError::UnreadableArtifact::Kind kind;
};
void PrintTo(const PlantedFile& c, std::ostream* out) { *out << c.name; }

void replaceWithFIFO(const fs::path& file, const fs::path&) {
    // The real file has to go first, since mkfifo fails on a path that exists.
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
}

void replaceWithLinkToDevZero(const fs::path& file, const fs::path&) {
    fs::remove(file);
    fs::create_symlink("/dev/zero", file);
}

// The link's target is a plain file of someone else's, of the same size.
void replaceWithLinkToAnotherFile(const fs::path& file, const fs::path& root) {
    // The size is taken before the file is removed. With an equal size, a comparison of sizes
    // would notice nothing, so the refusal has to come from the link itself.
    const std::string bytes = UploadFixtures::readFile(file);
    UploadFixtures::writeFile(root / "secret.txt", std::string(bytes.size(), 's'));
    fs::remove(file);
    fs::create_symlink(root / "secret.txt", file);
}

void replaceWithFolder(const fs::path& file, const fs::path&) {
    fs::remove(file);
    fs::create_directory(file);
}

// Both links are expected to be reported as links, though one leads to a device and the other to a
// plain file: the entry itself is judged, not what it points to. The FIFO and the folder share the
// other kind.
const PlantedFile plantedFiles[] = {
    {"VideoIsAFIFO", "video.mp4", replaceWithFIFO, "it is not a regular file",
     UploadPlanError::UnreadableArtifact::Kind::notRegular},
    {"VideoLinksToDevZero", "video.mp4", replaceWithLinkToDevZero, "it is a link",
     UploadPlanError::UnreadableArtifact::Kind::link},
    {"LabelsLinkToAnotherFile", "labels.csv", replaceWithLinkToAnotherFile, "it is a link",
     UploadPlanError::UnreadableArtifact::Kind::link},
    {"ConfigIsAFolder", "config.json", replaceWithFolder, "it is not a regular file",
     UploadPlanError::UnreadableArtifact::Kind::notRegular},
};

// A video of three parts of 4 bytes.
const std::string threePartVideo = "VIDEO-BYTES!";

// Holds one fake server that outlives the runners made from it. A test sets the server's intercept
// before the run and reads what arrived after it, even when the run ended in an exception.
struct PlantedFileUpload {
    UploadRunner runner(const fs::path& folder, std::int64_t partSize) {
        UploadRunner::Options options;
        options.partSizeBytes = partSize;
        // No wait between polls, and the clock below stands still, so a run does not depend on
        // real time.
        options.pollIntervalSeconds = 0;
        auto client = std::make_shared<ControlPlaneClient>(FakeControlPlane::baseURL, server, UploadFixtures::token);
        return UploadRunner(folder, UploadFixtures::authorized(), client, CollectorBuildInfo::current(),
                            HostFacts{"Debian 12", "ThinkPad"}, options, [](const std::string&) {},
                            [] { return DateText::Clock::time_point(std::chrono::seconds(1797000000)); });
    }
    std::shared_ptr<FakeControlPlane> server = std::make_shared<FakeControlPlane>();
};

// Compares the structured value as well as the message, because callers can rely on either one.
void expectNamed(const UploadPlanError& error, const PlantedFile& c) {
    EXPECT_EQ(error.value, UploadPlanError::Case(UploadPlanError::UnreadableArtifact{c.relativePath, c.reason, c.kind}));
    EXPECT_EQ(std::string(error.what()), "cannot read " + c.relativePath + ": " + c.reason);
}

class PlantedSessionFile : public testing::TestWithParam<PlantedFile> {
protected:
    TestFolder root;
    // Must stay below root: members are initialised in the order they are declared, and this one
    // creates the session inside root's path.
    const fs::path folder = UploadFixtures::makeSession(root.path, threePartVideo);
};

TEST_P(PlantedSessionFile, IsRefusedByNameWhenTheUploadIsPlannedAndNothingIsSent) {
    GetParam().plant(folder / GetParam().relativePath, root.path);
    try {
        UploadPlanner::plan(folder, UploadFixtures::objectPrefix, 4);
        // Reached only if planning did not throw. It ends the test there, and an exception of
        // another type is not caught here, so GoogleTest reports it as a failure.
        FAIL() << "planned";
    } catch (const UploadPlanError& error) {
        expectNamed(error, GetParam());
    }

    // The file is still in place from the first half. The runner must give the same error as the
    // planner, and before its first request, which the empty request list proves.
    PlantedFileUpload harness;
    try {
        harness.runner(folder, 4).run();
        FAIL() << "uploaded";
    } catch (const UploadPlanError& error) {
        expectNamed(error, GetParam());
    }
    EXPECT_TRUE(harness.server->requests.empty()) << "no request is made for a session with such a file";
}

TEST_P(PlantedSessionFile, PlantedAfterTheFirstPartIsRefusedByNameBeforeItsNextPartIsSent) {
    PlantedFileUpload harness;
    // Once the first part of every file is stored, the file is replaced.
    bool planted = false;
    // Runs inside the request that carries the file's first part, whose bytes have been read by
    // then. The flag makes the replacement happen once; a second call would fail or plant over the
    // planted file. Returning nullopt leaves the answer to the fake server, so that part is stored
    // as usual.
    harness.server->intercept = [&](const HTTPRequest& request) -> std::optional<HTTPResponse> {
        if (!planted && request.method == "PUT" && request.url.find(GetParam().relativePath) != std::string::npos) {
            planted = true;
            GetParam().plant(folder / GetParam().relativePath, root.path);
        }
        return std::nullopt;
    };
    try {
        harness.runner(folder, 4).run();
        FAIL() << "uploaded";
    } catch (const UploadPlanError& error) {
        expectNamed(error, GetParam());
    }
    ASSERT_TRUE(planted);
    int sentOfTheFile = 0;
    for (const auto& [key, number] : harness.server->partBodies) {
        sentOfTheFile += key == UploadFixtures::objectPrefix + "/" + GetParam().relativePath ? 1 : 0;
    }
    EXPECT_EQ(sentOfTheFile, 1) << "only the part sent before the file was replaced";
    const auto record = PersistedUploadState::load(folder);
    ASSERT_TRUE(record);
    // At least one and not exactly one, because parts of other files may have been confirmed
    // before the refusal. The record must load from the folder after the failed run, so a later
    // run can build on it.
    EXPECT_GE(record->confirmedPartCount(), 1) << "what was confirmed stays confirmed";
}

INSTANTIATE_TEST_SUITE_P(UploadPlan, PlantedSessionFile, testing::ValuesIn(plantedFiles),
                         [](const testing::TestParamInfo<PlantedFile>& c) { return c.param.name; });

TEST(UploadPlan, AFileOfAnotherSizeWhenAPartIsSentIsRefusedByName) {
    TestFolder root;
    const fs::path folder = UploadFixtures::makeSession(root.path, threePartVideo);
    PlantedFileUpload harness;
    bool shortened = false;
    harness.server->intercept = [&](const HTTPRequest& request) -> std::optional<HTTPResponse> {
        if (!shortened && request.method == "PUT") {
            shortened = true;
            // Cuts the 12 byte video to 5 during the first upload. The second part would cover
            // bytes 4 to 7, of which only byte 4 is left, so sending must notice the changed size
            // instead of sending a short part.
            fs::resize_file(folder / "video.mp4", 5);
        }
        return std::nullopt;
    };
    try {
        harness.runner(folder, 4).run();
        FAIL() << "uploaded";
    } catch (const UploadPlanError& error) {
        EXPECT_EQ(error.value, UploadPlanError::Case(UploadPlanError::UnreadableArtifact{
                                   "video.mp4", "it is 5 bytes now, not the 12 planned",
                                   UploadPlanError::UnreadableArtifact::Kind::changed}));
    }
    // Only the part already under way counts; nothing follows once the size differs.
    EXPECT_EQ(harness.server->partUploads(), 1);
}

}  // namespace
