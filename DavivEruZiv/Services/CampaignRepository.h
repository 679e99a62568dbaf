#pragma once
// The application's owner of the participant's campaign: the record in
// memory, written through its store on every change, kept honest against the
// session folders of the data directory (which survive a lost or stale
// record) and against the server's claims (which must never silently change
// an identity or a task already assigned). It also draws the seed of every
// new target plan.
//
// Every change is made on a copy, saved first, and only then becomes `value`:
// an operation that throws leaves `value` as it was. A save reads the store
// first and keeps the recordings and archived attempts another writer saved
// there since this repository last read or wrote it, so no write drops one
// it never saw; a store emptied since (a sign-out elsewhere) is never written
// back, the save throws CampaignRemovedElsewhereError instead. GUI thread
// only and synchronous; the scanners read the data directory on the calling
// thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "DivorMacCore/Campaign/CollectionCampaignStoring.h"
#include "DivorMacCore/ControlPlane/CollectionToken.h"
#include "DivorMacCore/ControlPlane/ConsentDecision.h"
#include "DivorMacCore/ControlPlane/ControlPlaneRecords.h"
#include "DivorMacCore/Protocol/CollectionConfig.h"
#include "DivorMacCore/Protocol/CollectionPlan.h"
#include "DivorMacCore/Protocol/SessionTaskRecord.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"

// The server's profile or task contradicts the saved campaign, or its answer
// holds no task at all (`taskAbsent`: nothing here is in question). It carries
// no text of the participant's; what they read is chosen by the application.
struct CampaignIdentityConflict : std::runtime_error {
    enum class Case { profile, task, taskAbsent };

    explicit CampaignIdentityConflict(Case value);

    Case value;

    bool operator==(const CampaignIdentityConflict& other) const { return value == other.value; }
};

class CampaignRepository final {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // Any 64-bit value; a draw of 0 or of the last seed is drawn again.
    using RandomSource = std::function<std::uint64_t()>;
    // A session folder's upload record, as PersistedUploadState::load reads it.
    using UploadRecordReader = std::function<std::optional<PersistedUploadState>(const std::filesystem::path&)>;

    CampaignRepository(std::filesystem::path dataRoot, std::shared_ptr<CollectionCampaignStoring> store,
                       Clock now = &std::chrono::system_clock::now, RandomSource random = defaultRandomSource(),
                       UploadRecordReader readUploadRecord = defaultUploadRecordReader());

    static RandomSource defaultRandomSource();
    static UploadRecordReader defaultUploadRecordReader();

    const std::filesystem::path& dataRoot() const { return dataRoot_; }
    // None until loaded or first remembered, and after forget().
    const std::optional<CollectionCampaign>& value() const { return value_; }

    // `value` becomes what the store holds, or none. A stored record that
    // cannot be read is set aside in the store with a log line naming it and
    // why, and `value` becomes none, as after forget(): the next sign-in
    // builds the record again from the claim and the session folders. When
    // even setting it aside fails, a line names the record and both reasons
    // and `value` still becomes none: the first save or forget() tries once
    // more to set it aside and, failing again, writes over it or clears it,
    // since a record no one can move must not keep the participant out for
    // ever. Any other error of the store passes through, a read that may
    // pass (an I/O error) included, and leaves the record where it is.
    void load();

    // The start's one step that moves records out of the uploads' way: the
    // upload record of a marked recording of the participant, not yet
    // completed, whose bytes were read and do not decode is set aside beside
    // itself with a line, so that its upload starts afresh; never while
    // another runner holds the folder. A record that cannot be read for a
    // reason that may pass (an I/O error, a refused open, no memory) is left
    // for the next attempt, with a line (UnreadableUploadRecord::setAsideIn).
    // Never throws.
    void setAsideUndecodableUploadRecords();

    // Merges what the data directory shows into the record; writes only when
    // that changed something.
    void reconcile();

    // What the session folders prove: captured, training-ready and recovered
    // card completions. Never throws, never saves.
    void mergeDurableLocalState(CollectionCampaign& campaign) const;

