// The participant application started over a recording that waits for its
// upload, one of whose files the upload does not read: a FIFO in place of
// the video, or a link in place of the labels. Signed in by its saved
// campaign, the application claims the collection again from the loopback
// server, stops the upload before anything of it is sent and says which file
// and why, in its log and in the workspace's notice. A FIFO opened for
// reading would have held the upload, and the application, for good. So too
// an upload record the application cannot read: one the disk fails to read
// is kept and nothing is sent, and one that cannot be decoded is set aside
// and the upload starts again to the end, as the server's own count of the
// parts it was sent shows. The runs end on the log lines themselves; nothing
// here waits on time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <xcb/xcb.h>

#include <QImage>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/tests/LoopbackControlPlaneProcess.h"
#include "DavivEruZiv/tests/LoopbackServerProgram.h"
#include "DavivEruZiv/tests/ProgramUntilWindow.h"
#include "DavivEruZiv/tests/ScreenshotSupport.h"
#include "DivorCaptureEngine/FixtureSession.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Campaign/CollectionCampaignStoring.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/UploadPlan.h"
#include "DivorMacCore/tests/RefusingFileSystem.h"
#include "DivorMacCore/tests/CampaignFixtures.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;

struct UnreadFileCase {
    const char* name;
    const char* file;
    // Puts something the upload does not read in the file's place.
    void (*plant)(const fs::path& file);
    // What the log line says of it after the file's name.
    const char* cause;
};

void PrintTo(const UnreadFileCase& c, std::ostream* out) { *out << c.name; }

const UnreadFileCase unreadFileCases[] = {
    {"FIFOInPlaceOfTheVideo", "video.mp4",
     [](const fs::path& file) {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
     },
     "it is not a regular file"},
    {"LinkInPlaceOfTheLabels", "labels.csv",
     [](const fs::path& file) {
         // A readable file of the same bytes behind it: only the link is at fault.
         fs::rename(file, file.parent_path().parent_path() / "labels-elsewhere.csv");
         fs::create_symlink(file.parent_path().parent_path() / "labels-elsewhere.csv", file);
     },
     "it is a link"},
};

// The X server's whole screen, or a null image when it cannot be read.
QImage grabScreen(xcb_connection_t* connection) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
        xcb_get_image_reply(connection,
                            xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                                          screen->width_in_pixels, screen->height_in_pixels, ~0U),
                            nullptr),
        &std::free);
    if (!image) return {};
    return QImage(xcb_get_image_data(image.get()), screen->width_in_pixels, screen->height_in_pixels,
                  QImage::Format_RGB32)
        .copy();
}

// Pixels of the colour the workspace marks a problem with: its notice's badge.
int problemPixels(const QImage& image) {
    const QRgb danger = Palette::danger().rgb();
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) count += (line[x] | 0xFF000000U) == danger ? 1 : 0;
    }
    return count;
}

// A badge of 20 pixels across holds some three hundred of them.
constexpr int problemShown = 150;

// What the X server draws, read again after each frame the program has
// drawn was taken, until the problem is on screen; the bound only turns a
// notice that never comes into a failure. Saved as `file` for a person to
// look at, whatever it shows.
bool problemDrawn(const std::string& display, const fs::path& file) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> owned(connection, &xcb_disconnect);
    if (xcb_connection_has_error(connection) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    QImage shown = grabScreen(connection);
    while (problemPixels(shown) < problemShown && std::chrono::steady_clock::now() < deadline) {
        shown = grabScreen(connection);
    }
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    shown.save(QString::fromStdString(file.string()));
    return problemPixels(shown) >= problemShown;
}

// The application's line for every part the background upload sent.
const std::string partSent = "[DavivEruZiv] background upload: uploaded ";

// The environment the application starts in, with the campaign it saved
// for the participant who recorded `recorded` in an earlier run.
std::map<std::string, std::optional<std::string>> signedInEnvironment(const AuthorizedCollectionSession& recorded,
                                                                      const fs::path& prefix,
                                                                      const std::string& display) {
    std::vector<std::string> acknowledged;
    for (const auto& point : recorded.policy.requiredAcknowledgements()) acknowledged.push_back(point.id);
    const CollectionCampaign campaign(LoopbackControlPlaneProcess::invitedEmail, "i***@strict.invalid",
                                      recorded.gazeProfileID, recorded.policy.version(), recorded.policy.hash,
                                      recorded.policy.retentionDefaultID(), acknowledged, "测试 参与者",
                                      LoopbackControlPlaneProcess::signaturePNG, {recorded.collectionID}, {},
                                      std::nullopt, CampaignFixtures::task("S1", 1));
    const std::map<std::string, std::optional<std::string>> environment = participantEnvironment(prefix, display);
    std::map<std::string, std::string> stores;
    for (const auto& [name, value] : environment) {
        if (value) stores[name] = *value;
    }
    CollectionCampaignStore::resolve(stores)->save(campaign);
    fs::create_directories(prefix / "runtime");
    fs::permissions(prefix / "runtime", fs::perms::owner_all);
    return environment;
}

