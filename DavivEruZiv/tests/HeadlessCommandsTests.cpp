// The headless commands with their services on the strict in-process control
// plane: which command runs, the lines it prints and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DavivEruZiv/CommandLine/HeadlessCommands.h"
#include "DavivEruZiv/Services/RuntimeError.h"
#include "DivorCaptureEngine/FixtureSession.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/ControlPlane/ControlPlaneURLPolicy.h"
#include "DivorMacCore/ControlPlane/FileCollectionTokenStore.h"
#include "DivorMacCore/Upload/UploadRunner.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorTestSupport/StrictControlPlaneTransport.h"
#include "InProcessTransports.h"
#include "LanguageScope.h"

namespace {

namespace fs = std::filesystem;

// Runs HeadlessCommands in process against a strict control plane, with data and token files in a
// test folder. A test may call run several times: the plane, the folder, arguments and lines carry
// over, while the services are built anew, so what one run leaves for the next passes through
// files and the plane.
class HeadlessCommandsTest : public testing::Test {
protected:
    HeadlessCommandsTest() {
        strict->withPlane([](StrictControlPlane& p) { p.onboardingMode = "email_direct"; });
        arguments.config.dataDir = (folder.path / "data").string();
        arguments.onboarding.email = StrictControlPlane::firstSeedEmail;
    }

    // The environment entry points the token store at a file in the test folder, so a test can
    // read the token back.
    CollectionServices services() const {
        return CollectionServices({{CollectionTokenStore::fileOverrideEnvironmentKey, tokenFile().string()}},
                                  std::make_shared<InProcessTransports>(strict));
    }
    fs::path tokenFile() const { return folder.path / "token.json"; }
    std::size_t requestCount() {
        return strict->withPlane([](StrictControlPlane& p) { return p.requestLog.size(); });
    }

    std::optional<int> run() {
        return HeadlessCommands::run(arguments, services(), [this](const std::string& line) { lines.push_back(line); });
    }

    // The command's failure text; empty when it did not fail.
    std::string failure() {
        try {
            run();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    const std::string controlPlane = "https://cp.strict.invalid";
    std::shared_ptr<StrictControlPlaneTransport> strict = std::make_shared<StrictControlPlaneTransport>();
    TestFolder folder;
    Arguments arguments;
    std::vector<std::string> lines;
};

TEST_F(HeadlessCommandsTest, NothingRequestedReturnsNothing) {
    // describePlan alone is not one of the commands handled here, so run returns no exit code and
    // prints nothing.
    arguments.describePlan = true;
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_TRUE(lines.empty());
}

TEST_F(HeadlessCommandsTest, OnboardPrintsFourLinesAndKeepsTheTokenOutOfThem) {
    arguments.onboardIdentity = true;
    arguments.onboarding.controlPlane = controlPlane;
    // A lower command's options are ignored.
    arguments.uploadSession = (folder.path / "elsewhere").string();
    arguments.simulateLaunch = true;
    EXPECT_EQ(run(), 0);

    // Read back from the file by a separate store, since the id printed below is not known
    // beforehand.
    const auto stored = FileCollectionTokenStore(tokenFile()).load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[onboard] onboarding_mode=email_direct",
                         "[onboard] masked_label=i***@strict.invalid",
                         "[onboard] collection_id=" + stored->collectionID,
                         "[onboard] token_store=file(" + tokenFile().string() + ")",
                     }));
    for (const auto& line : lines) EXPECT_EQ(line.find(stored->token), std::string::npos);
    EXPECT_EQ(strict->withPlane([](StrictControlPlane& p) { return p.claimRequests; }), 1);
}

TEST_F(HeadlessCommandsTest, OnboardRefusals) {
    // Each row lists the lines printed before the failure. The last row has one, because the
    // onboarding mode comes out before the address is checked; its expected text is taken from the
    // URL policy itself.
    const struct {
        const char* name;
        std::optional<std::string> controlPlane;
        std::optional<std::string> email;
        std::vector<std::string> lines;
        std::string failure;
    } cases[] = {
        {"NoControlPlaneNorEmail", std::nullopt, std::nullopt, {}, "--onboard needs --control-plane"},
        {"NoEmail", "https://cp.strict.invalid", std::nullopt, {}, "--onboard needs --email"},
        // A control plane from the bundle configuration has not been checked yet.
        {"PlainHTTPToARemoteHost", "http://cp.example.org", "a@b.c", {"[onboard] onboarding_mode=email_direct"},
         ControlPlaneURLPolicy::check("http://cp.example.org", false)->what()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        arguments.onboardIdentity = true;
        // Both optionals are overwritten on every pass, also with nothing, so the constructor's
        // seeded email and the previous row's values do not leak in.
        arguments.onboarding.controlPlane = c.controlPlane;
        arguments.onboarding.email = c.email;
        EXPECT_EQ(failure(), c.failure);
        EXPECT_EQ(lines, c.lines);
        // Refused before a request is made, so there is no token to store either.
        EXPECT_EQ(requestCount(), 0u);
        EXPECT_FALSE(fs::exists(tokenFile()));
    }
}

TEST_F(HeadlessCommandsTest, SimulatedLaunchWithNothingToResumeNeedsNoControlPlane) {
    arguments.simulateLaunch = true;
    arguments.uploadSession = (folder.path / "elsewhere").string();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[launch] data_root=" + (folder.path / "data").string(),
                         "[launch] route=new_collection",
                         "[launch] nothing to resume; a new collection would start here",
                     }));
    EXPECT_EQ(requestCount(), 0u);
}

