#pragma once
// Frees disk space by deleting the video of session folders whose upload the
// collection server has confirmed. `preview` pins every qualifying folder to
// the exact identity of the folder, its video and its metadata; `execute`
// deletes a video only after a fresh server verification and repeated checks,
// all on one open descriptor, that nothing changed since, and leaves a receipt.
// Only video.mp4 is ever deleted, and no symbolic link is ever followed.
// Synchronous, on the caller's thread; nothing is logged (the cleanup token
// and the server's answers stay out of every line).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "DivorMacCore/Campaign/CollectionCampaign.h"
#include "DivorMacCore/ControlPlane/ControlPlaneRecords.h"

namespace LocalDataCleanup {

enum class FailureReason { localDataChanged, verificationUnavailable, cloudNotVerified, receiptFailed, deleteFailed };

// The case names, as they are reported.
std::string_view rawValue(FailureReason reason);

struct FailureError : std::runtime_error {
    explicit FailureError(FailureReason reason);
    FailureReason reason;
};

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanos = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanos = 0;

    bool operator==(const FileIdentity&) const = default;
};

struct Candidate {
    std::string collectionID;
    std::uint64_t size = 0;
    std::string sha256;  // as the upload record holds it
    std::uint64_t directoryDevice = 0;
    std::uint64_t directoryInode = 0;
    FileIdentity videoIdentity;
    std::map<std::string, std::string> metadataDigests;

    bool operator==(const Candidate&) const = default;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;
using Verify = std::function<LocalCleanupVerification(const std::string& collectionID)>;

struct Failure {
    std::string collectionID;
    FailureReason reason;

    bool operator==(const Failure&) const = default;
};

struct Report {
    int removedCount = 0;
    std::uint64_t removedBytes = 0;
    std::vector<Failure> failures;  // in plan order
    bool cancelled = false;
};

class Plan {
public:
    std::filesystem::path root;  // links resolved, standardised
    CollectionCampaign campaign;
    std::string controlPlane;

    int collectionCount() const { return static_cast<int>(candidates_.size()); }
    std::uint64_t estimatedBytes() const;
    std::optional<std::string> verificationCollectionID() const;

private:
    Plan(std::filesystem::path root, CollectionCampaign campaign, std::string controlPlane,
         std::vector<Candidate> candidates);
    std::vector<Candidate> candidates_;  // ascending by collection id

    friend Plan preview(const std::filesystem::path&, const CollectionCampaign&, const std::string&,
                        const std::set<std::string>&);
    friend Report execute(const Plan&, const Verify&, const std::function<bool()>&, const Clock&,
                          const std::function<void(int, int)>&);
};

inline constexpr std::string_view receiptFileName = "local_cleanup.json";
inline constexpr std::string_view receiptSchemaVersion = "local-cleanup-1";
inline constexpr std::string_view verificationSchemaVersion = "local-cleanup-check-1";
inline constexpr std::size_t digestChunkSize = 1048576;

// Throws the file system's error only when the sessions folder is a real
// folder that cannot be listed; every unfit folder is just left out.
Plan preview(const std::filesystem::path& dataRoot, const CollectionCampaign& campaign,
             const std::string& controlPlane, const std::set<std::string>& excluding);

// Never throws: every folder not cleaned becomes one failure in the report.
Report execute(const Plan& plan, const Verify& verify, const std::function<bool()>& isCancelled, const Clock& now,
               const std::function<void(int current, int total)>& progress);

// Whether the server's check vouches for this candidate at `date`: eligible,
// the same single video, verified between 300 s before and 5 s after `date`.
bool accepts(const LocalCleanupVerification& verification, const Candidate& candidate,
             std::chrono::system_clock::time_point date);

// Writes `receipt` (compact, sorted keys, 0600) as local_cleanup.json into the
// folder `directoryFD` refers to, atomically; throws FailureError with
// `receiptFailed` and leaves no temporary file behind.
void saveReceipt(const nlohmann::json& receipt, int directoryFD);

}  // namespace LocalDataCleanup
