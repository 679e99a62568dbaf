#pragma once
// What the participant reads when preparing a recording fails: the camera
// problem in plain words and what to do next, by capture error reason.
#include <string>

#include "DivorCaptureEngine/CaptureContracts.h"

namespace CameraFailurePresentation {

// Whether the notice offers to copy the failure's diagnostics: it does when
// the failure was reported and so has a receipt (the installed program),
// never in a run from the build tree.
enum class DiagnosticsCopy { offered, unavailable };

// In the current interface language; every reason has a text. Without a
// copy on offer, the texts name the coordinator instead.
std::string text(CaptureErrorReason reason, DiagnosticsCopy copy = DiagnosticsCopy::offered);

}  // namespace CameraFailurePresentation
