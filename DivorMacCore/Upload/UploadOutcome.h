#pragma once
// What one upload run ended with. An outcome at "remote_verified" is not
// finished: the server has the files but has not called them usable yet.
#include <string>
#include <vector>

#include "DivorMacCore/Upload/UploadState.h"

struct UploadOutcome {
    UploadState state = UploadState::uploadPending;
    std::vector<UploadState> stateHistory;
    std::string collectionID;
    std::string serverStatus;
    // Empty when no manifest was recorded.
    std::string manifestObjectKey;
    std::string sessionPath;
    // Data parts and manifest parts actually sent in this run.
    int uploadedPartsThisRun = 0;
    std::vector<std::string> serverIssues;

    bool operator==(const UploadOutcome&) const = default;

    // Only once the server has verified the files may the local copy go.
    bool localRawDeletionAllowed() const;
};
