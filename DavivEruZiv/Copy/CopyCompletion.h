#pragma once
// Texts about finished and uploading sessions: the upload card, the
// uploads-pending quit question, the notices after a session ends and the
// summary after an upload.
#include <string>

#include "DivorMacCore/Protocol/CollectionFailureReason.h"
#include "DivorMacCore/Upload/WaitingUploads.h"

namespace Copy::Completion {

std::string serverIssueSummary(long long issueCount);
std::string serverConfirmationTitle(long long sessionNumber);
std::string backgroundUploadTitle(long long sessionNumber);
std::string serverConfirmationDetail(long long waiting);
std::string uploadQueueDetail(long long done, long long remainingParts, long long waiting);
std::string queuedUploadTitle(long long count);
// The uploads-pending quit question: what each waiting session will become
// if the participant quits now, and nothing promised that will not happen.
std::string quitPendingTitle(const WaitingUploads& waiting);
std::string quitPendingBody(const WaitingUploads& waiting);
// The notification when a quit after upload ends with uploads that only the
// participant can move on.
std::string quitWithUploadsWaitingTitle();
std::string quitWithUploadsWaitingBody();
std::string savedInBackground(long long sessionNumber);
// What went wrong and what to do about it, separated by an empty line.
std::string localValidationFailedBody(CollectionFailureReason reason);

}  // namespace Copy::Completion
