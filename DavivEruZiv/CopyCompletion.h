#pragma once
// Texts about finished and uploading sessions: the upload card, the
// uploads-pending quit question, the notices after a session ends and the
// summary after an upload.
#include <string>

namespace Copy::Completion {

std::string serverIssueSummary(long long issueCount);
std::string serverConfirmationTitle(long long sessionNumber);
std::string backgroundUploadTitle(long long sessionNumber);
std::string serverConfirmationDetail(long long waiting);
std::string uploadQueueDetail(long long done, long long remainingParts, long long waiting);
std::string queuedUploadTitle(long long count);
std::string quitPendingBody(long long count);
std::string savedInBackground(long long sessionNumber);

}  // namespace Copy::Completion
