// The collection services against the strict in-process control plane,
// reached through the services' transport seam: every request they would
// send over the network is seen here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "DavivEruZiv/Services/RuntimeError.h"
#include "DavivEruZiv/Services/CollectionServices.h"
#include "DivorCaptureEngine/FixtureSession.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/ControlPlane/ConsentGate.h"
#include "DivorMacCore/ControlPlane/ControlPlaneURLPolicy.h"
#include "DivorMacCore/ControlPlane/FileCollectionTokenStore.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/UploadRunner.h"
#include "DivorMacCore/tests/ScriptedTransport.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorTestSupport/ConsentPolicyFixtures.h"
#include "DivorTestSupport/StrictControlPlaneTransport.h"
#include "InProcessTransports.h"
#include "LanguageScope.h"

namespace {

namespace fs = std::filesystem;

// The strict plane keeps an invite under this address. participantInvite edits the invite by the
// same constant, so a claim made with another address would not see that change.
const std::string invited = StrictControlPlane::firstSeedEmail;

// Fixture that joins one strict plane, one token file in a temporary folder and one set of
// options. A test changes `environment`, `options` or the plane first and then acts. The helpers
// read these members at the moment of the call, so a change made after the call has no effect on
// it.
class CollectionServicesTest : public testing::Test {
public:
    // The members are initialised before this body runs, in the order they are declared, so the
    // plane and the folder already exist when they are used here.
    CollectionServicesTest() {
        strict->withPlane([](StrictControlPlane& p) { p.onboardingMode = "email_direct"; });
        // Puts the current token in the test's folder through the map handed to the services. The
        // environment of the test process itself is not changed.
        environment[CollectionTokenStore::fileOverrideEnvironmentKey] = tokenFile().string();
        options.controlPlane = controlPlane;
        options.acceptConsentNonInteractively = true;
        // Several parts per file, so that a drill can stop in the middle.
        options.partSizeBytes = 16384;
    }

    // The plain `auto` return type drops references, so what a body returns comes out as a copy. A
    // log or policy read this way does not change with later requests.
    template <typename Body>
    auto plane(Body&& body) {
        return strict->withPlane(std::forward<Body>(body));
    }

    // Built anew for each call, so an environment variable set halfway through a test counts from
    // the next call. The transports are shared between these objects, which is why
    // `transports->timeouts` adds up over a claim and a later upload.
    CollectionServices services() const { return CollectionServices(environment, transports); }
    fs::path tokenFile() const { return folder.path / "token.json"; }
    std::size_t requestCount() { return plane([](StrictControlPlane& p) { return p.requestLog.size(); }); }

    // A claimed identity, kept as the current one.
    CollectionToken claimAndStore() {
        // The claim goes to the fixture's own address, not to `options.controlPlane`, so a case
        // may clear or change that option and still claim. A second call replaces the stored
        // token, which makes an earlier folder belong to a collection that is no longer the
        // current one.
        const CollectionToken token = services().claim(invited, controlPlane).token();
        FileCollectionTokenStore(tokenFile()).save(token);
        return token;
    }

    // The folder's name must be the collection ID: the upload compares it with the ID of the
    // stored token and refuses a folder named otherwise.
    fs::path recorded(const std::string& collectionID) {
        return FixtureSession::write(folder.path / "data" / "sessions" / collectionID, 12, 30, 320, 240);
    }

    UploadOutcome upload(const fs::path& directory) {
        return services().uploadExistingSession(directory, options, log);
    }

    // An upload stopped by the drill after one confirmed part.
    fs::path partlyUploaded(const CollectionToken& token) {
        // Needs a stored token for the same collection and consent switched on, because this is a
        // full upload up to the drill: it opens the collection, records the consent and leaves
        // upload_state.json behind.
        const fs::path directory = recorded(token.collectionID);
        // The drill is set on a copy, so that the fixture's own options can finish the upload
        // afterwards.
        OnboardingOptions drill = options;
        drill.failAfterParts = 1;
        // Its lines are thrown away, so `lines` still starts empty for the run under test. The
        // resume test reads lines[0] and the refusals expect no line at all.
        EXPECT_THROW(services().uploadExistingSession(directory, drill, [](const std::string&) {}),
                     UploadRunnerError);
        return directory;
    }

