#pragma once
// Which way round the participant sees the camera and which way it is
// recorded. Stateless: any thread (the preview image on the GUI thread).
#include <QImage>

#include "DivorCaptureEngine/V4L2Device.h"
#include "DivorCaptureEngine/VideoFrame.h"

namespace CameraDirectionPolicy {

// People expect to see themselves as in a mirror, while gaze labels need the
// unmirrored scene; left and right always mean the participant's own.
inline constexpr bool previewMirrored = true;
inline constexpr bool recordedVideoMirrored = false;
inline constexpr const char* leftRightReference = "participant";

// One frame as the camera saw it, in RGB for drawing; for views that mirror
// on their own (the target window does).
QImage cameraImage(const VideoFrame& frame);

// The participant's preview of one frame: a mirror image, ready to draw.
QImage participantPreview(const VideoFrame& frame);

// Switches off a horizontal flip that another program may have left on the
// camera, so frames reach the recorder unmirrored. Cameras without the
// control are left untouched.
void configureRecordingOutput(const V4L2Device& device);

}  // namespace CameraDirectionPolicy
