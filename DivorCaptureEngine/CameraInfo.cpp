/*
 * Sorts a camera into one kind: the first test that holds decides.
 */
#include "DivorCaptureEngine/CameraInfo.h"

CameraKind CameraInfo::kind() const {
    if (isBuiltIn()) return CameraKind::builtIn;
    if (isContinuity()) return CameraKind::continuity;
    if (isDeskView()) return CameraKind::deskView;
    return CameraKind::external;
}
