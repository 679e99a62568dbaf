#pragma once
// The "task" object of a session's configuration file, made from the
// session's task record once the recording's final status is known.
#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorMacCore/Protocol/SessionTaskRecord.h"

namespace CaptureTaskConfiguration {

// The outcome follows the final status: completed only when complete and
// training-ready, cancelled when aborted, failed otherwise.
CaptureExtraConfiguration make(SessionTaskRecord record);

}  // namespace CaptureTaskConfiguration
