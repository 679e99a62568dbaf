#pragma once
// Any thread; the frame it makes may be let go of on any thread.
//
// A producer's planes as an encoder input, without a copy. FFmpeg lets anyone
// who reads a frame keep any of its planes by a reference to the buffer that
// covers it, so each plane gets a buffer of its own, and each buffer holds a
// share of the planes' owner: the owner is let go of only once the last
// reference to any plane is gone.
#include "DivorCaptureEngine/FFmpegOwners.h"
#include "DivorCaptureEngine/VideoWriter.h"

// A read-only yuv420p frame over `frame`'s three planes, which must span
// their strides for every row but the last. `frame.owner` must be set.
// Throws VideoWriterError when FFmpeg cannot allocate the frame.
FramePtr borrowedEncoderFrame(const VideoWriterFrame& frame);
