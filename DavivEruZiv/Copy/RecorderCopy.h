#pragma once
// Every participant-facing text of the recording screen, in the current
// interface language. The capture engine knows no language: it reports
// values, and these functions word them. Main thread only.
#include <string>
#include <vector>

#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorCaptureEngine/TargetDisplayState.h"

namespace RecorderCopy {

// The state with its fixed texts, round heading and telemetry in the
// current language; everything else unchanged.
CollectorDisplayState display(CollectorDisplayState state);

// What a language switch on the recording screen changes by itself. The
// preflight page is rebuilt from the recorder's next report instead, so it
// comes back unchanged; so does the recording page, whose texts `display`
// renews anyway.
CollectorDisplayState retextedAfterLanguageChange(CollectorDisplayState state);

std::string status(const PreflightInfo& info);
std::string detail(const PreflightDetail& item);
std::string cameraSuffix(CameraKind kind);
// The failure's own text is for logs only and never shown.
std::string finishReason(const CaptureFinishReason& reason);
// Always exactly one line.
std::vector<std::string> lines(const SessionOutcome& outcome);

// Why the standalone recorder could not start, each cause with the page
// text it says in place of the recording.
enum class StartFailure {
    // The camera could not be had: its permission or its connection; also
    // a camera gone during the preflight.
    camera,
    display,
    // Space came while the preflight did not say ready.
    preflightNotReady,
    // The session folder's name, its start second, is taken: by a second
    // recorder on the same data folder.
    sessionFolderTaken,
    // The session folder cannot be made in the data folder.
    dataFolderUnwritable,
    unknown,
};
// The page's lines, each drawn on a line of its own. The standalone recorder
// is started by a command, so what to do is said in a terminal's words: run
// the command again. `folder` is the folder the cause concerns, named on a
// line of its own: the taken session folder, or the data folder that cannot
// be written; the other causes name none.
std::vector<std::string> startFailure(StartFailure cause, const std::string& folder = {});
// The title of the result page of a recording that never began, whatever
// stopped it: nothing was recorded, so nothing failed to validate.
std::string startFailureStatus();
// The result page's title for `outcome`: the start failure's for one that
// made no folder, the status's otherwise.
std::string resultStatus(const SessionOutcome& outcome);

// The screen texts that the recorder's drivers share.
std::string finishingStatus();
std::string finishingDetail();
std::string pleaseWait();
std::string resultInstruction();

}  // namespace RecorderCopy

// English only: the text of a selection failure wherever it is printed or shown.
std::string describe(const DeviceSelectionError& error);
