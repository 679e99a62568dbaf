/*
 * Tests CampaignRepository, the keeper of a participant's campaign record, against a store held in
 * memory and, for two copies of the application, against a real file. A typical test lays session
 * folders under a temporary data root, loads a record, runs an operation and then compares
 * repository.value() with what the store holds and with the number of saves. The expected order is
 * that a write succeeds in the store before the value in memory changes, so a refused write leaves
 * the old value. State on disk matters as much as the record: upload markers and upload records
 * decide which recordings count for a card. The parameterised suites run one body over tables of
 * named cases, and their shared fixtures build the repository with a fixed clock and a controlled
 * random source.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DavivEruZiv/Services/RuntimeError.h"
#include "DavivEruZiv/Services/CampaignRepository.h"
#include "DivorMacCore/Campaign/CampaignWriteMerge.h"
#include "DivorMacCore/Campaign/FileCollectionCampaignStore.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"
#include "DivorMacCore/ControlPlane/InMemoryCollectionTokenStore.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/SessionFolderLock.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"
#include "DivorMacCore/tests/CampaignFixtures.h"
#include "DivorMacCore/tests/ChildTestRun.h"
#include "DivorMacCore/tests/CollectionTokenFixtures.h"
#include "DivorMacCore/tests/ControlPlaneFixtures.h"
#include "DivorMacCore/tests/RefusingFileSystem.h"
#include "DivorMacCore/tests/SessionLifecycleFixtures.h"
#include "DivorMacCore/tests/TestFiles.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace SessionLifecycleFixtures;
using CampaignFixtures::campaign;
using CampaignFixtures::completion;
using CampaignFixtures::day;
using CampaignFixtures::task;

// A campaign store that refuses every call while `failing` is set, with the
// error a keychain store raises; it counts what it was asked to do.
class FailingCampaignStore final : public CollectionCampaignStoring {
public:
    // The refusal comes before the count and the copy, so `saves` counts accepted saves only and
    // `stored` still holds the earlier record after a refusal.
    void save(const CollectionCampaign& campaign) override {
        if (failing) throw refusal("save");
        ++saves;
        stored = campaign;
    }
    // The two flags raise different kinds of the same error class. `failing` says the store could
    // not be asked, while `unreadable` says a record is there but makes no sense; the repository
    // passes the first on and sets the record aside for the second. `failing` wins when both are
    // set.
    std::optional<CollectionCampaign> load() override {
        if (failing) throw refusal("load");
        if (unreadable) throw CollectionTokenStoreError(CollectionTokenStoreError::Unreadable{"not a campaign"});
        return stored;
    }
    // Clearing does not look at `unreadable` and does not reset it, so a test that loads or saves
    // after clearing an unreadable record must lower the flag itself.
    void clear() override {
        if (failing) throw refusal("clear");
        ++clears;
        stored.reset();
    }
    // Refuses while `failing` is set or while the countdown is above zero, and uses up one refusal
    // per call. With refusingSetAside = 1 the first call throws and the second succeeds; with 2
    // the third would be the first to succeed. Success drops `stored` too, so a later load() finds
    // no record at all.
    std::string setAsideUnreadable() override {
        if (failing || refusingSetAside > 0) {
            if (refusingSetAside > 0) --refusingSetAside;
            throw refusal("set aside");
        }
        ++setAsides;
        unreadable = false;
        stored.reset();
        // The returned location contains a comma of its own, so a log line built from it reads
        // "set aside as failing, set aside". The expected log texts below depend on this wording.
        return "failing, set aside";
    }
    std::string describesLocation() const override { return "failing"; }

    // Open to the tests, which plant a record here or read the saved one without going through
    // save() or load() and so without changing a count.
    std::optional<CollectionCampaign> stored;
    bool failing = false;
    // What load() found could not be read as a campaign.
    bool unreadable = false;
    // Set-asides refused before one is taken, the others answered.
    int refusingSetAside = 0;
    int saves = 0;
    int setAsides = 0;
    int clears = 0;

private:
    // The operation's name goes into the error, so a failing test shows which call was refused.
    static CollectionTokenStoreError refusal(const std::string& operation) {
        return CollectionTokenStoreError(CollectionTokenStoreError::Keychain{5, operation});
    }
};

// Fixed time handed to the repositories as their clock, so that no expected value depends on when
// the tests run.
const auto capturedAt = day(1, 15);  // 2026-03-02T01:15:00Z

// Only the masked label varies, because it is what the identity checks compare. The token's own
// collection, col_claimed, differs from the collection of the claims built below, and those claims
// are accepted all the same.
CollectionToken tokenLabelled(std::string maskedLabel) {
    return CollectionToken{"tok_secret", "col_claimed", std::move(maskedLabel), std::nullopt, std::nullopt,
                           std::nullopt};
}

// The default collection(20) lies apart from the low numbers used for folders on disk. A
// completion naming collection(1) therefore came from a folder and not from the claim.
PendingCollectionSession pendingClaim(std::optional<SessionTaskSnapshot> claimed,
                                      std::string gazeProfileID = gazeProfile,
                                      std::string collectionID = collection(20)) {
    return PendingCollectionSession(std::move(collectionID), std::move(gazeProfileID), "upload_pending", "raw/x",
                                    std::nullopt, ControlPlaneFixtures::policy(), std::move(claimed));
}

// The server's record of consent to the fixture policy with this retention.
AuthorizedCollectionSession authorizedWith(const std::string& retention, std::string gazeProfileID = gazeProfile) {
    // Version and hash are taken from the same policy object the session carries, so consent and
    // policy agree and a test varies just the retention and the gaze profile.
    const auto policy = ControlPlaneFixtures::policy();
    return AuthorizedCollectionSession(collection(20), std::move(gazeProfileID), "raw/x", policy,
                                       ConsentReference{"cr_1", policy.version(), policy.hash, retention,
                                                        "2026-03-02T00:00:00Z"},
                                       "tok_secret");
}

// A record of participant 7 whose consent is the fixture policy's, signed.
CollectionCampaign signedCampaign(std::optional<SessionTaskSnapshot> assigned = std::nullopt) {
    // Signer name, e-mail and profile come from the campaign() fixture; only the consent fields
    // are filled in here. They equal what authorizedWith("keep_1y") leads to, so remembering that
    // authorization finds matching consent and keeps the signature.
    auto record = campaign(std::move(assigned));
    const auto policy = ControlPlaneFixtures::policy();
    record.policyVersion = policy.version();
    record.policyHash = policy.hash;
    record.retentionOptionID = "keep_1y";
    record.acknowledgementIDs = {"ack_a", "ack_b"};
    record.signaturePNGBase64 = "iVBORw0KGgo=";
    return record;
}

// The start time, the time zone and both label groups are what a card completion is later built
// from. The completion expected in ACapturedRecordingLeavesItsMarkerThenItsCardCompletion repeats
// these values, so change them together.
SessionTaskRecord taskRecord(const SessionTaskSnapshot& snapshot) {
    return SessionTaskRecord(snapshot, "Asia/Shanghai", day(1, 0), std::nullopt,
                             {{LabelField::environment, "室内"}, {LabelField::hingeAngle, "90"}}, true,
                             {{LabelField::lighting, "明亮"}}, SessionTaskRecord::Outcome::completed);
}

// Writes just the upload record, not the session's own files. A folder marked this way without
// completeSession() has no recording from which a card could be recovered, a difference the tests
// for legacy records use.
void markTrainingReady(const fs::path& root, const std::string& id, const std::string& profile = gazeProfile) {
    uploadRecord(id, UploadState::trainingReady, "2026-03-02T02:00:00Z", 0, 0, profile)
        .save(sessionFolder(root, id));
}

class CampaignRepositoryTest : public testing::Test {
protected:
    // A repository over the test's data root whose random source answers
    // `draws` in order.
    CampaignRepositoryTest()
        : store(std::make_shared<FailingCampaignStore>()),
          repository(root.path, store, [] { return capturedAt; },
                     [this] {
                         // The front value is taken without a check for an empty queue, and
                         // front() on an empty deque is undefined. A test that gets as far as
                         // drawing a seed must fill `draws` with at least as many values as will
                         // be drawn, refused ones included.
                         const auto next = draws.front();
                         draws.pop_front();
                         return next;
                     }) {}

    // The repository holding `record` as loaded, with no save counted yet.
    void holding(const CollectionCampaign& record) {
        // Goes through load() so that the repository reaches its state as it does at a start. The
        // save count is reset last, so later expectations count just the operation under test.
        // Call this before setting `failing` or `unreadable`, since load() would otherwise throw
        // or set the record aside.
        store->stored = record;
        repository.load();
        store->saves = 0;
    }

    // The order of these members matters: they are built from top to bottom, and the repository's
    // constructor takes root.path and `store`, while its random source reads `draws`. Destruction
    // runs the other way, so the repository goes before the folder it works in.
    TestFolder root;
    std::shared_ptr<FailingCampaignStore> store;
    std::deque<std::uint64_t> draws;
    CampaignRepository repository;
};

TEST_F(CampaignRepositoryTest, ReconcileWritesOnlyWhenTheDataDirectoryAddsSomething) {
    // Without a loaded record there is nothing to extend, and reconciling must not create one.
    repository.reconcile();
    EXPECT_EQ(store->saves, 0);

    // The record stands at card S3 while completeSession() lays a recording of S1. The session
    // found on disk is thus an earlier card of the same task, which the record does not have yet.
    holding(campaign(task("S3", 1)));
    repository.reconcile();
    EXPECT_EQ(store->saves, 0) << "nothing on disk";

    completeSession(root.path, collection(1));
    markTrainingReady(root.path, collection(1));
    repository.reconcile();
    ASSERT_EQ(store->saves, 1);
    // Compares whole records, so a field changed in memory but not written, or the reverse, would
    // fail here.
    EXPECT_EQ(store->stored, repository.value());
    ASSERT_EQ(repository.value()->cardCompletions.size(), 1u);
    EXPECT_EQ(repository.value()->completedCollectionIDs, std::vector<std::string>{collection(1)});

    // The second pass sees the same folders and must find no difference. Writing here would mean a
    // save at every start; recordUploaded() by contrast saves even when nothing changed.
    repository.reconcile();
    EXPECT_EQ(store->saves, 1) << "the record already says what the disk shows";
}

TEST_F(CampaignRepositoryTest, ALegacyRecordGainsItsResumableUploadsOldestFirstAndEveryRecoverableRecording) {
    // A campaign without a task is what these tests call a legacy record. The times are laid out
    // of order: collection(1) at 08:00 and collection(2) at 06:00, so the result must begin with 2
    // and then 1. An upload in state `failed` counts as resumable too.
    uploadingSession(root.path, collection(1),
                     uploadRecord(collection(1), UploadState::multipartUploading, "2026-12-14T08:00:00Z"));
    uploadingSession(root.path, collection(2),
                     uploadRecord(collection(2), UploadState::failed, "2026-12-14T06:00:00Z"));
    // Its time lies between the other two, so if the profile were not checked it would show up in
    // the middle of the list.
    uploadingSession(root.path, collection(3),
                     uploadRecord(collection(3), UploadState::multipartUploading, "2026-12-14T07:00:00Z", 0, 0,
                                  "gp_other"));
    // A recording without an upload record gives no time to sort by; it is expected after the
    // resumable uploads.
    recoverableSession(root.path, collection(4));
    holding(campaign());

    repository.reconcile();

    EXPECT_EQ(repository.value()->capturedCollectionIDs,
              (std::vector<std::string>{collection(2), collection(1), collection(4)}));
    EXPECT_EQ(store->stored, repository.value());
}

TEST_F(CampaignRepositoryTest, ATrainingReadySessionWithoutARecoverableCardIsNotMarkedCompleted) {
    completeSession(root.path, collection(1));
    markTrainingReady(root.path, collection(1));
    // The same card with another rotation slot no longer yields a completion. Both folders are
    // training-ready, so the only difference between collection(1) and collection(2) is whether a
    // card can be recovered from the session's configuration.
    auto otherRotation = completeConfig(collection(2));
    otherRotation["task"]["rotation_slot"] = 3;
    completeSession(root.path, collection(2), otherRotation);
    markTrainingReady(root.path, collection(2));
    holding(campaign(task("S3", 1)));

    repository.reconcile();

    const auto& record = *repository.value();
    ASSERT_EQ(record.cardCompletions.size(), 1u);
    EXPECT_EQ(record.cardCompletions[0].collectionID, collection(1));
    // For a record with a task the completed ids follow the recovered cards. A training-ready
    // upload alone is not enough here, though it is for a legacy record.
    EXPECT_EQ(record.completedCollectionIDs, std::vector<std::string>{collection(1)});
}

TEST_F(CampaignRepositoryTest, ALegacyRecordTakesMarkedAndTrainingReadyFoldersOfItsOwnProfile) {
    // Four folders cover both signs and both profiles. A marker makes a collection captured, a
    // training-ready upload record makes it captured and completed, and folders of gp_other add
    // nothing.
    mark(sessionFolder(root.path, collection(1)), collection(1), "2026-03-02T01:00:00Z");
    mark(sessionFolder(root.path, collection(2)), collection(2), "2026-03-02T01:00:00Z", "gp_other");
    markTrainingReady(root.path, collection(3));
    markTrainingReady(root.path, collection(4), "gp_other");
    CollectionCampaign record = campaign();

    // Works on the record passed in, not on the one the repository holds, and leaves saving to the
    // caller; hence no save is expected below.
    repository.mergeDurableLocalState(record);

    EXPECT_EQ(record.capturedCollectionIDs, (std::vector<std::string>{collection(1), collection(3)}));
    EXPECT_EQ(record.completedCollectionIDs, std::vector<std::string>{collection(3)});
    EXPECT_EQ(store->saves, 0);
}

// One claim checked against one saved record. An empty `saved` means that nobody is signed in yet,
// and an empty `conflict` means that the claim must be accepted.
struct ClaimCase {
    const char* name;
    std::optional<CollectionCampaign> saved;
    std::string maskedLabel;
    PendingCollectionSession pending;
    std::optional<CampaignIdentityConflict::Case> conflict;
};

// GoogleTest finds this overload by the argument's type and prints the case name. Without it a
// failure would dump the raw bytes of the structure.
void PrintTo(const ClaimCase& c, std::ostream* out) { *out << c.name; }

std::vector<ClaimCase> claimCases() {
    using Conflict = CampaignIdentityConflict::Case;
    const std::string label = "p7***@example.org";
    // One captured collection is enough to count as progress. A legacy record without progress may
    // take on a task, whereas this one must refuse it with a task conflict.
    auto withProgress = campaign();
    withProgress.recordCaptured(collection(1));
    // Card and attempt stay those of the saved record, so the conflict can only come from the
    // participant fields.
    auto otherParticipant = task("S1", 1);
    otherParticipant.participantNo = 17;
    otherParticipant.participantLabel = "P017";
    // The last three rows compare two tasks. From S1 attempt 1 to S3 attempt 1 is a step to
    // another card and is accepted, but a claim of S1 attempt 1 against a record already at S1
    // attempt 2 would go backwards and is refused. The label row shows that the masked label is
    // compared with its case: P7 does not match p7.
    return {
        {"NoSavedRecord", std::nullopt, "someone", pendingClaim(task("S1", 1), "gp_9"), std::nullopt},
        {"LabelDiffersOnlyInCase", campaign(), "P7***@example.org", pendingClaim(std::nullopt), Conflict::profile},
        {"OtherGazeProfile", campaign(), label, pendingClaim(std::nullopt, "gp_8"), Conflict::profile},
        {"NoTaskAgainstATaskRecord", campaign(task("S1", 1)), label, pendingClaim(std::nullopt), Conflict::task},
        {"NoTaskAgainstALegacyRecord", campaign(), label, pendingClaim(std::nullopt), std::nullopt},
        {"TaskAgainstAFreshRecord", campaign(), label, pendingClaim(task("S1", 1)), std::nullopt},
        {"TaskAgainstALegacyRecordWithProgress", withProgress, label, pendingClaim(task("S1", 1)), Conflict::task},
        {"NextCardOfTheSameTask", campaign(task("S1", 1)), label, pendingClaim(task("S3", 1)), std::nullopt},
        {"OtherParticipant", campaign(task("S1", 1)), label, pendingClaim(otherParticipant), Conflict::task},
        {"OlderAttemptOfTheCurrentCard", campaign(task("S1", 2)), label, pendingClaim(task("S1", 1)),
         Conflict::task},
    };
}

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class CampaignClaim : public CampaignRepositoryTest, public testing::WithParamInterface<ClaimCase> {};

TEST_P(CampaignClaim, IsAcceptedOrNamesTheConflictWithoutWriting) {
    const ClaimCase& c = GetParam();
    if (c.saved) holding(*c.saved);
    // Taken after the record is loaded, so it is empty for NoSavedRecord and the comparison below
    // also proves that a claim alone creates no record.
    const auto before = repository.value();
    std::optional<CampaignIdentityConflict::Case> thrown;
    try {
        // Only an identity conflict is caught; any other exception leaves the body and fails the
        // test instead of passing for an accepted claim.
        repository.validateClaim(tokenLabelled(c.maskedLabel), c.pending);
    } catch (const CampaignIdentityConflict& conflict) {
        thrown = conflict.value;
    }
    EXPECT_EQ(thrown, c.conflict);
    EXPECT_EQ(repository.value(), before);
    EXPECT_EQ(store->saves, 0);
}

// The case names become part of the test names, so each must be unique within the table and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CampaignClaim, testing::ValuesIn(claimCases()),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(CampaignRepositoryTest, AClaimOfAnEarlierStageRepairsTheRecordOnceAndSavesIt) {
    // The record is at stage 2 and lists S1 as done under another collection, while the server now
    // claims S1 of stage 1. Read as an ordinary task change this would be a step back; it is taken
    // as a sign of a wrong batch and repaired instead.
    holding(campaign(task("S3", 1, "阶段2"), {completion("S1", "c1", 1, day(9))}));
    const auto earlierStage = task("S1", 1, "阶段1");

    repository.validateClaim(tokenLabelled("p7***@example.org"), pendingClaim(earlierStage));

    // This is the case in which validating a claim does write. The repair replaces the task, drops
    // the completions and sets a flag in the record that says it has been applied, all in a single
    // save.
    ASSERT_EQ(store->saves, 1);
    EXPECT_EQ(store->stored, repository.value());
    EXPECT_EQ(repository.value()->task, earlierStage);
    EXPECT_TRUE(repository.value()->cardCompletions.empty());
    EXPECT_TRUE(repository.value()->legacyBatchRepairApplied());
}

TEST_F(CampaignRepositoryTest, TheFirstAuthorizationBuildsTheRecordFromTheServersConsent) {
    // EXPECT_THROW checks only the type. The inner handler compares the message and then throws
    // again, so the outer check still sees the exception.
    EXPECT_THROW(
        {
            try {
                repository.remember(authorizedWith("keep_1y"), tokenLabelled("p7***"), "", std::nullopt,
                                    std::nullopt, 9);
            } catch (const RuntimeError& error) {
                EXPECT_STREQ(error.what(), "confirmed email unavailable");
                throw;
            }
        },
        RuntimeError);
    EXPECT_FALSE(repository.value());
    EXPECT_EQ(store->saves, 0);

    repository.remember(authorizedWith("keep_1y"), tokenLabelled("p7***"), " P7@Example.org ", std::nullopt,
                        std::nullopt, 9);

    const auto policy = ControlPlaneFixtures::policy();
    // Without a decision there is no signer and no signature, so both stay empty, while the
    // acknowledgements come from the policy and the retention from the server's consent.
    CollectionCampaign expected("p7@example.org", "p7***", gazeProfile, policy.version(), policy.hash, "keep_1y",
                                {"ack_a", "ack_b"}, "", "");
    expected.lastSeed = 9;
    EXPECT_EQ(repository.value(), expected);
    EXPECT_EQ(store->stored, expected);
}

TEST_F(CampaignRepositoryTest, TheFirstAuthorizationWithADecisionTakesTheDecision) {
    // The acknowledgements are given in reverse on purpose. The record must hold ack_a before
    // ack_b, so two decisions that differ only in the order of the ticks give equal records.
    const ConsentDecision decision(true, "keep_1y", {"ack_b", "ack_a"}, "王小明", "iVBORw0KGgo=");
    repository.remember(authorizedWith("keep_1y"), tokenLabelled("p7***"), "p7@example.org", decision,
                        task("S1", 1), 9);
    const auto& record = *repository.value();
    EXPECT_EQ(record.acknowledgementIDs, (std::vector<std::string>{"ack_a", "ack_b"}));
    EXPECT_EQ(record.signerName, "王小明");
    EXPECT_EQ(record.signaturePNGBase64, "iVBORw0KGgo=");
    EXPECT_EQ(record.task, task("S1", 1));
}

TEST_F(CampaignRepositoryTest, RememberingWithoutADecisionKeepsTheSignatureOnlyWhileTheConsentMatches) {
    holding(signedCampaign());
    // Version, hash, retention and acknowledgements all agree with the record here, so the
    // signature still covers what the server confirmed and is kept even though no new decision is
    // given.
    repository.remember(authorizedWith("keep_1y"), tokenLabelled("p7***@example.org"), "other@example.org",
                        std::nullopt, std::nullopt, 9);
    EXPECT_EQ(repository.value()->signerName, "王小明");
    EXPECT_EQ(repository.value()->signaturePNGBase64, "iVBORw0KGgo=");
    EXPECT_EQ(repository.value()->email, "p7@example.org") << "the given address is neither compared nor stored";

    auto stale = signedCampaign();
    // Retention and acknowledgements now differ from the authorized consent. The server's terms
    // replace them, and signer and signature are emptied, because a signature kept here would
    // appear under terms it was not given for.
    stale.acknowledgementIDs = {"old"};
    stale.retentionOptionID = "keep_3y";
    holding(stale);
    repository.remember(authorizedWith("keep_1y"), tokenLabelled("p7***@example.org"), "", std::nullopt,
                        std::nullopt, 9);
    const auto& record = *repository.value();
    EXPECT_EQ(record.retentionOptionID, "keep_1y");
    EXPECT_EQ(record.acknowledgementIDs, (std::vector<std::string>{"ack_a", "ack_b"}));
    EXPECT_EQ(record.signerName, "");
    EXPECT_EQ(record.signaturePNGBase64, "");
    EXPECT_EQ(store->stored, repository.value());
}

TEST_F(CampaignRepositoryTest, RememberingKeepsAnEarlierSeedAndRefusesAnotherProfileOrTask) {
    // Attempt 2 leaves room for an older attempt of the same card, which the last check below uses
    // to provoke a task conflict.
    auto seeded = signedCampaign(task("S1", 2));
    seeded.lastSeed = 5;
    holding(seeded);
    repository.remember(authorizedWith("keep_1y"), tokenLabelled("p7***@example.org"), "", std::nullopt,
                        task("S1", 2), 9);
    // The call passes 9 but the record already has 5, which wins. The seed passed in only fills an
    // empty field; replacing an existing one is the business of nextPlan().
    EXPECT_EQ(repository.value()->lastSeed, 5u);
    ASSERT_EQ(store->saves, 1);

    const auto before = repository.value();
    using Conflict = std::optional<CampaignIdentityConflict::Case>;
    // Turns a call into the kind of conflict it raised, or into an empty value when it went
    // through. Other exceptions are not caught and fail the test.
    const auto conflictOf = [&](const std::function<void()>& remember) -> Conflict {
        try {
            remember();
        } catch (const CampaignIdentityConflict& conflict) {
            return conflict.value;
        }
        return std::nullopt;
    };
    // Each of the three calls differs from the record in just one respect: the gaze profile, the
    // case of the masked label, and the attempt, where 1 comes after 2. The first two are profile
    // conflicts and the third is a task conflict.
    EXPECT_EQ(conflictOf([&] {
                  repository.remember(authorizedWith("keep_1y", "gp_8"), tokenLabelled("p7***@example.org"), "",
                                      std::nullopt, std::nullopt, 9);
              }),
              CampaignIdentityConflict::Case::profile);
    EXPECT_EQ(conflictOf([&] {
                  repository.remember(authorizedWith("keep_1y"), tokenLabelled("P7***@example.org"), "",
                                      std::nullopt, std::nullopt, 9);
              }),
              CampaignIdentityConflict::Case::profile);
    EXPECT_EQ(conflictOf([&] {
                  repository.remember(authorizedWith("keep_1y"), tokenLabelled("p7***@example.org"), "",
                                      std::nullopt, task("S1", 1), 9);
              }),
              CampaignIdentityConflict::Case::task);
    // The identity checks run before anything is changed, so after three refusals both the record
    // and the count stand where the first call left them.
    EXPECT_EQ(repository.value(), before);
    EXPECT_EQ(store->saves, 1);
}

TEST_F(CampaignRepositoryTest, ACapturedRecordingLeavesItsMarkerThenItsCardCompletion) {
    holding(campaign(task("S1", 1)));
    const auto folder = sessionFolder(root.path, collection(1));

    // No value is passed for the optional time, yet the completion expected below begins at day(1,
    // 0). That time comes from the task record, whose start is used when the caller has none to
    // give.
    repository.recordCaptured(collection(1), folder, task("S1", 1), taskRecord(task("S1", 1)), std::nullopt,
                              day(1, 15));

    const auto marker = PendingUploadMarker::load(folder);
    ASSERT_TRUE(marker);
    // The marker carries the profile as well as the collection and the time. Folder scans use the
    // profile to leave out recordings made by someone else on the same machine.
    EXPECT_EQ(*marker, PendingUploadMarker(collection(1), gazeProfile, "2026-03-02T01:15:00Z"));
    EXPECT_EQ(marker->schema, "pending-upload-1");
    const auto& record = *repository.value();
    ASSERT_EQ(record.cardCompletions.size(), 1u);
    // The date is the local one in the recorded zone: 01:15 UTC is 09:15 in Shanghai, still
    // 2026-03-02. The label fields become their text keys, so hingeAngle is stored as
    // "hinge_angle".
    EXPECT_EQ(record.cardCompletions[0],
              CardCompletion("S1", 1, collection(1), day(1, 0), day(1, 15), "Asia/Shanghai", "2026-03-02",
                             {{"environment", "室内"}, {"hinge_angle", "90"}}, {{"lighting", "明亮"}}));
    EXPECT_EQ(record.capturedCollectionIDs, std::vector<std::string>{collection(1)});
    EXPECT_EQ(store->stored, repository.value());
}

TEST_F(CampaignRepositoryTest, ARecordingThatDoesNotFitTheFrozenTaskLeavesNoTrace) {
    const auto folder = sessionFolder(root.path, collection(1));
    // The frozen task passed as third argument is the same in every call; what varies is the
    // snapshot inside the task record and the campaign held at the time.
    const auto attempt = [&](const SessionTaskSnapshot& recorded) {
        try {
            repository.recordCaptured(collection(1), folder, task("S1", 1), taskRecord(recorded), day(1, 0),
                                      day(1, 15));
        } catch (const RuntimeError& error) {
            return std::string(error.what());
        }
        return std::string("recorded");
    };
    // Three situations lead to this one message: no record, a record without a task, and a
    // snapshot of attempt 2 where the campaign stands at attempt 1.
    const std::string refusal = "formal collection completed without its frozen task snapshot";
    EXPECT_EQ(attempt(task("S1", 1)), refusal) << "no saved record";
    holding(campaign());
    EXPECT_EQ(attempt(task("S1", 1)), refusal) << "a record without a task";
    holding(campaign(task("S1", 1)));
    EXPECT_EQ(attempt(task("S1", 2)), refusal) << "the record's snapshot is another";
    // The check comes before the marker is written. A marker left behind here would make the
    // folder count as waiting for upload although the campaign refused the recording.
    EXPECT_FALSE(fs::exists(PendingUploadMarker::url(folder)));
    EXPECT_EQ(store->saves, 0);
}

TEST_F(CampaignRepositoryTest, AnUploadIsRecordedWithEveryTrainingReadyFolderAndSavedEvenUnchanged) {
    // With nobody signed in there is no record to extend, and the call returns without an error
    // and without a save.
    repository.recordUploaded(collection(1));
    EXPECT_EQ(store->saves, 0);

    markTrainingReady(root.path, collection(2));
    holding(campaign());
    // The named collection is not on disk at all; it is taken from the argument and comes first.
    // collection(2) is added because its folder is training-ready, although nobody reported it.
    repository.recordUploaded(collection(1));
    EXPECT_EQ(repository.value()->completedCollectionIDs, (std::vector<std::string>{collection(1), collection(2)}));
    // Repeating the call adds no second entry, since ids are kept once, but it still saves, which
    // brings the count to 2.
    repository.recordUploaded(collection(1));
    EXPECT_EQ(store->saves, 2);
    EXPECT_EQ(store->stored, repository.value());
}

TEST_F(CampaignRepositoryTest, ForgettingClearsTheStoreThenTheRecord) {
    // The form without a token only removes the campaign. The form that takes a token store,
    // tested further down, must also keep both in step when the removal fails.
    holding(campaign());
    repository.forget();
    EXPECT_EQ(store->clears, 1);
    EXPECT_FALSE(store->stored);
    EXPECT_FALSE(repository.value());
}

// A record that no longer reads would fail every start; it is set aside, and
// the next sign-in builds the record again as after a sign-out.
TEST_F(CampaignRepositoryTest, AnUnreadableRecordIsSetAsideAndTheNextSignInRebuildsItFromTheClaimAndTheFolders) {
    // The folder is laid before the record is lost, since the session folders are what the later
    // rebuild draws on.
    completeSession(root.path, collection(1));
    markTrainingReady(root.path, collection(1));
    store->unreadable = true;

    captureStandardOutput();
    // Must return normally. An exception here would end the start, and the participant would have
    // no way to sign in again.
    repository.load();
    const std::string log = capturedStandardOutput();
    EXPECT_FALSE(repository.value());
    EXPECT_EQ(store->setAsides, 1);
    EXPECT_NE(log.find("[DavivEruZiv] campaign record failing cannot be read (not a campaign); set aside as failing, "
                       "set aside, rebuilt at the next sign-in"),
              std::string::npos)
        << log;
    // Setting the record aside emptied the store, so this load simply finds nothing; a second
    // set-aside would mean that the first had left the damaged record in place.
    repository.load();
    EXPECT_EQ(store->setAsides, 1) << "once";

    // The claim is for S3 while the folder holds S1, so the rebuilt record must show both: the
    // task from the claim and the completion from the disk.
    repository.remember(authorizedWith("keep_1y"), tokenLabelled("p7***@example.org"), "p7@example.org",
                        std::nullopt, task("S3", 1), 9);
    const auto& record = *repository.value();
    EXPECT_EQ(record.task, task("S3", 1));
    ASSERT_EQ(record.cardCompletions.size(), 1u) << "the folder's recording counts again";
    EXPECT_EQ(record.cardCompletions[0].collectionID, collection(1));
    EXPECT_EQ(record.completedCollectionIDs, std::vector<std::string>{collection(1)});
    EXPECT_EQ(store->stored, repository.value());
}

// A record the start could neither read nor set aside is still in the store
// at a sign-out, which used to set it aside then, a copy of the
// participant's e-mail and consent that outlived the sign-out. It goes with
// the rest now, and the next record is saved as usual.
TEST_F(CampaignRepositoryTest, SigningOutRemovesARecordLeftUnreadableInsteadOfSettingItAside) {
    store->unreadable = true;
    // The one refusal is used up by load(), so a set-aside tried at the sign-out would succeed.
    // That is why a count of zero after forget() proves that none was tried.
    store->refusingSetAside = 1;
    captureStandardOutput();
    repository.load();
    // Only ends the capture; the text written while loading is checked in other tests.
    capturedStandardOutput();
    ASSERT_EQ(store->setAsides, 0);
    InMemoryCollectionTokenStore token(CollectionTokenFixtures::full());

    captureStandardOutput();
    // The sign-out must also make the repository drop its note that a damaged record still waits
    // to be set aside. If the note stayed, the next save would act on a record that is already
    // gone.
    repository.forget(token);
    const std::string log = capturedStandardOutput();
    EXPECT_EQ(store->setAsides, 0) << log;
    EXPECT_EQ(store->clears, 1);
    EXPECT_FALSE(token.stored);
    EXPECT_EQ(log.find("set aside"), std::string::npos) << log;

    // The store's clear() does not lower this flag, so it is done by hand to match a store that is
    // now empty.
    store->unreadable = false;
    captureStandardOutput();
    repository.remember(authorizedWith("keep_1y"), tokenLabelled("p7***@example.org"), "p7@example.org",
                        std::nullopt, task("S3", 1), 9);
    EXPECT_EQ(capturedStandardOutput().find("campaign record failing"), std::string::npos)
        << "the record gone with the sign-out was tried again";
    EXPECT_EQ(store->setAsides, 0);
    EXPECT_EQ(store->stored, repository.value());
}

// A sign-out whose campaign cannot be removed used to leave the token
// cleared and the campaign in place: half signed out. Both stay now.
TEST_F(CampaignRepositoryTest, SigningOutClearsTheTokenAndTheCampaignOrNeither) {
    holding(campaign());
    InMemoryCollectionTokenStore token(CollectionTokenFixtures::full());
    // Set after loading, so the repository holds a good record and only the removal can fail.
    store->failing = true;
    EXPECT_THROW(repository.forget(token), CollectionTokenStoreError);
    // The token must be there with its full content, not just present: a token without its
    // campaign, or the reverse, would leave the two halves of a sign-in disagreeing.
    EXPECT_EQ(token.stored, CollectionTokenFixtures::full());
    EXPECT_EQ(store->stored, campaign());
    EXPECT_EQ(repository.value(), campaign());

    // The same call then succeeds once the store answers, so the failed try left nothing that
    // blocks a later sign-out.
    store->failing = false;
    repository.forget(token);
    EXPECT_FALSE(token.stored);
    EXPECT_FALSE(store->stored);
    EXPECT_FALSE(repository.value());
}

// A campaign file the disk fails to read may read at the next start: it is
// neither set aside nor taken for none, and the start says so.
TEST_F(CampaignRepositoryTest, ACampaignFileThatFailsToReadStaysWhereItIs) {
    // The test runs itself a second time in a child process in which reads of campaign.json are
    // made to fail. The parent only checks the child's exit status; everything below this block
    // runs in the child.
    if (!isTestChild()) {
        EXPECT_EQ(runTestInChild(currentTestName(), RefusingFileSystem::readFailingFor("campaign.json")), 0);
        return;
    }
    const fs::path file = root.path / "campaign.json";
    // Saving works although reading does not, because only reads are refused. The file must exist,
    // or the load would find no record instead of a failing one.
    FileCollectionCampaignStore(file).save(campaign());
    CampaignRepository onDisk(root.path, std::make_shared<FileCollectionCampaignStore>(file));
    try {
        onDisk.load();
        // If the load succeeds the refusal was not in force, and the test says so instead of
        // passing without having tested anything.
        ADD_FAILURE() << "loaded; is the refusing library preloaded?";
    } catch (const CollectionTokenStoreError& error) {
        // The reason given by the system must reach the message, because it is what tells a
        // passing disk fault from a record with bad content.
        EXPECT_NE(std::string(error.what()).find("Input/output error"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(onDisk.value());
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_FALSE(fs::exists(root.path / "campaign.json.unreadable"));
    childRan();
}

TEST_F(CampaignRepositoryTest, ARefusingStoreIsNeverSetAside) {
    // This gives the error of a store that cannot be asked, which says nothing about the content
    // of the record. Only an error of the Unreadable kind may lead to a set-aside.
    store->failing = true;
    EXPECT_THROW(repository.load(), CollectionTokenStoreError);
    EXPECT_EQ(store->setAsides, 0);
}

// Signing in again after a sign-out, when the server hands out card S1,
// attempt 1, once more under a new collection while a recording of that card
// and attempt lies in the data directory: a recording whose upload has not
// finished stands for the card; anything else is the server's answer really
// changing.
struct RecordedBeforeSignOutCase {
    const char* name;
    // Lays the folder of collection(1) under the data root before the sign-in; the claim itself is
    // for collection(20).
    std::function<void(const fs::path& root)> lay;
    std::optional<CampaignIdentityConflict::Case> conflict;
};

void PrintTo(const RecordedBeforeSignOutCase& c, std::ostream* out) { *out << c.name; }

// The cases differ in two things, whether the folder is marked for this profile and how far its
// upload record says the upload has come. With a marker and no record, or one still in
// multipartUploading, the recording stands for the card; with remoteVerified or trainingReady it
// does not.
std::vector<RecordedBeforeSignOutCase> recordedBeforeSignOutCases() {
    using Conflict = CampaignIdentityConflict::Case;
    return {
        {"AwaitingItsUpload",
         [](const fs::path& root) {
             // A finished session with a marker and no upload record: the upload has not begun, so
             // the server cannot know of this recording when it hands out the card.
             mark(completeSession(root, collection(1)), collection(1), "2026-03-02T01:15:00Z");
         },
         std::nullopt},
        {"PartlyUploaded",
         [](const fs::path& root) {
             mark(completeSession(root, collection(1)), collection(1), "2026-03-02T01:15:00Z");
             uploadRecord(collection(1), UploadState::multipartUploading, "2026-03-02T01:20:00Z", 1, 3)
                 .save(sessionFolder(root, collection(1)));
         },
         std::nullopt},
        {"AlreadyUploaded",
         [](const fs::path& root) {
             mark(completeSession(root, collection(1)), collection(1), "2026-03-02T01:15:00Z");
             // The marker is still in the folder, so it alone cannot decide; the state in the
             // upload record takes precedence.
             markTrainingReady(root, collection(1));
         },
         Conflict::task},
        // The server verified the files and never called them training-ready:
        // it has heard of the collection, so its claim is its own answer.
        {"VerifiedButNeverTrainingReady",
         [](const fs::path& root) {
             mark(completeSession(root, collection(1)), collection(1), "2026-03-02T01:15:00Z");
             uploadRecord(collection(1), UploadState::remoteVerified, "2026-03-02T01:20:00Z", 3, 3)
                 .save(sessionFolder(root, collection(1)));
         },
         Conflict::task},
        {"NotMarkedForUpload", [](const fs::path& root) { completeSession(root, collection(1)); }, Conflict::task},
        {"MarkedForAnotherProfile",
         [](const fs::path& root) {
             // The recording belongs to another participant's profile and must not be credited to
             // the one now signing in.
             mark(completeSession(root, collection(1)), collection(1), "2026-03-02T01:15:00Z", "gp_other");
         },
         Conflict::task},
    };
}

// The fixture supplies the repository and WithParamInterface the case, as in CampaignClaim.
class CampaignRecordedBeforeSignOut : public CampaignRepositoryTest,
                                      public testing::WithParamInterface<RecordedBeforeSignOutCase> {};

TEST_P(CampaignRecordedBeforeSignOut, StandsForTheCardOnlyWhileItsUploadIsUnfinished) {
    const RecordedBeforeSignOutCase& c = GetParam();
    // Must come before remember(), which scans the folders while it builds the record.
    c.lay(root.path);
    std::optional<CampaignIdentityConflict::Case> thrown;
    try {
        repository.remember(authorizedWith("keep_1y"), tokenLabelled("p7***@example.org"), "p7@example.org",
                            std::nullopt, task("S1", 1), 9);
    } catch (const CampaignIdentityConflict& conflict) {
        thrown = conflict.value;
    }
    EXPECT_EQ(thrown, c.conflict);
    if (c.conflict) {
        // A refused sign-in leaves neither a record in memory nor one in the store, so the next
        // try starts from the same state.
        EXPECT_FALSE(repository.value());
        EXPECT_EQ(store->saves, 0);
        return;
    }
    const auto& record = *repository.value();
    // The task comes from the claim and the completion from the folder. The attempt already counts
    // as recorded, so it is listed as the card's completion and not among the archived ones.
    EXPECT_EQ(record.task, task("S1", 1));
    ASSERT_EQ(record.cardCompletions.size(), 1u);
    EXPECT_EQ(record.cardCompletions[0].collectionID, collection(1)) << "the recording, not the claim's collection";
    EXPECT_TRUE(record.archivedCardCompletions().empty());
    EXPECT_EQ(store->stored, repository.value());
    // Asks whether a recording other than the given collection waits for upload for this very card
    // and attempt. The four calls change one argument at a time to show that collection, attempt
    // and card each matter.
    EXPECT_TRUE(repository.recordingAwaitsUploadFor(task("S1", 1), collection(20)));
    EXPECT_FALSE(repository.recordingAwaitsUploadFor(task("S1", 1), collection(1))) << "its own collection";
    EXPECT_FALSE(repository.recordingAwaitsUploadFor(task("S1", 2), collection(20))) << "a later attempt";
    EXPECT_FALSE(repository.recordingAwaitsUploadFor(task("S3", 1), collection(20))) << "another card";

    // A claim checked against the record so kept is accepted alike.
    repository.validateClaim(tokenLabelled("p7***@example.org"), pendingClaim(task("S1", 1)));
}

INSTANTIATE_TEST_SUITE_P(Cases, CampaignRecordedBeforeSignOut, testing::ValuesIn(recordedBeforeSignOutCases()),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// An upload record that cannot be read failed the folder's upload at every
// attempt, so the recording stood for its card for ever. Queries only answer:
// the start's own step sets the record aside.
TEST_F(CampaignRepositoryTest, AnUnreadableUploadRecordIsSetAsideAndItsRecordingStandsUntilTheUploadReachesTheServer) {
    const fs::path folder = completeSession(root.path, collection(1));
    mark(folder, collection(1), "2026-03-02T01:15:00Z");
    const fs::path record = folder / PersistedUploadState::fileName;
    // Text cut off in the middle, which cannot be parsed. It differs from the rewritten text
    // further down, so a check can tell which of the two files it is looking at.
    TestFiles::writeFile(record, "{ cut short");

    // The sign-in must not fail on the damaged upload record. The marker shows that an upload is
    // due, and nothing readable shows that one has reached the server.
    repository.remember(authorizedWith("keep_1y"), tokenLabelled("p7***@example.org"), "p7@example.org",
                        std::nullopt, task("S1", 1), 9);
    EXPECT_TRUE(repository.recordingAwaitsUploadFor(task("S1", 1), collection(20)));
    EXPECT_EQ(TestFiles::readFile(record), "{ cut short") << "a query changes nothing";

    captureStandardOutput();
    // This is the step that changes the disk. It renames the record and so leaves the name free
    // for a new upload to write to, while the damaged bytes stay beside it.
    repository.setAsideUndecodableUploadRecords();
    const std::string log = capturedStandardOutput();
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(TestFiles::readFile(folder / (PersistedUploadState::fileName + ".unreadable")), "{ cut short")
        << "kept for inspection";
    EXPECT_NE(log.find("[DavivEruZiv] upload record " + record.string() + " cannot be read ("), std::string::npos)
        << log;
    EXPECT_NE(log.find("set aside as upload_state.json.unreadable, its upload starts afresh"), std::string::npos)
        << log;
    // With the record gone the folder looks like one whose upload never began, so the recording
    // still stands for its card.
    EXPECT_TRUE(repository.recordingAwaitsUploadFor(task("S1", 1), collection(20)));

    // A folder whose runner holds it keeps its record, whatever it holds.
    TestFiles::writeFile(record, "{ cut short again");
    {
        // Holds the folder's lock as a running upload would until the end of this block. Moving
        // the record meanwhile could take it away from a runner that is about to write it, so a
        // locked folder is passed over.
        const auto runner = SessionFolderLock::tryAcquire(folder);
        ASSERT_TRUE(runner);
        repository.setAsideUndecodableUploadRecords();
        EXPECT_TRUE(repository.recordingAwaitsUploadFor(task("S1", 1), collection(20)));
        EXPECT_EQ(TestFiles::readFile(record), "{ cut short again");
    }

    // Overwrites the damaged text with a readable record in a state past the upload. From here on
    // the collection is known to the server and no longer stands in for the card.
    uploadRecord(collection(1), UploadState::remoteVerified, "2026-03-02T01:20:00Z", 3, 3).save(folder);
    EXPECT_FALSE(repository.recordingAwaitsUploadFor(task("S1", 1), collection(20)))
        << "the afresh upload reached the server";
}

TEST_F(CampaignRepositoryTest, AStartSetsAsideAnUnreadableUploadRecordBeforeTheUploadsBegin) {
    holding(campaign(task("S3", 1)));
    const fs::path folder = completeSession(root.path, collection(1));
    mark(folder, collection(1), "2026-03-02T01:15:00Z");
    // Valid JSON but not an upload record, so it parses and fails only when it is decoded. It must
    // be treated just like text that does not parse.
    TestFiles::writeFile(folder / PersistedUploadState::fileName, "[]");

    captureStandardOutput();
    repository.setAsideUndecodableUploadRecords();
    const std::string log = capturedStandardOutput();
    EXPECT_FALSE(fs::exists(folder / PersistedUploadState::fileName));
    EXPECT_EQ(TestFiles::readFile(folder / (PersistedUploadState::fileName + ".unreadable")), "[]");
    EXPECT_NE(log.find("upload record " + (folder / PersistedUploadState::fileName).string() + " cannot be read ("),
              std::string::npos)
        << log;
}

// An upload record that could not be read for a reason that passes (an I/O
// error, too many open files, a refused open, no memory) was set aside too,
// and the upload then sent everything again.
struct PassingReadFailure {
    const char* name;
    // Called in place of reading the upload record; it throws the failure that the case stands
    // for.
    std::function<void()> fail;
};

void PrintTo(const PassingReadFailure& c, std::ostream* out) { *out << c.name; }

// A fixture of its own because the repository needs a fifth argument, the function that reads an
// upload record. `root` and `store` are declared first since the repository is built from them.
class UploadRecordPassingReadFailure : public testing::TestWithParam<PassingReadFailure> {
protected:
    TestFolder root;
    std::shared_ptr<FailingCampaignStore> store = std::make_shared<FailingCampaignStore>();
    CampaignRepository repository{root.path, store, [] { return capturedAt; }, [] { return std::uint64_t{7}; },
                                  [this](const fs::path&) -> std::optional<PersistedUploadState> {
                                      // Runs when the repository reads a record, which is inside
                                      // the test body, where GetParam() is valid. Every case
                                      // throws here, so the empty result after it only satisfies
                                      // the return type.
                                      GetParam().fail();
                                      return std::nullopt;
                                  }};
};

TEST_P(UploadRecordPassingReadFailure, LeavesTheRecordInPlaceAndTheRecordingStanding) {
    const fs::path folder = completeSession(root.path, collection(1));
    mark(folder, collection(1), "2026-03-02T01:15:00Z");
    // Kept to compare the file byte for byte afterwards. The record is well formed and tells of an
    // upload under way; only the reading fails, so moving the file away would lose progress that
    // is still good.
    const std::string recordBytes = uploadRecord(collection(1), UploadState::multipartUploading,
                                                 "2026-03-02T01:20:00Z", 1, 3)
                                        .fileBytes();
    TestFiles::writeFile(folder / PersistedUploadState::fileName, recordBytes);
    // The record already lists collection(1) as the completion of S1, so no sign-in is needed to
    // reach the state in which the recording stands for its card.
    store->stored = campaign(task("S1", 1), {completion("S1", collection(1), 1, capturedAt)});
    repository.load();

    captureStandardOutput();
    repository.setAsideUndecodableUploadRecords();
    const std::string log = capturedStandardOutput();
    EXPECT_EQ(TestFiles::readFile(folder / PersistedUploadState::fileName), recordBytes);
    EXPECT_FALSE(fs::exists(folder / (PersistedUploadState::fileName + ".unreadable")));
    // The words "cannot be read now" tell this outcome from the one for a damaged record, whose
    // line says "cannot be read (" and ends with a set-aside.
    EXPECT_NE(log.find("upload record " + (folder / PersistedUploadState::fileName).string() + " cannot be read now ("),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("left in place for the next attempt"), std::string::npos) << log;
    EXPECT_TRUE(repository.recordingAwaitsUploadFor(task("S1", 1), collection(20)))
        << "a record that cannot be read shows no upload reaching the server";
    EXPECT_EQ(TestFiles::readFile(folder / PersistedUploadState::fileName), recordBytes);
}

// Three cases throw FileReadError and the last std::bad_alloc, which is not derived from it.
// Handling only file errors would let the lack of memory through or count it as damage.
INSTANTIATE_TEST_SUITE_P(
    Reasons, UploadRecordPassingReadFailure,
    testing::Values(PassingReadFailure{"InputOutputError",
                                       [] { throw FileReadError("cannot read upload_state.json: Input/output error"); }},
                    PassingReadFailure{"TooManyOpenFiles",
                                       [] { throw FileReadError("cannot open upload_state.json: Too many open files"); }},
                    PassingReadFailure{"PermissionDenied",
                                       [] { throw FileReadError("cannot open upload_state.json: Permission denied"); }},
                    PassingReadFailure{"OutOfMemory", [] { throw std::bad_alloc(); }}),
    [](const testing::TestParamInfo<PassingReadFailure>& c) { return std::string(c.param.name); });

// A damaged record that cannot even be set aside (a share that refuses the
// rename) used to fail every start closed. The participant now reaches the
// sign-in; the first save tries once more to keep the damaged record and
// writes the new one whether or not it could.
struct SetAsideRefusal {
    const char* name;
    // Number of set-asides refused before one is taken. With 1 the load is refused and the first
    // save succeeds in moving the record; with 2 both are refused.
    int refusals;
    // The log line expected at the first save, which tells whether that second try worked.
    const char* secondLine;
};

void PrintTo(const SetAsideRefusal& c, std::ostream* out) { *out << c.name; }

class UnreadableRecordThatCannotBeSetAside : public CampaignRepositoryTest,
                                             public testing::WithParamInterface<SetAsideRefusal> {};

TEST_P(UnreadableRecordThatCannotBeSetAside, LeavesTheSignInOpenAndTriesAgainBeforeTheFirstSave) {
    const SetAsideRefusal& c = GetParam();
    store->unreadable = true;
    store->refusingSetAside = c.refusals;

    captureStandardOutput();
    // The load is refused both the record and its removal and must still return, leaving the
    // repository without a value as if nobody were signed in.
    EXPECT_NO_THROW(repository.load());
    const std::string log = capturedStandardOutput();
    EXPECT_FALSE(repository.value());
    EXPECT_NE(log.find("[DavivEruZiv] campaign record failing cannot be read (not a campaign) and cannot be set "
                       "aside ("),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("); rebuilt at the next sign-in from the claim and the session folders"), std::string::npos)
        << log;

    captureStandardOutput();
    // The second try has to come before the save. In this store, as with a rename on disk, setting
    // aside takes whatever is stored, so doing it afterwards would carry off the new record.
    repository.remember(authorizedWith("keep_1y"), tokenLabelled("p7***@example.org"), "p7@example.org",
                        std::nullopt, task("S3", 1), 9);
    const std::string saving = capturedStandardOutput();
    EXPECT_NE(saving.find(c.secondLine), std::string::npos) << saving;
    EXPECT_EQ(store->stored, repository.value());
    // A count of 1 when the second try was accepted, and 0 when both were refused; the new record
    // is stored in either case.
    EXPECT_EQ(store->setAsides, c.refusals == 1 ? 1 : 0);

    captureStandardOutput();
    // No refusals are left by now, so a further try would succeed and write a line. The empty
    // search result shows that the repository gave up after the second one.
    repository.recordUploaded(collection(9));
    EXPECT_EQ(capturedStandardOutput().find("campaign record failing"), std::string::npos)
        << "tried once, not at every save";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableRecordThatCannotBeSetAside,
    testing::Values(SetAsideRefusal{"SetAsideAtTheSecondTry", 1,
                                    "[DavivEruZiv] campaign record failing set aside as failing, set aside"},
                    SetAsideRefusal{"NeverSetAside", 2,
                                    "[DavivEruZiv] campaign record failing still cannot be set aside ("}),
    [](const testing::TestParamInfo<SetAsideRefusal>& c) { return std::string(c.param.name); });

// The seed 1 given here is only a placeholder that nextPlan() replaces. Mode and frame rate are
// set so that a test can see them carried over unchanged.
CollectionConfig gridConfig() {
    CollectionConfig config(std::uint64_t{1});
    config.mode = "grid";
    config.cameraFPS = 25;
    return config;
}

TEST_F(CampaignRepositoryTest, ANextPlanNeverReusesTheLastSeedOrZeroAndSavesItFirst) {
    // Without a record there is nowhere to keep the seed, so no plan may be given out.
    EXPECT_THROW(repository.nextPlan(gridConfig()), RuntimeError);

    auto seeded = campaign();
    seeded.lastSeed = 7;
    holding(seeded);
    // Traced through: 0 is refused, 7 is the last seed and is refused, 0 is refused again, and 42
    // is taken. The queue is empty at the end, which shows that each value was drawn once and none
    // beyond the first usable one.
    draws = {0, 7, 0, 42};

    const auto [config, plan] = repository.nextPlan(gridConfig());

    EXPECT_EQ(config.randomSeed, 42u);
    EXPECT_EQ(plan.seed, 42u);
    EXPECT_EQ(config.mode, "grid");
    EXPECT_EQ(config.cameraFPS, 25);
    EXPECT_FALSE(plan.frames.empty());
    EXPECT_EQ(repository.value()->lastSeed, 42u);
    // One save for the whole call, although four values were drawn. The seed must be in the store
    // by the time the caller gets the plan, or a restart could hand out the same one again.
    ASSERT_EQ(store->saves, 1);
    EXPECT_EQ(store->stored->lastSeed, 42u);
    EXPECT_TRUE(draws.empty());
}

TEST_F(CampaignRepositoryTest, AConfigurationWithoutFramesGivesNoPlanAndChangesNothing) {
    holding(campaign());
    draws = {42};
    auto config = gridConfig();
    // A mode for which no frames are generated. The seed is stored only once a plan with frames
    // exists, so this failure leaves the record and the store untouched.
    config.mode = "sideways";
    try {
        repository.nextPlan(config);
        FAIL() << "a plan without frames was returned";
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), "No target timeline generated.");
    }
    EXPECT_EQ(repository.value(), campaign());
    EXPECT_EQ(store->saves, 0);
}

TEST_F(CampaignRepositoryTest, TheDefaultRandomSourceDrawsFreshSeeds) {
    // Built without a clock or a random source, so the defaults are in use.
    CampaignRepository live(root.path, store);
    store->stored = campaign();
    live.load();
    const auto first = live.nextPlan(gridConfig()).first.randomSeed;
    const auto second = live.nextPlan(gridConfig()).first.randomSeed;
    EXPECT_NE(first, 0u);
    // This does not rest on luck: nextPlan() draws again when it gets the last seed or zero, so
    // two plans in a row cannot share a seed.
    EXPECT_NE(second, first);
}

// Each operation against a store that refuses: the store's own error comes
// out and `value` is what it was.
struct StoreFailureCase {
    const char* name;
    // Prepares the data root and returns the record the repository holds.
    std::function<std::optional<CollectionCampaign>(const fs::path& root)> prepare;
    // The call under test, run once the store has begun to refuse. It takes the data root as well,
    // because recording a capture needs a session folder.
    std::function<void(CampaignRepository&, const fs::path& root)> operation;
};

void PrintTo(const StoreFailureCase& c, std::ostream* out) { *out << c.name; }

// Each entry must get as far as the store, otherwise no error would come out and the test would
// fail. The preparations see to that, for instance by giving reconciling a folder that adds
// something.
const std::vector<StoreFailureCase> storeFailureCases = {
    {"Load", [](const fs::path&) { return std::optional(campaign()); },
     [](CampaignRepository& r, const fs::path&) { r.load(); }},
    {"Reconcile",
     [](const fs::path& root) {
         // Without this folder reconciling would find nothing new, skip the save and never meet
         // the refusing store.
         completeSession(root, collection(1));
         return std::optional(campaign(task("S3", 1)));
     },
     [](CampaignRepository& r, const fs::path&) { r.reconcile(); }},
    {"LegacyRepair",
     [](const fs::path&) {
         // The same stage mismatch as in the repair test, since that is the claim check that
         // writes to the store.
         return std::optional(campaign(task("S3", 1, "阶段2"), {completion("S1", "c1", 1, day(9))}));
     },
     [](CampaignRepository& r, const fs::path&) {
         r.validateClaim(tokenLabelled("p7***@example.org"), pendingClaim(task("S1", 1, "阶段1")));
     }},
    {"FirstAuthorization", [](const fs::path&) { return std::optional<CollectionCampaign>(); },
     [](CampaignRepository& r, const fs::path&) {
         r.remember(authorizedWith("keep_1y"), tokenLabelled("p7***"), "p7@example.org", std::nullopt, std::nullopt,
                    9);
     }},
    {"LaterAuthorization", [](const fs::path&) { return std::optional(signedCampaign()); },
     [](CampaignRepository& r, const fs::path&) {
         r.remember(authorizedWith("keep_1y"), tokenLabelled("p7***@example.org"), "", std::nullopt, task("S1", 1),
                    9);
     }},
    {"RecordCaptured", [](const fs::path&) { return std::optional(campaign(task("S1", 1))); },
     [](CampaignRepository& r, const fs::path& root) {
         r.recordCaptured(collection(1), sessionFolder(root, collection(1)), task("S1", 1), taskRecord(task("S1", 1)),
                          std::nullopt, day(1, 15));
     }},
    {"RecordUploaded", [](const fs::path&) { return std::optional(campaign()); },
     [](CampaignRepository& r, const fs::path&) { r.recordUploaded(collection(1)); }},
    {"Forget", [](const fs::path&) { return std::optional(campaign()); },
     [](CampaignRepository& r, const fs::path&) { r.forget(); }},
    {"NextPlan", [](const fs::path&) { return std::optional(campaign()); },
     [](CampaignRepository& r, const fs::path&) { r.nextPlan(gridConfig()); }},
};

// Runs one body over the whole table; the fixture brings the store whose `failing` flag is raised
// halfway.
class CampaignStoreFailure : public CampaignRepositoryTest, public testing::WithParamInterface<StoreFailureCase> {};

TEST_P(CampaignStoreFailure, PassesTheStoresErrorAndLeavesTheValue) {
    const auto& c = GetParam();
    // Used by NextPlan; the other operations draw no seed and leave it in the queue.
    draws = {42};
    // An empty result means the operation starts with nobody signed in, so nothing is loaded.
    if (const auto record = c.prepare(root.path)) holding(*record);
    const auto before = repository.value();
    // Raised only after loading, because the refusal is meant for the operation and not for its
    // preparation.
    store->failing = true;
    EXPECT_THROW(c.operation(repository, root.path), CollectionTokenStoreError);
    // The store is written before the value in memory is replaced. In the reverse order a refused
    // save would leave the application showing progress that the next start no longer has.
    EXPECT_EQ(repository.value(), before);
    EXPECT_EQ(store->saves, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryWrite, CampaignStoreFailure, testing::ValuesIn(storeFailureCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(CampaignRepositoryTest, AMarkerWrittenBeforeAFailedSaveStays) {
    holding(campaign(task("S1", 1)));
    const auto folder = sessionFolder(root.path, collection(1));
    store->failing = true;
    EXPECT_THROW(repository.recordCaptured(collection(1), folder, task("S1", 1), taskRecord(task("S1", 1)),
                                           std::nullopt, day(1, 15)),
                 CollectionTokenStoreError);
    // The marker is written first and is not taken back when the save fails. It is what later lets
    // a start find the recording and upload it, so a failed campaign save does not lose it.
    EXPECT_TRUE(PendingUploadMarker::load(folder));
    EXPECT_TRUE(repository.value()->cardCompletions.empty());
}

TEST_F(CampaignRepositoryTest, AMarkerThatCannotBeWrittenStopsBeforeTheCampaign) {
    holding(campaign(task("S1", 1)));
    const auto before = repository.value();
    // The path is put together by hand and nothing in this test creates it, so the write of the
    // marker fails. The campaign must then stay as it was, since a completion without a marker
    // would never be uploaded.
    EXPECT_THROW(repository.recordCaptured(collection(1), root.path / "sessions" / "missing", task("S1", 1),
                                           taskRecord(task("S1", 1)), std::nullopt, day(1, 15)),
                 FileWriteError);
    EXPECT_EQ(repository.value(), before);
    EXPECT_EQ(store->saves, 0);
}

// Two copies of the application over one campaign file: the first records a
// card and sees its upload through while the second, loaded before, still
// holds the record without them. Whatever the second writes next keeps them.
struct StaleWriteCase {
    const char* name;
    // A single write by the copy that loaded too early. Each entry goes through a different
    // operation, so the merge is tried in all four.
    std::function<void(CampaignRepository& stale, const fs::path& root)> write;
};

void PrintTo(const StaleWriteCase& c, std::ostream* out) { *out << c.name; }

const std::vector<StaleWriteCase> staleWriteCases = {
    {"NextPlan", [](CampaignRepository& stale, const fs::path&) { stale.nextPlan(gridConfig()); }},
    {"SameCardRecordedAgain",
     [](CampaignRepository& stale, const fs::path& root) {
         // Another recording of the same card and attempt, made an hour after the first copy's.
         // Both must survive, although they compete for one card.
         stale.recordCaptured(collection(2), sessionFolder(root, collection(2)), task("S1", 1),
                              taskRecord(task("S1", 1)), std::nullopt, day(2, 15));
     }},
    {"Uploaded", [](CampaignRepository& stale, const fs::path&) { stale.recordUploaded(collection(3)); }},
    {"Remembered",
     [](CampaignRepository& stale, const fs::path&) {
         // No task is passed, so the copy keeps to the task it has and writes only what the
         // authorization brings.
         stale.remember(authorizedWith("keep_1y"), tokenLabelled("p7***@example.org"), "p7@example.org",
                        std::nullopt, std::nullopt, 5);
     }},
};

class CampaignWrittenBehindAnotherCopy : public testing::TestWithParam<StaleWriteCase> {
protected:
    // Each call makes a new store object over the same file, so two copies share nothing in memory
    // and meet only on disk, like two processes. The seed source answers 42 each time; a copy that
    // already holds 42 as its last seed must not plan again, as the repeated seed would be refused
    // without end.
    CampaignRepository copy() {
        return CampaignRepository(root.path, std::make_shared<FileCollectionCampaignStore>(file), [] { return capturedAt; },
                                  [] { return std::uint64_t{42}; });
    }

    TestFolder root;
    fs::path file = root.path / "campaign.json";
};

TEST_P(CampaignWrittenBehindAnotherCopy, KeepsTheOtherCopysRecordingAndUpload) {
    FileCollectionCampaignStore(file).save(signedCampaign(task("S1", 1)));
    CampaignRepository first = copy();
    CampaignRepository stale = copy();
    // Both copies load before anything is recorded. This leaves the second with a view of the file
    // that the next two calls make outdated.
    first.load();
    stale.load();
    first.recordCaptured(collection(1), sessionFolder(root.path, collection(1)), task("S1", 1),
                         taskRecord(task("S1", 1)), std::nullopt, day(1, 15));
    first.recordUploaded(collection(1));

    captureStandardOutput();
    // The write under test. It has to read the file again and merge before saving, as writing its
    // own outdated record would erase the other copy's recording.
    GetParam().write(stale, root.path);
    const std::string logged = capturedStandardOutput();
    // One recording: its completion, captured and completed ids count once.
    EXPECT_NE(logged.find(" holds 1 recording saved since it was read here; it is kept\n"), std::string::npos)
        << logged;

    // Read through a fresh store, so the check sees the file itself and neither copy's memory.
    const std::optional<CollectionCampaign> stored = FileCollectionCampaignStore(file).load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored, stale.value()) << "the copy holds what it wrote";
    const auto& completions = stored->cardCompletions;
    EXPECT_TRUE(std::any_of(completions.begin(), completions.end(),
                            [](const CardCompletion& c) { return c.collectionID == collection(1); }))
        << stored->toJSON().dump();
    // Checked apart from the completion, because the finished upload is a fact of its own: losing
    // only this id would make the collection look as if it had not been uploaded.
    EXPECT_NE(std::find(stored->completedCollectionIDs.begin(), stored->completedCollectionIDs.end(), collection(1)),
              stored->completedCollectionIDs.end());

    // The first copy's next write keeps the second's in turn.
    first.nextPlan(gridConfig());
    EXPECT_EQ(FileCollectionCampaignStore(file).load(), first.value());
    // Goes over every completion the second copy wrote, which for SameCardRecordedAgain includes
    // collection(2), and looks for it in what the first copy now holds.
    for (const CardCompletion& completion : stored->cardCompletions) {
        EXPECT_TRUE(std::any_of(first.value()->cardCompletions.begin(), first.value()->cardCompletions.end(),
                                [&](const CardCompletion& c) { return c.collectionID == completion.collectionID; }))
            << completion.collectionID;
    }
}

// The other copy is handed S1 again as attempt 2, which archives attempt 1:
// the stale copy's next write used to bring attempt 1 back as the card's
// completion.
TEST_P(CampaignWrittenBehindAnotherCopy, KeepsTheAttemptTheOtherCopyArchived) {
    FileCollectionCampaignStore(file).save(signedCampaign(task("S1", 1)));
    CampaignRepository first = copy();
    CampaignRepository stale = copy();
    first.load();
    first.recordCaptured(collection(1), sessionFolder(root.path, collection(1)), task("S1", 1),
                         taskRecord(task("S1", 1)), std::nullopt, day(1, 15));
    // Loaded after the recording and before the new attempt, so this copy knows attempt 1 as the
    // card's current completion. That is the outdated view the merge must not restore.
    stale.load();
    first.remember(authorizedWith("keep_1y"), tokenLabelled("p7***@example.org"), "p7@example.org", std::nullopt,
                   task("S1", 2), 5);
    // Looks for collection(1) among the archived completions, which the record keeps apart from
    // the current ones.
    const auto archivedHere = [](const CollectionCampaign& record) {
        const auto& archived = record.archivedCardCompletions();
        return std::any_of(archived.begin(), archived.end(),
                           [](const CardCompletion& c) { return c.collectionID == collection(1); });
    };
    // Makes sure the premise holds; without the move to the archive the rest would prove nothing.
    ASSERT_TRUE(archivedHere(*first.value()));

    captureStandardOutput();
    GetParam().write(stale, root.path);
    const std::string logged = capturedStandardOutput();
    EXPECT_NE(logged.find(" holds 1 attempt archived there; it is kept\n"), std::string::npos) << logged;

    const std::optional<CollectionCampaign> stored = FileCollectionCampaignStore(file).load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored, stale.value());
    EXPECT_TRUE(archivedHere(*stored)) << stored->toJSON().dump();
    // Being in the archive is not enough: the merge must also take attempt 1 out of the current
    // completions, where the second copy still had it.
    EXPECT_TRUE(std::none_of(stored->cardCompletions.begin(), stored->cardCompletions.end(),
                             [](const CardCompletion& c) { return c.collectionID == collection(1); }))
        << stored->toJSON().dump();
}

// The other copy signed out: whatever the stale copy writes next would sign
// the participant in again. It is refused with a line, and nothing is written.
TEST_P(CampaignWrittenBehindAnotherCopy, NeverWritesBackARecordTheOtherCopySignedOutOf) {
    FileCollectionCampaignStore(file).save(signedCampaign(task("S1", 1)));
    CampaignRepository first = copy();
    CampaignRepository stale = copy();
    first.load();
    // The second copy must have read a record before the file goes away. A missing file then means
    // a sign-out elsewhere and not a first sign-in, for which writing would be right.
    stale.load();
    first.forget();
    const auto before = stale.value();

    captureStandardOutput();
    // The error has a type of its own, so a caller can tell a sign-out elsewhere from a store that
    // refuses.
    EXPECT_THROW(GetParam().write(stale, root.path), CampaignRemovedElsewhereError);
    const std::string log = capturedStandardOutput();
    EXPECT_NE(log.find("[DavivEruZiv] campaign record file(" + file.string() +
                       ") was removed since it was read here, as a sign-out elsewhere removes it; nothing was "
                       "written\n"),
              std::string::npos)
        << log;
    // The campaign file must not come back in any form, and the copy's own value stays as it was,
    // as after any other refused write.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(stale.value(), before);
}

INSTANTIATE_TEST_SUITE_P(EveryWrite, CampaignWrittenBehindAnotherCopy, testing::ValuesIn(staleWriteCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
