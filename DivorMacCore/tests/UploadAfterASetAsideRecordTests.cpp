// The upload of a folder whose record was set aside, against the strict
// plane: it keeps every part it took under its number until a part of the
// same number replaces it, and assembles an object from all it holds, so a
// part of an earlier cut left behind the new ones changes the object. The
// files are a few hundred bytes, so that even the replacing cut (one byte a
// part here) stays quick.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "DivorMacCore/ControlPlane/ConsentDecision.h"
#include "DivorMacCore/Foundation/DateText.h"
#include "DivorMacCore/Upload/UnreadableUploadRecord.h"
#include "DivorMacCore/Upload/UploadRunner.h"
#include "DivorMacCore/tests/TestFiles.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorTestSupport/StrictControlPlaneTransport.h"

namespace {

namespace fs = std::filesystem;
using S = UploadState;
using Route = StrictControlPlane::Route;

class UploadAfterASetAsideRecord : public testing::Test {
protected:
    static inline const std::string origin = "https://control.strict.invalid";
    static inline const std::string longCamera = "Integrated Camera of a Long Product Name";
    static inline const std::string shortCamera = "Camera";

    UploadAfterASetAsideRecord() : authorized(authorizeNewCollection()), folder(root.path / authorized.collectionID) {
        fs::create_directories(folder);
        std::string video(300, '\0');
        for (std::size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>((i * 131 + 7) & 0xff);
        TestFiles::writeFile(folder / "video.mp4", video);
        TestFiles::writeFile(folder / "labels.csv", "frame_id,timestamp\n0,0.0\n1,0.0333\n2,0.0667\n");
        writeConfig(longCamera);
    }

    // The same length whatever the camera's name: only the manifest, which
    // names the camera, changes length with it.
    void writeConfig(const std::string& camera) {
        std::string config = nlohmann::json{{"camera_name", camera},
                                            {"planned_frames", 3},
                                            {"session_id", authorized.collectionID},
                                            {"status", "complete"},
                                            {"total_frames", 3},
                                            {"training_ready", true}}
                                 .dump();
        config.append(longCamera.size() - camera.size(), ' ');
        TestFiles::writeFile(folder / "config.json", config);
    }

    AuthorizedCollectionSession authorizeNewCollection() const {
        const auto post = [this](const std::string& path, const nlohmann::json& body) {
            return strict->send(HTTPRequest("POST", origin + path, {{"Content-Type", "application/json"}}, body.dump()));
        };
        EXPECT_EQ(post("/v1/onboarding/request-otp", {{"email", StrictControlPlane::firstSeedEmail}}).statusCode, 200);
        const HTTPResponse verified = post("/v1/onboarding/verify", {{"email", StrictControlPlane::firstSeedEmail},
                                                                     {"code", StrictControlPlane::oneTimeCode}});
        const std::string token = nlohmann::json::parse(verified.body).at("collection_token");
        const ControlPlaneClient client(origin, strict, token, false);
        const PendingCollectionSession pending = client.createSession(CollectorBuildInfo::current());
        std::vector<std::string> acknowledgements;
        for (const auto& point : pending.policy.requiredAcknowledgements()) acknowledgements.push_back(point.id);
        const ConsentDecision decision(true, pending.policy.retentionDefaultID(), acknowledgements, "测试 参与者",
                                       "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
        const ConsentReference consent =
            client.submitConsent(pending.collectionID, pending.policy, decision, "2026-12-14T06:00:00Z");
        return AuthorizedCollectionSession(pending.collectionID, pending.gazeProfileID, pending.objectPrefix,
                                           pending.policy, consent, token);
    }

    UploadOutcome upload(std::int64_t partSize, std::optional<int> stopAfterParts = std::nullopt) {
        UploadRunner::Options options;
        options.partSizeBytes = partSize;
        options.pollIntervalSeconds = 0;
        options.failAfterConfirmedParts = stopAfterParts;
        auto client = std::make_shared<ControlPlaneClient>(origin, strict, authorized.collectionToken, false);
        return UploadRunner(folder, authorized, client, CollectorBuildInfo::current(), HostFacts{"Debian 12", "ThinkPad"},
                            options, [this](const std::string& line) { logs.push_back(line); },
                            [] { return DateText::Clock::time_point(std::chrono::seconds(1797000000)); })
            .run();
    }

    // An earlier upload that sent every part and its manifest in parts of
    // `partSize`; its completion never came.
    void earlierUploadToItsCompletion(std::int64_t partSize) {
        strict->failNext(Route::complete, 1, 503);
        EXPECT_THROW(upload(partSize), ControlPlaneError);
        ASSERT_EQ(PersistedUploadState::load(folder)->state, S::manifestUploaded);
    }

    void damageRecord() const {
        TestFiles::writeFile(PersistedUploadState::url(folder), R"({"schema_version": "upload-state-2", "garbage)");
    }

    std::size_t partsHeld() { return strict->withPlane([](StrictControlPlane& plane) { return plane.putPartLog.size(); }); }
    int completions() {
        return strict->withPlane([](StrictControlPlane& plane) {
            return static_cast<int>(std::count_if(plane.requestLog.begin(), plane.requestLog.end(),
                                                  [](const auto& request) { return request.path.ends_with("/complete"); }));
        });
    }
    bool loggedStarting(const std::string& start) const {
        return std::any_of(logs.begin(), logs.end(), [&](const std::string& line) { return line.starts_with(start); });
    }

    // What the server assembles of every object is exactly the folder's file.
    void expectServerHoldsTheFolder() {
        for (const std::string name : {"video.mp4", "labels.csv", "config.json", "manifest.json"}) {
            SCOPED_TRACE(name);
            const auto assembled = strict->withPlane(
                [&](StrictControlPlane& plane) { return plane.assembledData(authorized.objectPrefix + "/" + name); });
            ASSERT_TRUE(assembled);
            EXPECT_EQ(*assembled, TestFiles::readFile(folder / name));
        }
    }

    std::shared_ptr<StrictControlPlaneTransport> strict = std::make_shared<StrictControlPlaneTransport>();
    TestFolder root;
    AuthorizedCollectionSession authorized;
    fs::path folder;
    std::vector<std::string> logs;
};

TEST_F(UploadAfterASetAsideRecord, InTheCutTheServerHoldsSendsWhatAnOrdinaryUploadSendsAndCompletesAtOnce) {
    EXPECT_THROW(upload(64, 2), UploadRunnerError);
    damageRecord();
    const std::size_t earlier = partsHeld();

    const UploadOutcome outcome = upload(64);
    EXPECT_EQ(outcome.state, S::trainingReady);
    EXPECT_EQ(outcome.stateHistory, (std::vector<S>{S::uploadPending, S::multipartUploading, S::manifestUploaded,
                                                    S::remoteVerified, S::trainingReady}));
    EXPECT_TRUE(loggedStarting("upload record " + PersistedUploadState::url(folder).string() + " cannot be read ("));
    EXPECT_TRUE(fs::exists(PersistedUploadState::url(folder).string() + UnreadableUploadRecord::suffix));
    const auto record = PersistedUploadState::load(folder);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->partSizeBytes, 64);
    const auto manifestParts = UploadPlanner::partRanges(fs::file_size(folder / "manifest.json"), 64).size();
    EXPECT_EQ(outcome.uploadedPartsThisRun, record->totalPartCount() + static_cast<int>(manifestParts))
        << "an ordinary upload's parts, each once";
    EXPECT_EQ(partsHeld() - earlier, static_cast<std::size_t>(outcome.uploadedPartsThisRun));
    EXPECT_EQ(completions(), 1);
    expectServerHoldsTheFolder();
}

// Cases where the earlier cut is finer than the ordinary one: the server
// refuses the ordinary completion, and the replacing cut goes on to the end.
struct FinerEarlierCut {
    const char* name;
    // The earlier cut; the replacing cut here is one byte.
    std::int64_t partSize;
};

void PrintTo(const FinerEarlierCut& c, std::ostream* out) { *out << c.name; }

class UploadAfterASetAsideRecordOfAFinerCut : public UploadAfterASetAsideRecord,
                                              public testing::WithParamInterface<FinerEarlierCut> {};

TEST_P(UploadAfterASetAsideRecordOfAFinerCut, LeavesNoPartOfTheEarlierCutInWhatTheServerAssembles) {
    earlierUploadToItsCompletion(GetParam().partSize);
    damageRecord();
    // The file changes and with it the manifest, which is now shorter than
    // the one the server holds in as many parts as it had bytes.
    const std::uintmax_t longerManifest = fs::file_size(folder / "manifest.json");
    writeConfig(shortCamera);
    const int completionsBefore = completions();

    const UploadOutcome outcome = upload(128);
    EXPECT_EQ(outcome.state, S::trainingReady);
    EXPECT_LT(fs::file_size(folder / "manifest.json"), longerManifest);
    EXPECT_TRUE(loggedStarting("the server refused the completion (")) << (logs.empty() ? "" : logs.back());
    EXPECT_EQ(completions() - completionsBefore, 2) << "the ordinary completion, then the replacing cut's";
    EXPECT_EQ(outcome.stateHistory,
              (std::vector<S>{S::uploadPending, S::multipartUploading, S::manifestUploaded, S::failed,
                              S::multipartUploading, S::manifestUploaded, S::remoteVerified, S::trainingReady}));
    const auto record = PersistedUploadState::load(folder);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->partSizeBytes, 1);
    EXPECT_EQ(record->state, S::trainingReady);
    expectServerHoldsTheFolder();
}

INSTANTIATE_TEST_SUITE_P(Cuts, UploadAfterASetAsideRecordOfAFinerCut,
                         testing::Values(FinerEarlierCut{"SixteenBytes", 16}, FinerEarlierCut{"AsFineAsTheReplacingCut", 1}),
                         [](const testing::TestParamInfo<FinerEarlierCut>& c) { return std::string(c.param.name); });

TEST_F(UploadAfterASetAsideRecord, TheReplacingCutIsTakenOnlyAfterASetAsideRecordAndOnlyOnce) {
    // No record was set aside: a refusal is the server's last word.
    strict->failNext(Route::complete, 1, 409);
    EXPECT_THROW(upload(128), ControlPlaneError);
    const std::size_t sent = partsHeld();
    EXPECT_FALSE(loggedStarting("the server refused the completion ("));
    EXPECT_EQ(PersistedUploadState::load(folder)->partSizeBytes, 128);

    // Set aside, and refused again in the replacing cut: nothing more is sent.
    damageRecord();
    strict->failNext(Route::complete, 2, 409);
    EXPECT_THROW(upload(128), ControlPlaneError);
    EXPECT_TRUE(loggedStarting("the server refused the completion ("));
    EXPECT_EQ(PersistedUploadState::load(folder)->partSizeBytes, 1);
    const std::size_t replaced = partsHeld();
    EXPECT_GT(replaced, sent);
    strict->failNext(Route::complete, 1, 409);
    EXPECT_THROW(upload(128), ControlPlaneError);
    EXPECT_EQ(partsHeld(), replaced) << "the replacing cut is not cut again";

    const UploadOutcome outcome = upload(128);
    EXPECT_EQ(outcome.state, S::trainingReady);
    EXPECT_EQ(outcome.uploadedPartsThisRun, 0);
    expectServerHoldsTheFolder();
}

}  // namespace
