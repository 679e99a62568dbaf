#pragma once
// Which display shows the target and which camera records, decided from
// candidate flags only, so the rule can be checked without any device.
#include <optional>
#include <vector>

struct DisplayCandidate {
    int index = 0;
    bool isBuiltIn = false;
    bool isPrimary = false;
    bool operator==(const DisplayCandidate&) const = default;
};

struct CameraCandidate {
    int index = 0;
    bool isBuiltIn = false;
    bool isContinuityCamera = false;
    bool isDeskViewCamera = false;
    bool operator==(const CameraCandidate&) const = default;
};

namespace SelectionPolicy {

// An explicit index must name a candidate; otherwise the built-in panel, then
// the primary display, then the first display.
std::optional<int> displayIndex(const std::vector<DisplayCandidate>& candidates, std::optional<int> explicitIndex);

// An explicit index may name any camera; the automatic choice never takes a
// Continuity or desk-view camera, because it would film the wrong scene.
std::optional<int> cameraIndex(const std::vector<CameraCandidate>& candidates, std::optional<int> explicitIndex);

}  // namespace SelectionPolicy

namespace DisplayGeometry {

// points x scale, halves rounded away from zero.
int backingPixels(double points, double scale);

}  // namespace DisplayGeometry