    // Compares whole lines, not parts of them, and serves where a line must appear but its
    // position is not fixed.
    bool logged(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

    const std::string controlPlane = "https://cp.strict.invalid";
    std::shared_ptr<StrictControlPlaneTransport> strict = std::make_shared<StrictControlPlaneTransport>();
    // Takes `strict` in its initialiser, so it has to stay declared after it.
    std::shared_ptr<InProcessTransports> transports = std::make_shared<InProcessTransports>(strict);
    CollectionServices::Environment environment;
    TestFolder folder;
    OnboardingOptions options;
    std::vector<std::string> lines;
    // Writes into this fixture's `lines` through `this`, so the callback must not be kept beyond
    // the life of the test.
    CollectionServices::LogLine log = [this](const std::string& line) { lines.push_back(line); };
};

TEST_F(CollectionServicesTest, UploadsAfterRecordingConsentAndSaysEachStep) {
    const CollectionToken token = claimAndStore();
    const UploadOutcome outcome = upload(recorded(token.collectionID));

    EXPECT_EQ(outcome.state, UploadState::trainingReady);
    EXPECT_EQ(outcome.serverStatus, "training_ready");
    const ConsentPolicy policy = plane([](StrictControlPlane& p) { return p.policy; });
    // Stops the test before the indexed reads below, which would run past the end of a shorter
    // log.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "collection " + token.collectionID + " opened, status=pending_consent");
    EXPECT_EQ(lines[1], "policy 2026-07-31.v3 sha256=" + policy.hash);
    EXPECT_EQ(lines[2], "consent recorded: consent_strict_1 (retention=one_year_max)");
    // The collection token is a credential, so no line shown to the user may contain it, not even
    // as part of a longer text.
    for (const std::string& line : lines) EXPECT_EQ(line.find(token.token), std::string::npos) << line;

    const auto consent = plane([](StrictControlPlane& p) { return p.consentBodies.at(0); });
    // JSON arrays compare element by element, so the order of the acknowledged points is checked
    // along with their names.
    EXPECT_EQ(consent["acknowledged_points"], (nlohmann::json{"ack_raw_video", "ack_purpose", "ack_retention"}));
    EXPECT_EQ(consent["retention_option_id"], "one_year_max");
    EXPECT_FALSE(consent.contains("signer_name"));
    // The claim takes its transport with a timeout of 10, and the upload call then takes two with
    // 60. A further transport, or one asked for earlier, changes this list and fails the test.
    EXPECT_EQ(transports->timeouts, (std::vector<double>{10, 60, 60})) << "claim, collection, upload";
}

TEST_F(CollectionServicesTest, ChosenRetentionOptionIsCheckedBeforeItIsSent) {
    const CollectionToken token = claimAndStore();
    options.retentionOptionID = "forever";
    try {
        upload(recorded(token.collectionID));
        // FAIL records the failure and returns from the test without throwing, so the catch below
        // cannot swallow it.
        FAIL() << "an option the policy does not offer was accepted";
    } catch (const ConsentError& error) {
        EXPECT_EQ(error.value, ConsentError::Case(ConsentError::UnknownRetentionOption{"forever"}));
    }
    // The plane would have kept the body of a consent request, so an empty list shows that the
    // option was refused on this side.
    EXPECT_TRUE(plane([](StrictControlPlane& p) { return p.consentBodies.empty(); }));
}

TEST_F(CollectionServicesTest, BuildOfTheEnvironmentIsSentWithTheCollection) {
    environment[CollectorBuildInfo::codeSHAEnvironmentKey] = "0123456789abcdef0123456789abcdef01234567";
    const CollectionToken token = claimAndStore();
    // Called directly, without an upload, because the build is sent in the request that opens the
    // collection. The services object is created after the variable was set and so sees it.
    services().authorizeCollection(token, controlPlane, nullptr);
    const auto body = plane([](StrictControlPlane& p) { return p.createSessionBodies.at(0); });
    EXPECT_EQ(body["collector"]["code_sha"], "0123456789abcdef0123456789abcdef01234567");
}

TEST_F(CollectionServicesTest, SignatureDocumentIsRefusedAfterItsLinesAndBeforeConsent) {
    plane([](StrictControlPlane& p) { p.policy = ConsentPolicyFixtures::v4(); });
    const CollectionToken token = claimAndStore();
    try {
        upload(recorded(token.collectionID));
        FAIL() << "a signature document was consented to without a signature";
    } catch (const RuntimeError& error) {
        EXPECT_EQ(error.description(),
                  "consent policy 2026-08-22.v4 requires an interactive name and drawn signature; open the "
                  "collection App instead of --upload-session");
    }
    // Exactly the line of the opened collection and the line of the policy. The refusal depends on
    // the policy, so it comes after the collection was opened, unlike the refusals that come
    // before any request.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("policy 2026-08-22.v4 sha256=", 0), 0u);
    EXPECT_TRUE(plane([](StrictControlPlane& p) { return p.consentBodies.empty(); }));
}

// A signature requirement can be present and still ask for nothing. The decision has to rest on
// its three flags, not on whether the object is there.
TEST_F(CollectionServicesTest, SignatureRequirementWithEveryFlagOffIsNoObstacle) {
    plane([](StrictControlPlane& p) {
        // The policy is constructed again from the changed body instead of being edited in place,
        // because it carries a hash beside its body and the two belong together.
        ConsentPolicy::Body body = p.policy.body;
        body.signature = ConsentPolicy::SignatureRequirement{false, false, false, "nothing to sign"};
        p.policy = ConsentPolicy(body);
    });
    const CollectionToken token = claimAndStore();
    EXPECT_EQ(upload(recorded(token.collectionID)).state, UploadState::trainingReady);
}

// Refusals that must come before anything is sent to the control plane.
struct Refusal {
    // Becomes part of the test's name, so it must be unique in the table and made of letters and
    // digits.
    std::string name;
    std::function<fs::path(CollectionServicesTest&)> arrange;  // the folder to upload
    // Called after the upload was refused, with the folder that `arrange` returned, so it can name
    // paths and IDs that exist only once the case has run.
    std::function<std::string(CollectionServicesTest&, const fs::path&)> message;
};

// googletest finds this by argument lookup and prints the case's name. Without it a failure would
// show the raw bytes of the struct.
void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class CollectionServicesRefusal : public CollectionServicesTest, public testing::WithParamInterface<Refusal> {};

// Dereferences the loaded token without a check, so it may be called only in cases that stored
// one. The case without a token therefore builds its message from the file path alone.
std::string storedID(CollectionServicesTest& test) {
    return FileCollectionTokenStore(test.tokenFile()).load()->collectionID;
}

// Each `arrange` changes the fixture of its own test and leaves `options` as the upload will read
// them. Where a case needs a claim or a partial upload, that must succeed before the setting that
// causes the refusal gets in its way.
const std::vector<Refusal> refusals = {
    {"NoControlPlane",
     [](CollectionServicesTest& t) {
         t.options.controlPlane.reset();
         return t.recorded(t.claimAndStore().collectionID);
     },
     [](CollectionServicesTest&, const fs::path&) { return std::string("--control-plane is required to upload"); }},
    {"ResumeOnlyWithoutUploadState",
     [](CollectionServicesTest& t) {
         t.options.resumeOnly = true;
         return t.recorded(t.claimAndStore().collectionID);
     },
     [](CollectionServicesTest&, const fs::path& directory) {
         return "--resume-only needs an existing upload_state.json in " + directory.string();
     }},
    {"ResumeOnlyWithUploadStateOfAnotherSchema",
     [](CollectionServicesTest& t) {
         // The partial upload comes before `resumeOnly` is set, since it copies the options and
         // would otherwise be refused itself for want of a state file.
         const fs::path directory = t.partlyUploaded(t.claimAndStore());
         t.options.resumeOnly = true;
         const fs::path state = directory / "upload_state.json";
         nlohmann::json record = nlohmann::json::parse(std::ifstream(state));
         // Changes the version alone and leaves the rest of the record as it was written. The
         // expected message is the one for a missing file, so a record of another schema counts as
         // no record.
         record["schema_version"] = "upload-state-1";
         // The temporary stream is destroyed at the end of this statement, which flushes and
         // closes the file before the upload reads it.
         std::ofstream(state) << record.dump();
         return directory;
     },
     [](CollectionServicesTest&, const fs::path& directory) {
         return "--resume-only needs an existing upload_state.json in " + directory.string();
     }},
    {"NoToken", [](CollectionServicesTest& t) { return t.recorded("col_strict_1"); },
     [](CollectionServicesTest& t, const fs::path&) {
         return "no collection token in file(" + t.tokenFile().string() + "); claim the invited email first";
     }},
    {"FolderOfAnotherCollection",
     [](CollectionServicesTest& t) {
         t.claimAndStore();
         return t.recorded("col_other");
     },
     [](CollectionServicesTest& t, const fs::path&) {
         return "session directory col_other does not match collection " + storedID(t) +
                "; one collection has exactly one id";
     }},
    {"FolderGivenWithATrailingSeparatorStillMatches",
     [](CollectionServicesTest& t) {
         // Consent is off so that the upload stops right after the folder check. `filename()` of a
         // path ending in a separator is empty, so a plain comparison would report a mismatch;
         // getting the consent message instead shows that the folder matched.
         t.options.acceptConsentNonInteractively = false;
         return fs::path(t.recorded(t.claimAndStore().collectionID).string() + "/");
     },
     [](CollectionServicesTest&, const fs::path&) { return std::string("未同意，无法开始采集。"); }},
    {"WithoutConsentToGive",
     [](CollectionServicesTest& t) {
         t.options.acceptConsentNonInteractively = false;
         return t.recorded(t.claimAndStore().collectionID);
     },
     [](CollectionServicesTest&, const fs::path&) { return std::string("未同意，无法开始采集。"); }},
    {"PlainHTTPToARemoteHost",
     [](CollectionServicesTest& t) {
         // With the switch on, plain HTTP is still refused for a remote host. The expected text
         // comes from the policy check with `true`, which stands for the switch being set.
         t.environment["ZORUZO_DIVOR_ALLOW_INSECURE_HTTP"] = "1";
         const fs::path directory = t.recorded(t.claimAndStore().collectionID);
         t.options.controlPlane = "http://cp.example.org";
         return directory;
     },
     [](CollectionServicesTest&, const fs::path&) {
         return std::string(ControlPlaneURLPolicy::check("http://cp.example.org", true)->what());
     }},
    {"PlainHTTPToThisMachineWithoutTheSwitch",
     [](CollectionServicesTest& t) {
         // Claims over the fixture's https address first and changes the option afterwards. Here
         // the switch is off, so even the loopback address is refused, and the expected text uses
         // `false`.
         const fs::path directory = t.recorded(t.claimAndStore().collectionID);
         t.options.controlPlane = "http://127.0.0.1:9";
         return directory;
     },
     [](CollectionServicesTest&, const fs::path&) {
         return std::string(ControlPlaneURLPolicy::check("http://127.0.0.1:9", false)->what());
     }},
    {"ResumeWithTheTokenOfAnotherCollection",
     [](CollectionServicesTest& t) {
         // Two claims: the half-uploaded folder belongs to the first collection, while the token
         // file now holds the second one.
         const fs::path directory = t.partlyUploaded(t.claimAndStore());
         t.claimAndStore();
         t.options.resumeOnly = true;
         return directory;
     },
     [](CollectionServicesTest& t, const fs::path& directory) {
         return "stored token belongs to " + storedID(t) + "; resuming " + directory.filename().string() +
                " with it anyway is not allowed \u2014 the server would refuse it";
     }},
};

TEST_P(CollectionServicesRefusal, BeforeAnyRequest) {
    const Refusal& c = GetParam();
    const fs::path directory = c.arrange(*this);
    // Counted after `arrange`, whose claims and partial uploads send requests of their own.
    // Counted earlier, these would look like requests of the refused upload.
    const std::size_t before = requestCount();
    try {
        upload(directory);
        FAIL() << "the upload went ahead";
    } catch (const std::exception& error) {
        // The refusals are of several exception types, so they are caught by their common base and
        // told apart by their text.
        EXPECT_EQ(std::string(error.what()), c.message(*this, directory));
    }
    EXPECT_EQ(requestCount(), before);
    EXPECT_TRUE(lines.empty());
}

INSTANTIATE_TEST_SUITE_P(Services, CollectionServicesRefusal, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<Refusal>& c) { return c.param.name; });

TEST_F(CollectionServicesTest, ConsentIsDeclinedAsTheConsentGateDeclines) {
    const CollectionToken token = claimAndStore();
    options.acceptConsentNonInteractively = false;
    try {
        upload(recorded(token.collectionID));
        FAIL();
    } catch (const ConsentError& error) {
        // The same situation as the refusal without consent, but checked by the error's value,
        // which callers can tell apart without reading its text.
        EXPECT_EQ(error.value, ConsentError::Case(ConsentError::Declined{}));
    }
}

TEST_F(CollectionServicesTest, ResumeGoesOnFromTheRecordWithoutOpeningOrConsenting) {
    const CollectionToken token = claimAndStore();
    const fs::path directory = partlyUploaded(token);
    // Read while the upload is still incomplete, because the percentage and the count of parts
    // below are worked out from this total.
    const int total = PersistedUploadState::load(directory)->totalPartCount();
    const std::size_t opened = plane([](StrictControlPlane& p) { return p.createSessionBodies.size(); });
    options.resumeOnly = true;
    // With consent off, a resume that asked for consent again would be declined. Its success shows
    // that it relies on the consent in the record.
    options.acceptConsentNonInteractively = false;

    const UploadOutcome outcome = upload(directory);
    EXPECT_EQ(outcome.state, UploadState::trainingReady);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "resuming collection " + token.collectionID + " with consent consent_strict_1");
    // One part of `total` is confirmed. With 8 parts this would be 100.0 / 8 = 12.5, rounded to
    // 13; an integer division would give 12.
    const int percent = static_cast<int>(std::lround(100.0 / total));
    EXPECT_EQ(lines[1], "progress before this run: " + std::to_string(percent) + "% uploaded");
    EXPECT_TRUE(logged("resuming: 1/" + std::to_string(total) + " parts already confirmed"));
    EXPECT_EQ(plane([](StrictControlPlane& p) { return p.createSessionBodies.size(); }), opened);
    // The one consent is that of the partial upload; the resume added none.
    EXPECT_EQ(plane([](StrictControlPlane& p) { return p.consentBodies.size(); }), 1u);
}

