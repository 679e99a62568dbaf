#pragma once
// Which recorded collections on this machine still have to be uploaded, in
// which order and from which folder, derived afresh from the data directory
// and the campaign on every call; plus the scans that repair a campaign from
// the disk and the quit rule. Synchronous and stateless; any thread. Nothing
// here throws, logs or writes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DivorMacCore/Campaign/CardCompletion.h"
#include "DivorMacCore/Campaign/CollectionCampaign.h"
#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"

enum class QueuedCollectionSource { captured, resumable, legacyRecovery };

// "captured", "resumable", "legacyRecovery".
std::string_view rawValue(QueuedCollectionSource source);
std::optional<QueuedCollectionSource> queuedCollectionSourceFromRawValue(std::string_view text);

struct QueuedCollection {
    std::filesystem::path directory;
    std::string collectionID;
    QueuedCollectionSource source;
    int confirmedParts = 0;  // 0 unless resumable
    int totalParts = 0;

    bool operator==(const QueuedCollection&) const = default;

    // Within 0 and 1; 0 without planned parts.
    double progressFraction() const;
};

struct UploadQueueSnapshot {
    int localCount = 0;
    int uploadedCount = 0;
    std::vector<QueuedCollection> pending;  // upload order, each id once
    // Why the sessions folder could not be listed: the counts then say only
    // what the campaign knows, never that nothing is left to send.
    std::optional<std::string> sessionsUnreadable;

    bool operator==(const UploadQueueSnapshot&) const = default;

    int pendingCount() const { return static_cast<int>(pending.size()); }
};

enum class UploadQueueQuitAction { quitImmediately, askUser };

struct MarkedSession {
    std::filesystem::path directory;
    PendingUploadMarker marker;
};

namespace UploadQueueScanner {

UploadQueueSnapshot snapshot(const std::filesystem::path& dataRoot, const CollectionCampaign& campaign);

// Collection ids of folders marked for this gaze profile, oldest capture first.
std::vector<std::string> discoveredCapturedCollectionIDs(const std::filesystem::path& dataRoot,
                                                         const std::string& gazeProfileID);

// Card completions rebuilt from training-ready folders, earliest end first;
// none without a task.
std::vector<CardCompletion> recoveredCardCompletions(const std::filesystem::path& dataRoot,
                                                     const CollectionCampaign& campaign);

// The completion one folder's configuration proves for the frozen task.
std::optional<CardCompletion> recoveredCardCompletion(const std::filesystem::path& folder,
                                                      const SessionTaskSnapshot& frozen);

std::vector<MarkedSession> markedSessions(const std::filesystem::path& dataRoot, const std::string& gazeProfileID);

bool isLocallyComplete(const std::filesystem::path& directory, const std::string& collectionID);

}  // namespace UploadQueueScanner

namespace UploadQueueQuitPolicy {

UploadQueueQuitAction action(int pendingCount);

}  // namespace UploadQueueQuitPolicy
