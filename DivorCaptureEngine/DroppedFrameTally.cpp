/*
 * Counts dropped camera frames per kind in atomic counters that concurrent threads can raise
 * without a lock. The first drop of a kind logs a line at once, later ones only count, and the
 * report logs the totals and clears them.
 */
#include "DivorCaptureEngine/DroppedFrameTally.h"

#include <string>

#include "DivorMacCore/Foundation/Log.h"

namespace {

std::string_view droppedFrameKindText(DroppedFrameTally::Kind kind) {
    switch (kind) {
        case DroppedFrameTally::Kind::emptyBuffer: return "the driver filled in no bytes";
        case DroppedFrameTally::Kind::overfullBuffer: return "the driver claims more bytes than its buffer holds";
        case DroppedFrameTally::Kind::endedEarly: return "its image data ended early";
        case DroppedFrameTally::Kind::corrupt: return "its image data is corrupt";
        case DroppedFrameTally::Kind::otherSize: return "its picture is not of the negotiated size";
        case DroppedFrameTally::Kind::timeNotAdvancing:
            return "its capture time does not come after the previous frame's";
        case DroppedFrameTally::Kind::otherCoding: return "its image is coded as no webcam codes a frame";
        case DroppedFrameTally::Kind::sequenceGap: return "the driver's numbering skipped it";
        case DroppedFrameTally::Kind::errorBuffer: return "the driver reported an error for its buffer";
    }
    return "unknown";
}

}  // namespace

void DroppedFrameTally::note(Kind kind, std::string_view detail, std::uint64_t frames) {
    if (frames == 0) return;
    // fetch_add returns the count before the addition, so of several threads noting one kind at
    // once a single one sees zero and logs. Noting 3 frames and then 1 gives one line and a count
    // of 4.
    if (counts_[static_cast<std::size_t>(kind)].fetch_add(frames, std::memory_order_relaxed) != 0) return;
    std::string line = "camera frame dropped: ";
    line += droppedFrameKindText(kind);
    if (!detail.empty()) line += " (" + std::string(detail) + ")";
    line += "; more of this kind are counted at stop";
    Log::app(line);
}

void DroppedFrameTally::report() {
    std::string summary;
    for (std::size_t i = 0; i < kindCount; ++i) {
        // Reads and clears in one step, so a concurrent note lands in this report or the next. The
        // zero also lets the kind's next drop log its line again.
        const std::uint64_t count = counts_[i].exchange(0, std::memory_order_relaxed);
        if (count == 0) continue;
        summary += summary.empty() ? "" : "; ";
        summary += std::to_string(count) + " because " + std::string(droppedFrameKindText(static_cast<Kind>(i)));
    }
    if (!summary.empty()) Log::app("camera frames dropped: " + summary);
}