TEST_F(CollectionServicesTest, ResumeWithoutAStoredTokenSendsNoCredential) {
    const CollectionToken token = claimAndStore();
    const fs::path directory = partlyUploaded(token);
    fs::remove(tokenFile());
    const std::size_t before = requestCount();
    const auto store = services().tokenStore();
    const auto state = PersistedUploadState::load(directory);
    try {
        // Calls `resume` directly, because uploadExistingSession stops without a stored token
        // before it sends anything. This way the request does go out and the server's own refusal
        // is seen.
        services().resume(ResumableSession(directory, *state), controlPlane, *store, options, log);
        FAIL() << "the server accepted an upload without a credential";
    } catch (const ControlPlaneError& error) {
        // Must hold before the `std::get` below, which throws when the error is of another kind.
        ASSERT_TRUE(std::holds_alternative<ControlPlaneError::Rejected>(error.value));
        EXPECT_EQ(std::get<ControlPlaneError::Rejected>(error.value).status, 401);
    }
    const auto sent = plane([](StrictControlPlane& p) { return p.requestLog; });
    // Without a new request the loop below would check nothing and pass.
    ASSERT_GT(sent.size(), before);
    for (std::size_t index = before; index < sent.size(); ++index) EXPECT_FALSE(sent[index].authorization);
}