class UnreadSessionFileProgram : public testing::TestWithParam<UnreadFileCase> {};

}  // namespace

TEST_P(UnreadSessionFileProgram, StopsTheUploadNamingTheFileAndWhyInItsLogAndNotice) {
    const UnreadFileCase& c = GetParam();
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    const LoopbackControlPlaneProcess server(serverProgram());
    // The saved campaign's address is claimed again for the waiting collection.
    ASSERT_EQ(server.post("/_test/configure", {{"onboarding_mode", "email_direct"}}), 200);
    // Recorded, consented and marked for upload in an earlier run.
    const AuthorizedCollectionSession recorded = server.authorizeNewCollection();
    const TestFolder prefix;
    const fs::path data = prefix.path / "data";
    const fs::path session =
        FixtureSession::write(data / "sessions" / recorded.collectionID, 12, 30, 320, 240);
    PendingUploadMarker(recorded.collectionID, recorded.gazeProfileID, "2026-12-14T06:00:00Z").save(session);
    c.plant(session / c.file);
    if (testing::Test::HasFatalFailure()) return;

    const std::string display = xvfb.displayName();
    const std::map<std::string, std::optional<std::string>> environment =
        signedInEnvironment(recorded, prefix.path, display);

    const std::string expectedLine = "[DavivEruZiv] upload stopped: sessionFile (cannot read " + std::string(c.file) +
                                     ": " + c.cause + ")";
    ProgramLaunch launch{
        .arguments = {"--control-plane", server.baseURL, "--data-dir", data.string()},
        .environment = environment,
        .workingDirectory = prefix.path,
    };
    // The stop is logged where the notice changes with it: once it is, the
    // screen is kept for a person to look at, and the run ends. So does a
    // part sent, which rules the stop out.
    bool drawn = false;
    launch.answered = [&](const std::string& output) {
        const bool stopped = output.find("upload stopped: ") != std::string::npos;
        if (stopped) {
            drawn = problemDrawn(display,
                                 ScreenshotSupport::folder() / ("unread-session-file-" + std::string(c.name) + ".png"));
        }
        return stopped || output.find(partSent) != std::string::npos;
    };
    launch.endingSignal = SIGTERM;
    const CapturedRun run = runCaptured(launch);

    EXPECT_EQ(run.output.find(partSent), std::string::npos) << "a part was sent: " << run;
    EXPECT_NE(run.output.find(expectedLine + "\n"), std::string::npos) << run;
    EXPECT_EQ(run.errorOutput, "");
    EXPECT_TRUE(drawn) << "the workspace never drew its problem notice; see the screenshot";
    // Nothing of the recording was sent, and nothing of it was lost.
    EXPECT_TRUE(fs::exists(fs::symlink_status(session / c.file))) << c.file;
    EXPECT_TRUE(fs::is_regular_file(session / (std::string(c.file) == "video.mp4" ? "labels.csv" : "video.mp4")));
}

INSTANTIATE_TEST_SUITE_P(Participant, UnreadSessionFileProgram, testing::ValuesIn(unreadFileCases),
                         [](const testing::TestParamInfo<UnreadFileCase>& c) { return c.param.name; });

namespace {

std::string fileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A recording waiting for its upload, five parts of 16 KiB of which the
// server took in an earlier run that was cut short; the application is
// started over it with its campaign saved.
class RecordOfAnEarlierUpload : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
        ASSERT_EQ(server.post("/_test/configure", {{"onboarding_mode", "email_direct"}}), 200);
        session = FixtureSession::write(prefix.path / "data" / "sessions" / recorded.collectionID, 90, 30, 320, 240);
        PendingUploadMarker(recorded.collectionID, recorded.gazeProfileID, "2026-12-14T06:00:00Z").save(session);
        const fs::path earlierToken = prefix.path / "earlier-token.json";
        CollectionTokenStore::resolve({{CollectionTokenStore::fileOverrideEnvironmentKey, earlierToken.string()}})
            ->save(CollectionToken{.token = recorded.collectionToken.value_or(""),
                                   .collectionID = recorded.collectionID,
                                   .maskedLabel = "i***@strict.invalid",
                                   .expiresAt = std::nullopt,
                                   .existingConsent = std::nullopt,
                                   .task = std::nullopt});
        const CapturedRun earlier = runCaptured(ProgramLaunch{
            .arguments = {"--upload-session", session.string(), "--control-plane", server.baseURL,
                          "--accept-consent", "--part-size-bytes", "16384", "--fail-after-parts", "5"},
            .environment = {{"ZORUZO_DIVOR_ALLOW_INSECURE_HTTP", "1"},
                            {"ZORUZO_DIVOR_TOKEN_FILE", earlierToken.string()},
                            {"XDG_CONFIG_HOME", (prefix.path / "earlier-config").string()},
                            {"LANG", "C.UTF-8"},
                            {"LC_ALL", "C.UTF-8"}}});
        ASSERT_EQ(earlier.exitCode, 1) << earlier;
        ASSERT_EQ(partsReceived(), 5) << earlier;
        environment = signedInEnvironment(recorded, prefix.path, xvfb.displayName());
    }

    int partsReceived() const { return server.get("/_test/parts").at("parts").get<int>(); }

    // The application against the server, ended as `launch` says, in the
    // part size of the earlier run, as one configuration gives both.
    CapturedRun runApplication(ProgramLaunch launch) const {
        launch.arguments = {"--control-plane", server.baseURL, "--data-dir", (prefix.path / "data").string(),
                            "--part-size-bytes", "16384"};
        for (const auto& [name, value] : environment) launch.environment.emplace(name, value);
        launch.workingDirectory = prefix.path;
        return runCaptured(launch);
    }

    fs::path record() const { return session / PersistedUploadState::fileName; }

    XvfbServer xvfb;
    const LoopbackControlPlaneProcess server{serverProgram()};
    const AuthorizedCollectionSession recorded = server.authorizeNewCollection();
    const TestFolder prefix;
    fs::path session;
    std::map<std::string, std::optional<std::string>> environment;
};

}  // namespace

