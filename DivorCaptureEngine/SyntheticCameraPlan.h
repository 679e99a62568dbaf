#pragma once
// The plan the synthetic camera films in the standalone recorder. The
// synthetic camera is there for work without hardware and for tests, which
// film it through the real program, where a whole grid plan takes minutes
// of real time for what a few points show as well. So it films a short plan
// of its own: the grid 2x2 points in one round, the random round 4 points;
// every fixation, its discard and the countdown stay as a participant sees
// them, and config.json names the plan's frames and duration. The camera
// that records decides, never a switch: a real camera films the plan it was
// given, always. Pure; any thread.
#include "DivorCaptureEngine/CameraInfo.h"
#include "DivorMacCore/Protocol/CollectionConfig.h"
#include "DivorMacCore/Protocol/CollectionPlan.h"

namespace SyntheticCameraPlan {

// Whether `camera` films a plan of its own: the synthetic camera alone.
bool filmsItsOwn(const CameraInfo& camera);

// The synthetic camera's own plan for `config`: its mode, seed, timing and
// targets' rules, with the short grid and random round.
CollectionPlan of(CollectionConfig config);

}  // namespace SyntheticCameraPlan
