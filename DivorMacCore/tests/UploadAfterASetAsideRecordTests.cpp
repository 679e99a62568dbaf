// The upload of a folder whose record was set aside, against the strict
// plane: it keeps every part it took under its number until a part of the
// same number replaces it, and assembles an object from all it holds, so a
// part of an earlier cut left behind the new ones changes the object. The
// files are a few hundred bytes, so that even the replacing cut (one byte a
// part here) stays quick.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <utility>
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
        auto client = std::make_shared<ControlPlaneClient>(origin, transport, authorized.collectionToken, false);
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
    // What the runner's client sends through: the strict plane, unless a test shapes it.
    std::shared_ptr<ControlPlaneTransport> transport = strict;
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

    // Set aside, and refused again in the replacing cut: nothing more is
    // sent. A part past any the replacing cut numbers keeps the video's
    // size wrong at every completion.
    damageRecord();
    const std::string videoKey = authorized.objectPrefix + "/video.mp4";
    strict->withPlane([&](StrictControlPlane& plane) { plane.storage[videoKey][100000].bytes = "beyond"; });
    try {
        upload(128);
        ADD_FAILURE() << "the upload was completed";
    } catch (const ControlPlaneError& refused) {
        EXPECT_EQ(refused.what(), "服务端拒绝了请求（HTTP 409）：size mismatch for " + videoKey) << "the server's answer";
    }
    EXPECT_TRUE(loggedStarting("the server refused the completion (HTTP 409: size mismatch for " + videoKey + "): "))
        << testing::PrintToString(logs);
    EXPECT_EQ(PersistedUploadState::load(folder)->partSizeBytes, 1);
    const std::size_t replaced = partsHeld();
    EXPECT_GT(replaced, sent);
    EXPECT_THROW(upload(128), ControlPlaneError);
    EXPECT_EQ(partsHeld(), replaced) << "the replacing cut is not cut again";

    strict->withPlane([&](StrictControlPlane& plane) { plane.storage[videoKey].erase(100000); });
    const UploadOutcome outcome = upload(128);
    EXPECT_EQ(outcome.state, S::trainingReady);
    EXPECT_EQ(outcome.uploadedPartsThisRun, 0);
    expectServerHoldsTheFolder();
}

// The strict plane, shaped by `shape` just before the first completion
// reaches it: what the plane then holds is what the completion is judged
// on, and the plane's own words answer it. With `closedAfter`, every
// request after that completion is counted and answered 503 at once, so
// that a session sent again after a refusal that should stand ends the run
// in a moment rather than after thousands of parts.
class ShapedBeforeTheFirstCompletion final : public ControlPlaneTransport {
public:
    using Shape = std::function<void(StrictControlPlaneTransport&)>;

    ShapedBeforeTheFirstCompletion(std::shared_ptr<StrictControlPlaneTransport> server, Shape shaping,
                                   bool closedAfterTheFirstCompletion)
        : plane(std::move(server)), shape(std::move(shaping)), closedAfter(closedAfterTheFirstCompletion) {}

    HTTPResponse send(const HTTPRequest& request) override {
        if (closedAfter && completions > 0) {
            ++requestsAfterTheFirstCompletion;
            return HTTPResponse(503, {{"Content-Type", "application/json"}}, R"({"error": "closed after the refusal"})");
        }
        if (StrictControlPlane::decodedPath(request.url).ends_with("/complete")) {
            ++completions;
            if (shape) std::exchange(shape, nullptr)(*plane);
        }
        return plane->send(request);
    }

    int completions = 0;
    int requestsAfterTheFirstCompletion = 0;

private:
    std::shared_ptr<StrictControlPlaneTransport> plane;
    Shape shape;
    bool closedAfter;
};

// The completions a fresh upload after a set-aside record meets, each
// refused with 409 for a cause of its own: only a refusal that says an
// assembled object differs from the one declared (what parts of an earlier
// cut behind the new ones make) is answered with the replacing cut; any
// other stands, as it would with no record set aside.
struct RefusedCompletion {
    const char* name;
    void (*shape)(StrictControlPlaneTransport& server, const std::string& objectPrefix);
    // How the server's answer begins.
    const char* refusal;
    bool replacingCut;
};

void PrintTo(const RefusedCompletion& c, std::ostream* out) { *out << c.name; }

const RefusedCompletion refusedCompletions[] = {
    {"AnEarlierVideoPartBehindTheNewOnes",
     [](StrictControlPlaneTransport& server, const std::string& prefix) {
         server.withPlane([&](StrictControlPlane& plane) { plane.storage[prefix + "/video.mp4"][10].bytes = "earlier"; });
     },
     "size mismatch for ", true},
    {"ALabelsPartOfOtherBytes",
     [](StrictControlPlaneTransport& server, const std::string& prefix) {
         server.withPlane([&](StrictControlPlane& plane) { plane.storage[prefix + "/labels.csv"][1].bytes[0] ^= 1; });
     },
     "sha256 mismatch for ", true},
    // The manifest is hundreds of bytes and the replacing cut one byte a
    // part: an earlier cut may well have reached part 40.
    {"AnEarlierManifestPartBehindTheNewOnes",
     [](StrictControlPlaneTransport& server, const std::string& prefix) {
         server.withPlane([&](StrictControlPlane& plane) { plane.storage[prefix + "/manifest.json"][40].bytes = "}"; });
     },
     "manifest.json was not uploaded", true},
    {"AnObjectTheServerLost",
     [](StrictControlPlaneTransport& server, const std::string& prefix) {
         server.withPlane([&](StrictControlPlane& plane) { plane.storage.erase(prefix + "/labels.csv"); });
     },
     "no uploaded parts for ", false},
    {"AnObjectPathOfAnotherSession",
     [](StrictControlPlaneTransport& server, const std::string&) {
         server.withPlane([](StrictControlPlane& plane) { plane.objectPrefixOverride = "sessions/col_another"; });
     },
     "session identity mismatch: object path names session col_another but the collection is ", false},
    {"ACauseTheProtocolDoesNotName",
     [](StrictControlPlaneTransport& server, const std::string&) {
         server.failNext(StrictControlPlane::Route::complete, 1, 409);
     },
     "injected failure", false},
};