// The task of the claim and of the opened collection must be one task.
struct TaskCase {
    std::string name;
    // Runs before the claim, so what it changes on the plane shows in both the claim and the
    // opened collection. `afterClaim` then changes one side alone, either the token held here or
    // the plane's record.
    std::function<void(StrictControlPlane&)> beforeClaim;
    std::function<void(StrictControlPlane&, CollectionToken&)> afterClaim;
    bool matches;
};

void PrintTo(const TaskCase& c, std::ostream* out) { *out << c.name; }

// Gives the invite a participant number, with which the claim carries a task. The case of another
// attempt dereferences that task and so depends on this.
void participantInvite(StrictControlPlane& plane) {
    plane.invites[StrictControlPlane::firstSeedEmail].participantNo = 7;
}

void nothing(StrictControlPlane&, CollectionToken&) {}

// A missing task on both sides counts as a match, while a task on one side alone does not,
// whichever side it is. The last case has a task on both sides that differs in its attempt.
const std::vector<TaskCase> taskCases = {
    {"BothWithout", [](StrictControlPlane&) {}, nothing, true},
    {"BothTheSame", participantInvite, nothing, true},
    {"ClaimWithoutCollectionWith", participantInvite, [](StrictControlPlane&, CollectionToken& t) { t.task.reset(); },
     false},
    {"ClaimWithCollectionWithout", participantInvite,
     [](StrictControlPlane& p, CollectionToken& t) { p.tasks.erase(t.collectionID); }, false},
    {"AnotherAttempt", participantInvite, [](StrictControlPlane&, CollectionToken& t) { t.task->attempt = 2; },
     false},
};

