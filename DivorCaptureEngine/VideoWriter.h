#pragma once
// Threads: every member function runs on the one thread that owns the writer (the
// recorder's capture queue); encoding and muxing run on the writer's own thread.
//
// Writes one H.264 video in an MPEG-4 file from planar YUV 4:2:0 frames in
// BT.601 video range, and says so in the stream and the container. Each
// frame is placed at its capture time counted from the first frame written, on
// a 1/1,000,000 s time base, so a camera that drifts off its nominal rate still
// yields a file whose timeline matches the capture clock. Frames wait in a
// bounded queue for the encoding thread: a camera must never stall behind the
// encoder, and a full queue is reported so the caller can count a dropped frame.
//
// While it is written the file is a fragmented MPEG-4 file with a fragment about
// every second, so a process that dies mid-recording leaves a video readable up
// to its last second, each frame at its capture time. Once complete it is
// rewritten, samples and timestamps unchanged, as an ordinary MPEG-4 file with
// one sample table, which every reader counts exactly.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

struct VideoFrame;

struct VideoWriterError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A view of one frame: a full-size luma plane and two chroma planes of half
// width and half height (rounded up), each with its own row stride.
struct VideoWriterFrame {
    int width = 0;
    int height = 0;
    const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    double captureTime = 0.0;  // seconds on the host clock
    // What keeps the planes alive. Without one the writer copies them before
    // append returns; with one it holds the owner instead until the encoder
    // has read them, and lets go of it on the encoding thread (a frame an
    // abort discards, on the aborting thread). The planes must not change
    // while the owner lives. A backlog then costs one copy of each waiting
    // frame, not two.
    std::shared_ptr<const void> owner;

    // A camera frame at its host time. Planes shorter than the frame's size
    // says are left out, so that the writer refuses the frame instead of
    // reading past them.
    static VideoWriterFrame of(const VideoFrame& frame);
    // The same view, holding the shared frame as its owner.
    static VideoWriterFrame of(std::shared_ptr<const VideoFrame> frame);
};

struct VideoWriterSettings {
    int width = 0;
    int height = 0;
    // Nominal rate, a hint for the encoder's rate control; time stamps come from
    // the frames' capture times.
    int nominalFPS = 30;
    // A live camera cannot wait: a full queue refuses the frame. An offline
    // producer (synthetic sessions, benchmarks) waits for room instead.
    bool realTime = true;
    std::size_t queueCapacity = 8;
    // A participant's computer is busy with other programs, and a frame the
    // encoder cannot take in time is a lost label. "ultrafast" costs half of
    // "superfast" at 1920x1080 (files about 1.7 times as large), and four
    // frame threads let the encoder catch up after the scheduler has given its
    // time to others, where two threads of "superfast" lost hundreds of
    // frames (bench/recorder_bench). Fewer threads save memory (about 15 MiB
    // a thread at 1920x1080), not processor time.
    int encoderThreads = 4;
    std::string preset = "ultrafast";
};

class VideoWriter final {
public:
    enum class AppendResult { appended, backpressure };

    // Creates the file (mode 0600, replacing an older one), opens the encoder,
    // writes the container header and starts the encoding thread.
    VideoWriter(const std::filesystem::path& file, const VideoWriterSettings& settings);
    // A writer that was neither finished nor aborted is aborted, so the file
    // still gets its index and stays playable.
    ~VideoWriter();

    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    // Queues the frame, copied unless it has an owner. The view's own share of
    // an owner is dropped before the encoder can see the frame, so a view
    // handed over whole leaves the writer the last holder. Returns `backpressure`
    // when a real-time writer's queue is full (the frame is not written).
    // Throws VideoWriterError when the frame does not fit the stream (size,
    // planes, a capture time that does not advance), after the encoding thread
    // failed, or once finished.
    AppendResult append(VideoWriterFrame frame);

    // Encodes every queued frame, flushes the encoder and completes the file in
    // its ordinary form. Throws VideoWriterError with the first failure met on
    // the way.
    void finish();

    // Discards the frames still waiting, flushes what the encoder already holds
    // and completes the file, so a stopped recording is still playable. Never
    // throws; a failure is kept in failure().
    void abort() noexcept;

    // Frames handed to the encoder so far (after finish: every frame in the file).
    std::size_t encodedFrames() const;
    // Frames append took so far.
    std::size_t appendedFrames() const;
    // The first failure of the writer, if any.
    std::optional<std::string> failure() const;
    const std::filesystem::path& file() const;

private:
    struct State;
    std::unique_ptr<State> state;
};
