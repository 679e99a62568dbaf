/*
 * Answers each question with ordered searches over a candidate list, where the first match in list
 * order wins and a given explicit index replaces the automatic ranking entirely.
 */
#include "DivorMacCore/Protocol/SelectionPolicy.h"

#include <algorithm>
#include <cmath>

namespace {

template <typename Candidate, typename Predicate>
std::optional<int> firstIndex(const std::vector<Candidate>& candidates, Predicate predicate) {
    const auto found = std::find_if(candidates.begin(), candidates.end(), predicate);
    if (found == candidates.end()) return std::nullopt;
    // The result is the candidate's own index field, not its position in the list, so a first
    // entry with index 7 gives 7.
    return found->index;
}

template <typename Candidate>
std::optional<int> explicitMatch(const std::vector<Candidate>& candidates, int explicitIndex) {
    return firstIndex(candidates, [&](const Candidate& c) { return c.index == explicitIndex; });
}

}  // namespace

namespace SelectionPolicy {

std::optional<int> displayIndex(const std::vector<DisplayCandidate>& candidates, std::optional<int> explicitIndex) {
    // An explicit index that matches no candidate gives no result; it does not fall through to the
    // automatic choice.
    if (explicitIndex) return explicitMatch(candidates, *explicitIndex);
    if (auto builtIn = firstIndex(candidates, [](const DisplayCandidate& c) { return c.isBuiltIn; })) return builtIn;
    if (auto primary = firstIndex(candidates, [](const DisplayCandidate& c) { return c.isPrimary; })) return primary;
    if (candidates.empty()) return std::nullopt;
    return candidates.front().index;
}

std::optional<int> cameraIndex(const std::vector<CameraCandidate>& candidates, std::optional<int> explicitIndex) {
    if (explicitIndex) return explicitMatch(candidates, *explicitIndex);
    const auto ordinary = [](const CameraCandidate& c) { return !c.isContinuityCamera && !c.isDeskViewCamera; };
    // Being built in is not enough, since the ordinary test applies here too. A list holding only
    // Continuity or desk-view cameras therefore ends with no choice.
    if (auto builtIn = firstIndex(candidates, [&](const CameraCandidate& c) { return c.isBuiltIn && ordinary(c); })) {
        return builtIn;
    }
    return firstIndex(candidates, ordinary);
}

}  // namespace SelectionPolicy

namespace DisplayGeometry {

int backingPixels(double points, double scale) {
    // std::lround rounds halves away from zero.
    return static_cast<int>(std::lround(points * scale));
}

}  // namespace DisplayGeometry
