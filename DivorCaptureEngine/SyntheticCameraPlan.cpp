/*
 * Recognizes the synthetic camera by its backend and builds its short plan from a by-value copy,
 * so the caller's configuration keeps its own counts.
 */
#include "DivorCaptureEngine/SyntheticCameraPlan.h"

#include "DivorMacCore/Protocol/TargetGenerator.h"

namespace SyntheticCameraPlan {

bool filmsItsOwn(const CameraInfo& camera) { return camera.device.backend == CameraBackend::synthetic; }

CollectionPlan of(CollectionConfig config) {
    config.gridRows = 2;
    config.gridCols = 2;
    config.gridRounds = 1;
    config.randomPoints = 4;
    config.randomRounds = 1;
    return TargetGenerator(config).buildPlan();
}

}  // namespace SyntheticCameraPlan
