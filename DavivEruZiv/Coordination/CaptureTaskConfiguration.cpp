/*
 * Builds the callback that stamps a copy of a task record with its recording's outcome and returns
 * it as JSON.
 */
#include "DavivEruZiv/Coordination/CaptureTaskConfiguration.h"

#include <utility>

namespace CaptureTaskConfiguration {

CaptureExtraConfiguration make(SessionTaskRecord record) {
    return CaptureExtraConfiguration([record = std::move(record)](const std::string& status, bool trainingReady) {
        // The captured record is const in this closure; copying it lets each call start from the
        // record as given.
        SessionTaskRecord finished = record;
        if (status == "complete") {
            finished.outcome = trainingReady ? SessionTaskRecord::Outcome::completed : SessionTaskRecord::Outcome::failed;
        } else if (status == "aborted") {
            finished.outcome = SessionTaskRecord::Outcome::cancelled;
        } else {
            finished.outcome = SessionTaskRecord::Outcome::failed;
        }
        return finished.jsonObject();
    });
}

}  // namespace CaptureTaskConfiguration