TEST_F(HeadlessCommandsTest, SimulatedLaunchResumesTheNewestUnfinishedUpload) {
    // A claimed collection whose upload the drill stopped after two parts.
    arguments.onboardIdentity = true;
    arguments.onboarding.controlPlane = controlPlane;
    ASSERT_EQ(run(), 0);
    const std::string collectionID = FileCollectionTokenStore(tokenFile()).load()->collectionID;
    // The folder lies in data/sessions under the collection's id, where the later launch has to
    // find it without being told.
    const fs::path session =
        FixtureSession::write(folder.path / "data" / "sessions" / collectionID, 12, 30, 320, 240);
    arguments.onboardIdentity = false;
    arguments.uploadSession = session.string();
    arguments.onboarding.acceptConsentNonInteractively = true;
    // Stopping after two parts leaves an unfinished upload only if the session has more than two;
    // smaller parts make more of them.
    arguments.onboarding.partSizeBytes = 16384;
    arguments.onboarding.failAfterParts = 2;
    EXPECT_THROW(run(), UploadRunnerError);
    // Read from the state the failed run left on disk; the same count goes into the progress line
    // as 2/total.
    const int total = PersistedUploadState::load(session)->totalPartCount();

    // The launch must find the session by itself, must not stop after two parts again, and first
    // has to run without a control plane.
    arguments.uploadSession.reset();
    arguments.onboarding.failAfterParts.reset();
    arguments.onboarding.controlPlane.reset();
    arguments.simulateLaunch = true;
    lines.clear();
    const std::vector<std::string> found = {
        "[launch] data_root=" + (folder.path / "data").string(),
        "[launch] route=resume_upload",
        "[launch] session=" + session.string(),
        "[launch] collection_id=" + collectionID,
        "[launch] progress_before=2/" + std::to_string(total),
    };
    // The route is worked out without a control plane, so the five lines are printed before its
    // absence ends the command.
    EXPECT_EQ(failure(), "--simulate-launch needs --control-plane to actually resume");
    EXPECT_EQ(lines, found);

    arguments.onboarding.controlPlane = controlPlane;
    lines.clear();
    EXPECT_EQ(run(), 0);
    // At least nine lines: five found, one for resuming and three at the end, so the checks below
    // stay in range and do not read a line twice.
    ASSERT_GT(lines.size(), found.size() + 3);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), found);
    EXPECT_EQ(lines[5], "[launch] resuming collection " + collectionID + " with consent consent_strict_1");
    EXPECT_EQ(lines[lines.size() - 3], "[launch] client_state=training_ready server_status=training_ready");
    EXPECT_EQ(lines[lines.size() - 2], "[launch] collection_id=" + collectionID);
    EXPECT_EQ(lines.back().rfind("[launch] parts_uploaded_this_run=", 0), 0u);
}

TEST_F(HeadlessCommandsTest, UploadEndsWithItsOutcomeAndTheCompletionLine) {
    // The completion line at the end depends on the language in force, so it has to be fixed.
    LanguageScope english(AppLanguage::english);
    arguments.onboardIdentity = true;
    arguments.onboarding.controlPlane = controlPlane;
    ASSERT_EQ(run(), 0);
    const std::string collectionID = FileCollectionTokenStore(tokenFile()).load()->collectionID;
    // Written with a trailing separator and a detour: the folder's own name counts.
    FixtureSession::write(folder.path / "data" / "sessions" / collectionID, 12, 30, 320, 240);
    arguments.onboardIdentity = false;
    // std::filesystem gives an empty filename for a path with a trailing slash, so taking the last
    // component as it stands would lose the id.
    arguments.uploadSession = (folder.path / "data" / "x" / ".." / "sessions" / collectionID).string() + "/";
    arguments.onboarding.acceptConsentNonInteractively = true;
    lines.clear();
    EXPECT_EQ(run(), 0);

    // Guards lines[0] and the iterator five before the end, which would be out of range on a
    // shorter list.
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "[upload] collection " + collectionID + " opened, status=pending_consent");
    const std::vector<std::string> last(lines.end() - 5, lines.end());
    EXPECT_EQ(last[0], "[upload] client_state=training_ready server_status=training_ready");
    EXPECT_EQ(last[1], "[upload] collection_id=" + collectionID);
    // The manifest path is checked at both ends, the line's prefix and the collection's folder,
    // and left open between them.
    EXPECT_EQ(last[2].rfind("[upload] manifest=", 0), 0u);
    EXPECT_TRUE(last[2].ends_with("/" + collectionID + "/manifest.json")) << last[2];
    EXPECT_EQ(last[3].rfind("[upload] parts_uploaded_this_run=", 0), 0u);
    EXPECT_EQ(last[4], "[upload] This session has been uploaded.");
}

}  // namespace