class CollectionServicesTask : public CollectionServicesTest, public testing::WithParamInterface<TaskCase> {};

TEST_P(CollectionServicesTask, MustMatchExactly) {
    const TaskCase& c = GetParam();
    plane(c.beforeClaim);
    CollectionToken token = services().claim(invited, controlPlane).token();
    // Has to come between the claim and the opening of the collection: it needs the token's
    // collection ID, and the comparison takes place when the collection is opened.
    plane([&](StrictControlPlane& p) { c.afterClaim(p, token); });
    if (c.matches) {
        const CollectionAuthorization authorization = services().authorizeCollection(token, controlPlane, nullptr);
        // Holds for the case without tasks too, where both sides are empty.
        EXPECT_EQ(authorization.pending.task, token.task);
        return;
    }
    try {
        services().authorizeCollection(token, controlPlane, nullptr);
        FAIL() << "a collection of another task was accepted";
    } catch (const ControlPlaneError& error) {
        EXPECT_EQ(error.value, ControlPlaneError::Case(ControlPlaneError::MalformedResponse{
                                   "claim task and collection-session task do not match exactly"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Services, CollectionServicesTask, testing::ValuesIn(taskCases),
                         [](const testing::TestParamInfo<TaskCase>& c) { return c.param.name; });

// Uses scripted answers instead of the strict plane, so that the test can choose which collection
// ID comes back: another one first, then the one asked for.
TEST(CollectionServicesReissue, KeepsTheTokenOnlyWhenTheSameCollectionComesBack) {
    TestFolder folder;
    const CollectionServices::Environment environment{
        {CollectionTokenStore::fileOverrideEnvironmentKey, (folder.path / "token.json").string()}};
    const auto answer = [](const std::string& collectionID) {
        return nlohmann::json{{"masked_label", "i***@strict.invalid"},
                              {"collection_id", collectionID},
                              {"collection_token", "stc_reissued"}}
            .dump();
    };

    auto other = std::make_shared<ScriptedTransport>();
    other->answer(200, answer("col_new"));
    const CollectionServices refused(environment, std::make_shared<InProcessTransports>(other));
    try {
        refused.reissueCollectionToken(invited, "col_old", "https://cp.strict.invalid");
        FAIL();
    } catch (const RuntimeError& error) {
        EXPECT_EQ(error.description(), "event recovery claim returned another collection");
    }
    // The answer carried a usable token, but for another collection. Nothing may be stored under
    // the old ID, or later uploads would use a token that does not belong to it.
    EXPECT_EQ(CollectionTokenStore::resolve("col_old", environment)->load(), std::nullopt);
    ASSERT_EQ(other->requests.size(), 1u);
    // The request names the collection to be recovered, so the server knows which one is wanted;
    // the check of the answer comes on top of that.
    EXPECT_EQ(nlohmann::json::parse(*other->requests[0].body)["resume_collection_id"], "col_old");

    auto same = std::make_shared<ScriptedTransport>();
    same->answer(200, answer("col_old"));
    const CollectionServices reissued(environment, std::make_shared<InProcessTransports>(same));
    const CollectionToken token = reissued.reissueCollectionToken(invited, "col_old", "https://cp.strict.invalid");
    // The token is kept in the store of its own collection, apart from the store of the current
    // identity that is resolved without an ID.
    EXPECT_EQ(CollectionTokenStore::resolve("col_old", environment)->load(), token);
    EXPECT_EQ(CollectionTokenStore::resolve(environment)->load(), std::nullopt) << "the current identity stays";
}

TEST(CollectionServicesCompletion, LinesByServerStatusAndIssues) {
    UploadOutcome ready;
    ready.serverStatus = "training_ready";
    ready.serverIssues = {"a", "b"};
    // Has a server status but no issues, so it shows that the line about issues is left out
    // entirely when there are none. The other outcome has two and shows the count.
    UploadOutcome verified;
    verified.serverStatus = "remote_verified";
    const auto lines = [](const UploadOutcome& outcome) {
        std::string joined;
        for (const auto& line : CollectionServices::completionLines(outcome)) joined += line + "\n";
        return joined;
    };
    // The texts are given as functions, so each is made when the helper calls it and not when this
    // table is built. A string made here would be fixed in one language.
    expectBothLanguages({
        {"ReadyWithTwoIssues", [&] { return lines(ready); },
         "本组数据已上传。\n服务端报告 2 项问题。请保留本机数据并联系为你安排采集的同事。\n",
         "This session has been uploaded.\nThe server reported 2 issues. Keep the local data and contact whoever "
         "arranged the collection.\n"},
        {"NotReadyWithoutIssues", [&] { return lines(verified); },
         "本组数据还没有上传完成，暂时不会计入进度。请稍后重新打开 App 继续上传。\n",
         "This session has not finished uploading, so it does not count yet. Reopen the App later to continue.\n"},
    });
}

}  // namespace
