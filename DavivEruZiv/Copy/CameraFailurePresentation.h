#pragma once
// What the participant reads when preparing a recording fails: the camera
// problem in plain words and what to do next, by capture error reason.
#include <map>
#include <string>

#include "DivorCaptureEngine/CaptureContracts.h"

namespace CameraFailurePresentation {

// Whether the notice offers to copy the failure's diagnostics: it does when
// the failure was reported and so has a receipt (the installed program),
// never in a run from the build tree.
enum class DiagnosticsCopy { offered, unavailable };

// In the current interface language; every reason has a text. Without a
// copy on offer, the texts name the coordinator instead. `diagnostics` are
// the failure's own (or its receipt's camera entries): a camera another
// program holds is said to be in use, whatever step it refused.
std::string text(CaptureErrorReason reason, DiagnosticsCopy copy = DiagnosticsCopy::offered,
                 const std::map<std::string, std::string>& diagnostics = {});

// Whether the device answered EBUSY: V4L2 gives that only while another
// program holds the camera's stream or its buffers.
bool cameraInUseElsewhere(const std::map<std::string, std::string>& diagnostics);

}  // namespace CameraFailurePresentation
