#pragma once
// The upload of one recorded session folder, from the first part to the
// server's "training_ready", resumable at any point: every confirmed part is
// recorded in "upload_state.json" (or the journal beside it) before the next
// is sent, so a rerun sends only what the server has not confirmed, in the
// part size the record holds whatever size the rerun asks for. A part
// size that would cut the session into more parts than an upload may have is
// raised to the smallest that does not, with a log line that says so. A
// record that cannot be read now stops the run before anything is sent; one
// that can never be read is set aside (UnreadableUploadRecord) and the upload
// starts again in its ordinary parts. Should the server then refuse the
// completion because what it assembled differs from what was declared (parts
// of an earlier, finer cut remain behind the new ones), the session is sent
// once more in the replacing cut, whose part numbers reach as far as any
// earlier cut's could; a refusal for any other cause stands. The session's
// files are read only as plain files (UploadPlanner::openArtifact).
// Synchronous: run() blocks the calling thread (never the interface thread)
// for the whole upload; the cancellation token is the only object it shares
// with other threads.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "DivorMacCore/Protocol/CollectionManifest.h"
#include "DivorMacCore/Foundation/CollectorBuildInfo.h"
#include "DivorMacCore/ControlPlane/ControlPlaneClient.h"
#include "DivorMacCore/ControlPlane/ControlPlaneRecords.h"
#include "DivorMacCore/Foundation/HostFacts.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/ControlPlane/UploadCancellationToken.h"
#include "DivorMacCore/Upload/UploadOutcome.h"
#include "DivorMacCore/Upload/UploadPlan.h"

class UploadStateWriter;

struct UploadRunnerError : std::runtime_error {
    struct SessionNotFound {
        std::string path;
        bool operator==(const SessionNotFound&) const = default;
    };
    struct UnreadableSessionConfig {
        std::string detail;
        bool operator==(const UnreadableSessionConfig&) const = default;
    };
    struct UnexpectedServerStatus {
        std::string expected;
        std::string actual;
        bool operator==(const UnexpectedServerStatus&) const = default;
    };
    struct SessionIdentityMismatch {
        std::string detail;
        bool operator==(const SessionIdentityMismatch&) const = default;
    };
    struct InterruptedForTesting {
        bool operator==(const InterruptedForTesting&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    // Another run holds the folder; two writers would corrupt its record.
    struct SessionBusy {
        std::string path;
        bool operator==(const SessionBusy&) const = default;
    };
    // Starting over after a file changed would leave parts of its earlier
    // bytes on the server behind the new ones.
    struct ChangedAfterPartsWereSent {
        std::string relativePath;
        std::int64_t partsHeld;
        std::int64_t partsNow;
        bool operator==(const ChangedAfterPartsWereSent&) const = default;
    };
    // The record could not be read for a reason that may pass: nothing is
    // sent, so that no confirmed part goes twice, and the record is kept for
    // the next attempt. The detail names the record and the error.
    struct RecordUnreadableNow {
        std::string detail;
        bool operator==(const RecordUnreadableNow&) const = default;
    };
    using Case = std::variant<SessionNotFound, UnreadableSessionConfig, UnexpectedServerStatus,
                              SessionIdentityMismatch, InterruptedForTesting, Cancelled, SessionBusy,
                              ChangedAfterPartsWereSent, RecordUnreadableNow>;

    explicit UploadRunnerError(Case value);
    static std::string describe(const Case& value);

    Case value;
};

class UploadRunner final {
public:
    // The server's refusals of a completion that say what it assembled
    // differs from what was declared; each of the first two is followed by
    // the object's key.
    static inline const std::string sizeDiffersRefusal = "size mismatch for ";
    static inline const std::string digestDiffersRefusal = "sha256 mismatch for ";
    static inline const std::string manifestNotReadRefusal = "manifest.json was not uploaded";

    struct Options {
        std::int64_t partSizeBytes = UploadPlanner::defaultPartSizeBytes;
        // At least one poll is always made.
        int pollAttempts = 40;
        double pollIntervalSeconds = 0.5;
        std::shared_ptr<UploadCancellationToken> cancellation;
        // Resume drill: stop once this run has confirmed that many data parts.
        std::optional<int> failAfterConfirmedParts;
    };

    using LogLine = std::function<void(const std::string&)>;
    using Now = std::function<std::chrono::system_clock::time_point()>;

