#pragma once
// Threads: note from any thread (a session's dequeue thread and its decode
// workers); report from whoever stops the session.
//
// The frames a camera session drops, by kind: the first of each kind is
// logged when it happens, and the count of each when the stream stops, so a
// camera that damages or loses every frame fills no log.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

class DroppedFrameTally final {
public:
    enum class Kind {
        emptyBuffer,       // the driver filled in no bytes
        overfullBuffer,    // the driver claims more bytes than the buffer holds
        endedEarly,        // the image data stopped before the picture was whole
        corrupt,           // the image data cannot be decoded whole
        otherSize,         // the picture is not of the negotiated size
        timeNotAdvancing,  // the capture time does not come after the previous frame's
        otherCoding,       // the image is coded as no webcam codes a frame
        sequenceGap,       // the driver's numbering skipped frames it never handed over
        errorBuffer,       // the driver reported an error for the buffer
    };

    // `frames` of one kind; `detail` goes into the first log line of its kind only.
    void note(Kind kind, std::string_view detail = {}, std::uint64_t frames = 1);
    // Logs the counts since the last report, if any, and starts again.
    void report();

private:
    static constexpr std::size_t kindCount = static_cast<std::size_t>(Kind::errorBuffer) + 1;
    std::array<std::atomic<std::uint64_t>, kindCount> counts_{};
};
