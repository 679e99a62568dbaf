#pragma once
// Threads: the calling thread, which it blocks until the folder is written (the
// video is encoded on the writer's own thread meanwhile).
//
// A complete, valid, training-ready session folder made from nothing, so that
// validation and upload can be exercised without a camera, a display or a
// participant. Its configuration says plainly that it is a fixture.
#include <cstdint>
#include <filesystem>

namespace FixtureSession {

// Writes video.mp4 (a synthetic pattern, `frames` frames at `fps`), labels.csv
// (a 5 x 5 grid walked along x) and config.json into `folder`, then prints
// "[fixture] <folder> frames=<n> video=<bytes> bytes". Returns `folder`.
// Throws CaptureEngineError for bad arguments; the writer's, the frame
// counter's and the file system's own errors otherwise. A partly written folder
// stays as it is.
std::filesystem::path write(const std::filesystem::path& folder, int frames, int fps, int width, int height);

// Frame `frame` of the pattern as 32-bit pixels in blue-green-red-alpha byte
// order, rows `bytesPerRow` apart: blue (f + x), green (2f + y), red 3f, each
// mod 256, alpha 255.
void fillPattern(std::uint8_t* pixels, int bytesPerRow, int frame, int width, int height);

// The target of label row `row`: 0.1 to 0.9 in steps of 0.2, x first,
// repeating every 25 rows.
double targetX(int row);
double targetY(int row);

}  // namespace FixtureSession