TEST_F(RecordOfAnEarlierUpload, ThatCannotBeReadNowIsKeptAndTheApplicationSendsNothing) {
    const std::string kept = fileBytes(record());
    ProgramLaunch launch;
    for (const auto& [name, value] : RefusingFileSystem::readFailingFor(PersistedUploadState::fileName)) {
        launch.environment[name] = value;
    }
    // A part sent rules the stop out: the run ends on it too.
    launch.answered = [](const std::string& output) {
        return output.find("upload stopped: ") != std::string::npos || output.find(partSent) != std::string::npos;
    };
    launch.endingSignal = SIGTERM;
    const CapturedRun run = runApplication(launch);

    const std::string cause = "cannot read " + record().string() + ": Input/output error";
    EXPECT_NE(run.output.find("[DavivEruZiv] upload record " + record().string() + " cannot be read now (" + cause +
                              "); left in place for the next attempt\n"),
              std::string::npos)
        << run;
    EXPECT_NE(run.output.find("[DavivEruZiv] upload stopped: localData (the upload record cannot be read now, so "
                              "nothing is sent and it is kept for the next attempt: " +
                              cause + ")\n"),
              std::string::npos)
        << run;
    EXPECT_EQ(fileBytes(record()), kept);
    EXPECT_FALSE(fs::exists(record().string() + ".unreadable"));
    EXPECT_EQ(partsReceived(), 5) << run;
}

TEST_F(RecordOfAnEarlierUpload, ThatCannotBeDecodedIsSetAsideAndTheUploadStartsAgainToTheEnd) {
    const std::string damaged = R"({"schema_version": "upload-state-2", "garbage)";
    std::ofstream(record(), std::ios::trunc) << damaged;
    ProgramLaunch launch;
    launch.answered = [](const std::string& output) {
        return output.find("background upload: server quality check passed: ") != std::string::npos ||
               output.find("upload stopped: ") != std::string::npos;
    };
    launch.endingSignal = SIGTERM;
    const CapturedRun run = runApplication(launch);
    EXPECT_EQ(run.exitCode, 0) << run.ending;

    const std::string setAside = "[DavivEruZiv] upload record " + record().string() +
                                 " cannot be read (upload_state.json is not JSON); set aside as "
                                 "upload_state.json.unreadable, its upload starts afresh\n";
    EXPECT_NE(run.output.find(setAside), std::string::npos) << run;
    EXPECT_EQ(run.output.find("] upload record "), run.output.rfind("] upload record ")) << run;
    EXPECT_EQ(fileBytes(record().string() + ".unreadable"), damaged);
    const auto uploaded = PersistedUploadState::load(session);
    ASSERT_TRUE(uploaded) << run;
    EXPECT_EQ(uploaded->state, UploadState::trainingReady) << run;
    // Every part of the fresh start was sent once, the five of the earlier run
    // counted apart: nothing was taken as confirmed on the damaged record's
    // word, and the server completed the cut it was sent at once.
    EXPECT_EQ(run.output.find("the server refused the completion ("), std::string::npos) << run;
    EXPECT_EQ(uploaded->partSizeBytes, 16384);
    const auto manifestParts =
        UploadPlanner::partRanges(fs::file_size(session / "manifest.json"), uploaded->partSizeBytes).size();
    EXPECT_EQ(partsReceived(), 5 + uploaded->totalPartCount() + static_cast<int>(manifestParts)) << run;
}
