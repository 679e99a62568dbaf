#pragma once
// After a restart, which recorded collections still have an unfinished upload
// and which are already training-ready, found from the upload records on disk
// alone, and the launch decision that follows. Synchronous and stateless; any
// thread. Nothing here throws: a damaged folder is skipped.
#include <filesystem>
#include <string>
#include <vector>

#include "DivorMacCore/Upload/PersistedUploadState.h"

struct ResumableSession {
    ResumableSession(std::filesystem::path directory, PersistedUploadState state);

    std::filesystem::path directory;  // as the listing gave it
    PersistedUploadState state;

    bool operator==(const ResumableSession&) const = default;

    const std::string& collectionID() const { return state.collectionID; }
    int confirmedParts() const { return state.confirmedPartCount(); }
    int totalParts() const { return state.totalPartCount(); }
    const std::string& updatedAt() const { return state.updatedAt; }
    double progressFraction() const;
    // "38% uploaded" for 3 of 8 parts.
    std::string progressDescription() const;
    // Shown before the participant discards this upload.
    std::string discardNotice() const;
};

struct AppLaunchRoute {
    static AppLaunchRoute resumeUpload(ResumableSession session);
    static AppLaunchRoute newCollection();

    // Present for a resume.
    std::optional<ResumableSession> session;

    bool isResume() const { return session.has_value(); }
    // "resume_upload" or "new_collection".
    std::string name() const;

    bool operator==(const AppLaunchRoute&) const = default;
};

namespace ResumeScanner {

inline const std::string sessionsDirectoryName = "sessions";

// Every folder under <dataRoot>/sessions with an upload record that is not
// training-ready, most recently updated first (equal stamps keep the listing
// order).
std::vector<ResumableSession> resumableSessions(const std::filesystem::path& dataRoot);

// Collection ids of training-ready records of this gaze profile, ascending,
// each once.
std::vector<std::string> trainingReadyCollectionIDs(const std::filesystem::path& dataRoot,
                                                    const std::string& gazeProfileID);

AppLaunchRoute route(const std::filesystem::path& dataRoot);

}  // namespace ResumeScanner