class UploadAfterASetAsideRecordRefused : public UploadAfterASetAsideRecord,
                                          public testing::WithParamInterface<RefusedCompletion> {};

TEST_P(UploadAfterASetAsideRecordRefused, SendsTheReplacingCutOnlyWhenAnAssembledObjectDiffers) {
    const RefusedCompletion& c = GetParam();
    EXPECT_THROW(upload(64, 2), UploadRunnerError);
    damageRecord();
    const auto shaped = std::make_shared<ShapedBeforeTheFirstCompletion>(
        strict, [&](StrictControlPlaneTransport& server) { c.shape(server, authorized.objectPrefix); }, !c.replacingCut);
    transport = shaped;
    const std::size_t before = partsHeld();

    std::optional<UploadOutcome> outcome;
    std::optional<ControlPlaneError::Case> refused;
    try {
        outcome = upload(128);
    } catch (const ControlPlaneError& error) {
        refused = error.value;
    }
    const auto record = PersistedUploadState::load(folder);
    ASSERT_TRUE(record);
    const std::string told = std::string("the server refused the completion (HTTP 409: ") + c.refusal;
    const std::string last = logs.empty() ? "" : logs.back();
    if (c.replacingCut) {
        ASSERT_TRUE(outcome) << "refused; the last line: " << last;
        EXPECT_EQ(outcome->state, S::trainingReady);
        EXPECT_TRUE(loggedStarting(told)) << last;
        EXPECT_EQ(record->partSizeBytes, 1) << "sent again in the replacing cut";
        EXPECT_EQ(shaped->completions, 2) << "the refused completion, then the replacing cut's";
        expectServerHoldsTheFolder();
        return;
    }
    ASSERT_TRUE(refused) << "completed after the refusal \"" << c.refusal << "\"";
    const auto* rejected = std::get_if<ControlPlaneError::Rejected>(&*refused);
    ASSERT_NE(rejected, nullptr);
    EXPECT_EQ(rejected->status, 409);
    EXPECT_TRUE(rejected->message.starts_with(c.refusal)) << "the server's answer, not: " << rejected->message;
    EXPECT_TRUE(loggedStarting(std::string("the completion was refused (HTTP 409: ") + c.refusal)) << last;
    EXPECT_TRUE(last.ends_with("), which sending the session again would not change; nothing is sent again")) << last;
    EXPECT_FALSE(loggedStarting("the server refused the completion (")) << "no replacing cut was begun";
    EXPECT_EQ(record->partSizeBytes, 128) << "no replacing cut";
    EXPECT_EQ(shaped->requestsAfterTheFirstCompletion, 0) << "nothing is sent after the refusal";
    const auto manifestParts = UploadPlanner::partRanges(fs::file_size(folder / "manifest.json"), 128).size();
    EXPECT_EQ(partsHeld() - before, static_cast<std::size_t>(record->totalPartCount()) + manifestParts)
        << "one ordinary cut, nothing sent again";
}

INSTANTIATE_TEST_SUITE_P(Refusals, UploadAfterASetAsideRecordRefused, testing::ValuesIn(refusedCompletions),
                         [](const testing::TestParamInfo<RefusedCompletion>& c) { return std::string(c.param.name); });

// A session large enough that its replacing cut is coarser than twice its
// manifest: no earlier cut can have put a part behind the manifest just
// sent, so the server's "manifest.json was not uploaded" means what it says,
// and the card is not sent again.
TEST_F(UploadAfterASetAsideRecord, AManifestTheServerLostIsNotSentAgainWhereNoEarlierCutReachesPastIt) {
    {
        // Sparse: the size without the writing.
        std::ofstream video(folder / "video.mp4", std::ios::binary | std::ios::trunc);
        video.seekp(40 * 1024 * 1024 - 1);
        video.put('\x01');
    }
    damageRecord();
    const auto shaped = std::make_shared<ShapedBeforeTheFirstCompletion>(
        strict,
        [&](StrictControlPlaneTransport& server) {
            server.withPlane(
                [&](StrictControlPlane& plane) { plane.storage.erase(authorized.objectPrefix + "/manifest.json"); });
        },
        true);
    transport = shaped;

    try {
        upload(UploadPlanner::defaultPartSizeBytes);
        ADD_FAILURE() << "the upload was completed";
    } catch (const ControlPlaneError& refused) {
        EXPECT_STREQ(refused.what(), "服务端拒绝了请求（HTTP 409）：manifest.json was not uploaded")
            << "the server's answer";
    }
    const std::uintmax_t manifest = fs::file_size(folder / "manifest.json");
    const std::int64_t replacing =
        UploadPlanner::partSizeWithinPartCount(UploadPlanner::dataFileSizes(folder), 1);
    ASSERT_LE(static_cast<std::int64_t>(2 * manifest), replacing) << "the session is too small to show this";
    EXPECT_EQ(shaped->requestsAfterTheFirstCompletion, 0) << "nothing is sent after the refusal";
    EXPECT_EQ(PersistedUploadState::load(folder)->partSizeBytes, UploadPlanner::defaultPartSizeBytes);
    EXPECT_EQ(partsHeld(), 5u + 1u + 1u + 1u) << "the video's five parts, labels, config and manifest, once";
}

}  // namespace