    // The client's transport should carry the same cancellation token, so
    // that a waiting request ends too.
    UploadRunner(std::filesystem::path sessionDirectory, AuthorizedCollectionSession authorized,
                 std::shared_ptr<const ControlPlaneClient> client, CollectorBuildInfo collector, HostFacts host,
                 Options options, LogLine log, Now now = &std::chrono::system_clock::now);

    // One run; every failure is thrown and leaves the last saved record, from
    // which the next run goes on. Throws UploadRunnerError, ConsentError,
    // UploadPlanError, FileDigestError, FileReadError, UploadStateError,
    // ControlPlaneError, FileWriteError or JSONEncodingError.
    UploadOutcome run();

private:
    // What one run carries from step to step: the record and its cut, the
    // state machine, the record's writer, and what the outcome reports.
    struct Attempt;

    // Steps of run(), in order.
    void checkPolicyAndConsent() const;
    void sendDataParts(Attempt& attempt) const;
    void sendManifest(Attempt& attempt) const;
    // The completion; one refused after a record was set aside may send the
    // session again in the replacing cut (replacingCutAfter) and complete once more.
    void complete(Attempt& attempt) const;
    void pollUntilTrainingReady(Attempt& attempt) const;

    // The folder's record; one that fails alike at every read is set aside
    // with a line and none is returned. Throws
    // UploadRunnerError::RecordUnreadableNow for a read that may pass.
    std::optional<PersistedUploadState> storedRecord() const;
    bool belongsToThisCollection(const PersistedUploadState& record) const;
    // The requested part size, raised (and the rise logged) when it would cut
    // the data files into more than UploadPlanner::maximumPartCount parts.
    std::int64_t sessionPartSize() const;
    // The part size of the replacing cut: the smallest within
    // UploadPlanner::maximumPartCount. Every earlier cut of the same files
    // was within that count too, so cut no finer, and each file's part
    // numbers reach at least as far as any earlier cut's did: every part the
    // server may hold is replaced.
    std::int64_t replacingPartSize() const;
    // The replacing cut's part size when `refusal` is the server's word that
    // what it assembled differs from what was declared (409), a record of
    // this folder was set aside (so an earlier cut the record no longer
    // tells may lie behind the parts sent), and `attempt` is cut coarser
    // than that; otherwise none, and the refusal stands. The protocol gives
    // a refusal no code, so its documented text tells the cause: a size or
    // digest that differs, or a manifest that does not parse where an
    // earlier cut's parts could lie behind it. Any other 409 (the session's
    // identity, an object never uploaded) meets the same refusal however
    // often the session is sent.
    std::optional<std::int64_t> replacingCutAfter(const ControlPlaneError& refusal, const Attempt& attempt) const;
    static bool saysAnAssembledObjectDiffers(const std::string& refusal);
    // The server answers the same text for a manifest it never got and one
    // it cannot parse: the manifest just sent can have been made unparsable
    // by an earlier cut only when that cut could have reached a part number
    // past those sent now.
    bool manifestMayHoldAnEarlierCut(const Attempt& attempt, std::int64_t replacingSize) const;
    // The record to go on with and its part size: the stored one, in the
    // part size it holds, while the files on disk are what it describes;
    // otherwise a new one.
    std::pair<PersistedUploadState, std::int64_t> loadOrCreateState(std::optional<PersistedUploadState> stored) const;
    // Throws UploadRunnerError::ChangedAfterPartsWereSent.
    void refuseWhatTheServerWouldRefuse(const PersistedUploadState& stored,
                                        const std::vector<UploadObjectPlan>& plan) const;
    PersistedUploadState newRecord(const std::vector<UploadObjectPlan>& plan, std::int64_t partSize) const;
    UploadOutcome alreadyFinished(const PersistedUploadState& record) const;
    // The manifest file as it is sent. In the replacing cut an earlier
    // manifest may have been cut as finely and been longer (the manifest is
    // built anew at each upload and names the machine and the build): empty
    // parts follow its own as far as a manifest twice its length would reach
    // in this part size, so that none of the earlier one's is left behind it.
    PersistedObject manifestObject(std::int64_t partSize) const;
    std::string uploadOnePart(const PersistedObject& object, const PersistedPart& part) const;
    CollectionManifest buildManifest(const std::vector<PersistedObject>& objects) const;
    void save(UploadStateWriter& writer, PersistedUploadState& record) const;
    void checkCancellation() const;

    std::filesystem::path sessionDirectory;
    AuthorizedCollectionSession authorized;
    std::shared_ptr<const ControlPlaneClient> client;
    CollectorBuildInfo collector;
    HostFacts host;
    Options options;
    LogLine log;
    Now now;
};