    // A fresh claim against the saved record, before consent. Throws
    // CampaignIdentityConflict; may save a one-time legacy repair.
    void validateClaim(const CollectionToken& token, const PendingCollectionSession& pending);

    // Records an authorization: a new record on the first one (an empty
    // e-mail is RuntimeError "confirmed email unavailable"), else the consent
    // and task brought up to date. `seed` only fills an empty `lastSeed`.
    void remember(const AuthorizedCollectionSession& authorized, const CollectionToken& token,
                  const std::string& email, const std::optional<ConsentDecision>& decision,
                  const std::optional<SessionTaskSnapshot>& task, std::uint64_t seed);

    // A finished formal recording: its folder's pending-upload marker first
    // (it stays when the campaign cannot be saved), then its card completion.
    void recordCaptured(const std::string& collectionID, const std::filesystem::path& directory,
                        const SessionTaskSnapshot& task, const SessionTaskRecord& record,
                        std::optional<std::chrono::system_clock::time_point> startedAt,
                        std::chrono::system_clock::time_point endedAt);

    // A collection the server verified; saved even when nothing changed.
    void recordUploaded(const std::string& collectionID);

    // Clears the store, then drops `value`. The session folders, their
    // markers and upload records stay: a recording whose upload has not
    // finished resumes at the participant's next sign-in.
    void forget();
    // Signs the participant out here: the current collection token in
    // `tokenStore` and the campaign go together or not at all (see
    // CollectionIdentitySession::clearLocalIdentity); `value` is dropped
    // only when both went. A record load() could not read or set aside goes
    // too, never set aside now: a sign-out leaves no copy of it. The session
    // folders stay, as above.
    void forget(CollectionTokenStoring& tokenStore);

    // Whether a recording made here stands for the card and attempt that a
    // claim of `claimedCollectionID` hands out: one of that card and attempt
    // under another collection, still in the data directory and marked for
    // upload, whose upload has not been shown to reach the server (verified
    // or training-ready), so the server cannot have heard of it. An upload
    // record that cannot be read shows nothing: the recording keeps standing
    // for its card, which never loses one. Changes nothing.
    bool recordingAwaitsUploadFor(const SessionTaskSnapshot& task, const std::string& claimedCollectionID) const;

    // A fresh, never-zero seed that differs from the last one, saved before
    // the plan is returned, so two plans of a participant never share a seed,
    // even across restarts.
    std::pair<CollectionConfig, CollectionPlan> nextPlan(const CollectionConfig& config);

private:
    void replace(const CollectionCampaign& campaign);
    // Adds to `writing` what the store holds and `value` never did, and the
    // store's archive; a record that can never be read adds nothing. A store
    // that cannot be read now passes its error on, and one found empty while
    // `value` holds a record throws CampaignRemovedElsewhereError, with a
    // line: nothing is written then.
    void keepWhatAnotherWriterSaved(CollectionCampaign& writing) const;
    // Sets aside the unreadable record that load() left in the store, if
    // any; `then` names what follows when it cannot, for the line.
    void setAsideRecordLeftInStore(const std::string& then);
    // The collections of the campaign's participant marked for upload in the
    // data directory whose upload has not reached the server yet.
    std::vector<std::string> awaitingUpload(const CollectionCampaign& campaign) const;
    // The campaign's recordings of the task's card and attempt under another
    // collection than the claim's that await their upload.
    std::vector<CardCompletion> standingFor(const CollectionCampaign& campaign, const SessionTaskSnapshot& task,
                                            const std::string& claimedCollectionID) const;
    // CollectionCampaign::adopt, except that a recording which awaits its
    // upload keeps standing for the card and attempt the claim hands out.
    bool adoptBesideAwaitedRecordings(CollectionCampaign& campaign, const SessionTaskSnapshot& task,
                                      const std::string& collectionID) const;

    std::filesystem::path dataRoot_;
    std::shared_ptr<CollectionCampaignStoring> store_;
    Clock now_;
    RandomSource random_;
    UploadRecordReader readUploadRecord_;
    std::optional<CollectionCampaign> value_;
    // The record load() could not read is still in the store.
    bool unreadableLeftInStore_ = false;
};
