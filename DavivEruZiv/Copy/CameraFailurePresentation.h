#pragma once
// What the participant reads when preparing a recording fails: the camera
// problem in plain words and what to do next, by capture error reason.
#include <string>

#include "DivorCaptureEngine/CaptureContracts.h"

namespace CameraFailurePresentation {

// In the current interface language; every reason has a text.
std::string text(CaptureErrorReason reason);

}  // namespace CameraFailurePresentation
