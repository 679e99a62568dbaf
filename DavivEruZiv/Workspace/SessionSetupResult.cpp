/*
 * Builds a task record from the snapshot, the stored answers and an optional start time; the
 * outcome is completed whatever the answers are.
 */
#include "DavivEruZiv/Workspace/SessionSetupResult.h"

SessionTaskRecord SessionSetupResult::record(const SessionTaskSnapshot& snapshot,
                                             std::optional<TimePoint> sessionStartedAt) const {
    return SessionTaskRecord(snapshot, timeZoneIdentifier, confirmedAt, sessionStartedAt, target, acknowledged, actual,
                             SessionTaskRecord::Outcome::completed);
}
