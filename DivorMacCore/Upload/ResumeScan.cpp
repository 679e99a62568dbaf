/*
 * Decides from the upload records on disk whether a launch resumes an upload or starts a new
 * collection. Both scans list the sessions folder and pass its entries through usableRecord, then
 * part ways on the trainingReady state: one gathers the unfinished sessions, the other the
 * collection ids of finished ones. route takes the first of the sorted unfinished sessions.
 * Nothing is cached, so a later call reads the disk again.
 */
#include "DivorMacCore/Upload/ResumeScan.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <utility>

#include "DivorMacCore/Protocol/CollectionSessionIdentity.h"
#include "DivorMacCore/Upload/SessionFolderListing.h"

namespace fs = std::filesystem;

namespace {

// A record that decodes under the current schema, or none. Its collection id
// later names a folder and a URL path segment, so an id that is not one safe
// path component makes the record unusable.
std::optional<PersistedUploadState> usableRecord(const fs::path& entry) {
    try {
        auto state = PersistedUploadState::load(entry);
        // A record of another schema version is treated as if there were none, so its folder is
        // neither resumed nor counted as training-ready.
        if (!state || state->schemaVersion != PersistedUploadState::currentSchemaVersion) return std::nullopt;
        if (!CollectionSessionIdentity::isSafePathComponent(state->collectionID)) return std::nullopt;
        return state;
    } catch (const std::exception&) {
        // A record that fails to load must not end the scan, so the failure becomes "none" and the
        // callers go on to the next folder.
        return std::nullopt;
    }
}

}  // namespace

ResumableSession::ResumableSession(fs::path folder, PersistedUploadState record)
    : directory(std::move(folder)), state(std::move(record)) {}

double ResumableSession::progressFraction() const {
    const int total = totalParts();
    // A record without parts counts as no progress; dividing by its zero total would give NaN.
    if (total <= 0) return 0;
    return static_cast<double>(confirmedParts()) / static_cast<double>(total);
}

std::string ResumableSession::progressDescription() const {
    const int total = totalParts();
    const double percent =
        total >= 1 ? static_cast<double>(confirmedParts()) / static_cast<double>(total) * 100.0 : 0.0;
    // llround rounds halves away from zero: 3 of 8 parts is 37.5 and reads 38%.
    return std::to_string(std::llround(percent)) + "% uploaded";
}

std::string ResumableSession::discardNotice() const {
    return "放弃后，本次采集将不再继续上传，不会计入完成进度或用于训练。如需删除云端已上传的部分，请通过邮件申请。\n"
           "本机文件仍然保留在\n" +
           directory.string() +
           "\nIf you discard, this collection stops uploading and will not count toward completion or be used for "
           "training. To delete any parts already uploaded to the cloud, request deletion by email. The local files "
           "stay at the path above.";
}

AppLaunchRoute AppLaunchRoute::resumeUpload(ResumableSession session) {
    return AppLaunchRoute{std::move(session)};
}

AppLaunchRoute AppLaunchRoute::newCollection() {
    return AppLaunchRoute{std::nullopt};
}

std::string AppLaunchRoute::name() const {
    return isResume() ? "resume_upload" : "new_collection";
}

namespace ResumeScanner {

std::vector<ResumableSession> resumableSessions(const fs::path& dataRoot) {
    // The empty last component leaves a trailing separator on the path, which
    // SessionFolderListing::list removes before it opens the folder.
    const auto entries = SessionFolderListing::visibleEntries(dataRoot / sessionsDirectoryName / "");
    // A missing folder and one that cannot be listed look the same here, and both make route
    // choose a new collection.
    if (!entries) return {};
    std::vector<ResumableSession> sessions;
    for (const auto& entry : *entries) {
        std::error_code error;
        // The error_code overload returns false instead of throwing, so an entry that cannot be
        // examined is skipped like a plain file.
        if (!fs::is_directory(entry, error)) continue;
        auto state = usableRecord(entry);
        if (!state || state->state == UploadState::trainingReady) continue;
        sessions.emplace_back(entry, std::move(*state));
    }
    // The stamps are compared as text, so newest first holds only while they share one format
    // whose text order is also time order.
    std::stable_sort(sessions.begin(), sessions.end(), [](const ResumableSession& a, const ResumableSession& b) {
        return a.updatedAt() > b.updatedAt();
    });
    return sessions;
}

std::vector<std::string> trainingReadyCollectionIDs(const fs::path& dataRoot, const std::string& gazeProfileID) {
    const auto entries = SessionFolderListing::visibleEntries(dataRoot / sessionsDirectoryName / "");
    if (!entries) return {};
    // The set gives both promises of the result: ascending ids, and one entry for an id that
    // several folders record.
    std::set<std::string> ids;
    for (const auto& entry : *entries) {
        const auto state = usableRecord(entry);
        if (!state || state->state != UploadState::trainingReady || state->gazeProfileID != gazeProfileID) continue;
        ids.insert(state->collectionID);
    }
    return {ids.begin(), ids.end()};
}

AppLaunchRoute route(const fs::path& dataRoot) {
    auto sessions = resumableSessions(dataRoot);
    if (sessions.empty()) return AppLaunchRoute::newCollection();
    // front() needs the empty check above; the list is local, so its newest session can be moved
    // out.
    return AppLaunchRoute::resumeUpload(std::move(sessions.front()));
}

}  // namespace ResumeScanner
