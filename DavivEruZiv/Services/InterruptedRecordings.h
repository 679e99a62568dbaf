#pragma once
// At launch, the recordings that a crash or a kill left behind are set aside
// as a failed recording is at its end: a client event tells the control plane
// that the collection failed (reason "unknown", no metrics: nothing was
// judged), and the folder moves into the discarded sessions under the reason
// "interrupted". Nothing is deleted, and the next launch does not find the
// folder again. A folder whose lock another process holds is still being
// recorded there and is left alone. GUI thread at launch, synchronous.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "DivorMacCore/Upload/CollectionClientEventStoring.h"

namespace InterruptedRecordings {

inline constexpr const char* archiveReason = "interrupted";

// The interrupted recordings under `dataRoot` that setAside would take now:
// those whose lock no other process holds. Nothing is changed.
std::vector<std::filesystem::path> find(const std::filesystem::path& dataRoot);

// Sets aside every interrupted recording under `dataRoot` and returns the
// collection ids it set aside. A folder that cannot be set aside is logged
// and left for the next launch; nothing throws.
std::vector<std::string> setAside(const std::filesystem::path& dataRoot, std::chrono::system_clock::time_point now);

// The same with the outbox of client events given rather than the one under
// `dataRoot`.
std::vector<std::string> setAside(const std::filesystem::path& dataRoot, const CollectionClientEventStoring& events,
                                  std::chrono::system_clock::time_point now);

}  // namespace InterruptedRecordings
