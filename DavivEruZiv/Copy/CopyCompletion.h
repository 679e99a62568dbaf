#pragma once
// Texts about finished and uploading sessions: the upload card, the
// uploads-pending quit question, the notices after a session ends and the
// summary after an upload.
#include <string>

#include "DivorMacCore/Protocol/CollectionFailureReason.h"

namespace Copy::Completion {

std::string serverIssueSummary(long long issueCount);
std::string serverConfirmationTitle(long long sessionNumber);
std::string backgroundUploadTitle(long long sessionNumber);
std::string serverConfirmationDetail(long long waiting);
std::string uploadQueueDetail(long long done, long long remainingParts, long long waiting);
std::string queuedUploadTitle(long long count);
// With a count of 0 only client events wait.
std::string quitPendingBody(long long count);
// The notification when a quit after upload ends with uploads that only the
// participant can move on.
std::string quitWithUploadsWaitingTitle();
std::string quitWithUploadsWaitingBody();
std::string savedInBackground(long long sessionNumber);
// What went wrong and what to do about it, separated by an empty line.
std::string localValidationFailedBody(CollectionFailureReason reason);

}  // namespace Copy::Completion
