/*
 * Builds a complete recording session without a camera. The write function checks its arguments,
 * draws each frame in BGRA, has it converted to planar YUV and hands it to the video writer, then
 * counts the frames in the finished file. That count, not the requested number, sets the label
 * rows and the figures in the configuration, so the three artifacts agree. The order matters: the
 * video must be finished before it is counted, and counted before the labels and configuration are
 * made.
 */
#include "DivorCaptureEngine/FixtureSession.h"
#include "DivorCaptureEngine/FFmpegOwners.h"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorCaptureEngine/SessionFolder.h"
#include "DivorCaptureEngine/VideoWriter.h"
#include "DivorMacCore/Foundation/DateText.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Protocol/VideoFrameCounter.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace FixtureSession {
namespace {

namespace fs = std::filesystem;

CaptureEngineError fixtureError(const std::string& description)
{
    return CaptureEngineError(description, CaptureErrorReason::unspecified, {}, std::nullopt);
}

// The pattern is drawn in BGRA, as a camera's pixel buffer would be, and turned
// into the writer's planar YUV 4:2:0.
class PatternFrames final {
public:
    // The sizes are widened before they are multiplied, so the buffer's byte count is not computed
    // in int. A 1280 x 720 frame takes 3,686,400 bytes here.
    PatternFrames(int frameWidth, int frameHeight)
        : width(frameWidth),
          height(frameHeight),
          bgra(static_cast<std::size_t>(frameWidth) * static_cast<std::size_t>(frameHeight) * 4),
          scaler(sws_getContext(frameWidth, frameHeight, AV_PIX_FMT_BGRA, frameWidth, frameHeight,
                                AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr))
    {
        // The scaler is null when swscale cannot set up the conversion for these dimensions;
        // throwing here keeps frame() from ever running without one.
        if (!scaler) {
            throw fixtureError("cannot allocate fixture pixel buffer");
        }
        // Chroma has half the resolution each way, rounded up so that an odd last column or row
        // keeps its sample: a width of 5 gives 3 chroma columns, where plain halving would give 2.
        const int chromaWidth = (width + 1) / 2;
        const int chromaHeight = (height + 1) / 2;
        // Rows are packed without padding, so each stride equals its plane's width and each plane
        // holds exactly stride times rows.
        strides[0] = width;
        strides[1] = strides[2] = chromaWidth;
        planes[0].resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        planes[1].resize(static_cast<std::size_t>(chromaWidth) * static_cast<std::size_t>(chromaHeight));
        planes[2].resize(planes[1].size());
    }

    // The returned frame borrows this object's planes. The next call overwrites them, so a caller
    // must be done with one frame, or have copied it, before asking for another, and must not
    // outlive the object with it.
    VideoWriterFrame frame(int index, double captureTime)
    {
        fillPattern(bgra.data(), width * 4, index, width, height);
        const std::uint8_t* source[1] = {bgra.data()};
        const int sourceStride[1] = {width * 4};
        std::uint8_t* destination[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
        // Slice start 0 and the full height convert the whole picture in one call.
        sws_scale(scaler.get(), source, sourceStride, 0, height, destination, strides);

        VideoWriterFrame view;
        view.width = width;
        view.height = height;
        for (int plane = 0; plane < 3; ++plane) {
            view.planes[plane] = planes[plane].data();
            view.strides[plane] = strides[plane];
        }
        view.captureTime = captureTime;
        return view;
    }

private:
    int width;
    int height;
    std::vector<std::uint8_t> bgra;
    std::vector<std::uint8_t> planes[3];
    int strides[3] = {0, 0, 0};
    ScalerPtr scaler;
};

// In nlohmann's braces a list becomes an object only if its every element is a pair starting with
// a string, so {width, height} turns into an array of two numbers. The empty issues list needs
// json::array() because bare braces would not give an array.
nlohmann::json configuration(const fs::path& folder, int frames, int fps, int width, int height,
                             const std::string& now)
{
    return {
        {"session_id", folder.filename().string()},
        {"status", "complete"},
        {"training_ready", true},
        {"protocol_version", "mac-v2"},
        {"platform", "darwin"},
        {"mode", "grid"},
        {"head_bucket", "center"},
        {"total_frames", frames},
        {"planned_frames", frames},
        {"camera_fps_requested", fps},
        {"camera_resolution", {width, height}},
        {"camera_name", "synthetic fixture (no camera opened)"},
        {"camera_unique_id", "fixture-0000"},
        {"camera_index", 0},
        {"preview_mirrored", true},
        {"video_mirrored", false},
        {"left_right_reference", "participant"},
        {"screen_resolution", {2560, 1600}},
        {"screen_size_points", {1280, 800}},
        {"screen_backing_scale", 2.0},
        {"monitor_index", 0},
        {"monitor_name", "synthetic fixture display"},
        {"monitor_is_builtin", true},
        {"start_time", now},
        {"end_time", now},
        {"fixture", true},
        {"artifact_validation",
         {{"passed", true}, {"video_frames", frames}, {"label_rows", frames}, {"issues", nlohmann::json::array()}}},
    };
}

}  // namespace

// Red is fixed for a frame and green for a row, so only blue is computed per pixel. Frame 100 has
// red 300 mod 256 = 44, and its pixel at x 10, y 5 has green 205 and blue 110. The caller's rows
// must hold at least 4 * width bytes; padding beyond that is left untouched.
void fillPattern(std::uint8_t* pixels, int bytesPerRow, int frame, int width, int height)
{
    const auto red = static_cast<std::uint8_t>((3 * frame) % 256);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * bytesPerRow;
        const auto green = static_cast<std::uint8_t>((2 * frame + y) % 256);
        for (int x = 0; x < width; ++x) {
            row[4 * x + 0] = static_cast<std::uint8_t>((frame + x) % 256);
            row[4 * x + 1] = green;
            row[4 * x + 2] = red;
            row[4 * x + 3] = 255;
        }
    }
}

double targetX(int row)
{
    // Row 7 is column 2: 2 * 0.8 * 0.25 + 0.1 = 0.5.
    return (row % 5 * 0.8) * 0.25 + 0.1;
}

double targetY(int row)
{
    // The integer division holds y for five rows: rows 5 to 9 give 0.3, row 24 gives 0.9 and row
    // 25 is back at 0.1.
    return ((row / 5) % 5 * 0.8) * 0.25 + 0.1;
}

fs::path write(const fs::path& folder, int frames, int fps, int width, int height)
{
    if (frames < 1) {
        throw fixtureError("--fixture-frames must be positive");
    }
    if (width <= 0 || height <= 0) {
        throw fixtureError("Fixture dimensions must be positive");
    }
    // The name becomes the configuration's session id, and JSON carries only
    // UTF-8: refused before anything is written.
    if (!JSONText::isUTF8(folder.filename().string())) {
        throw fixtureError("Fixture folder name must be UTF-8 text");
    }
    // Never into a link planted where the folder should be.
    SecureFiles::createPrivateDirectories(folder.parent_path());
    SecureFiles::enterPrivateDirectory(folder);
    const fs::path video = folder / SessionFolder::videoFileName;
    // Removing a file that does not exist is no error, so a new folder and a repeated run both
    // pass; other failures throw.
    fs::remove(video);

    VideoWriterSettings settings;
    settings.width = width;
    settings.height = height;
    settings.nominalFPS = fps;
    settings.realTime = false;
    {
        // The block destroys the writer and the pattern before the file is read back.
        VideoWriter writer(video, settings);
        PatternFrames pattern(width, height);
        for (int f = 0; f < frames; ++f) {
            // The cast keeps the division from truncating: at 30 fps, frame 45 is stamped 1.5
            // seconds, not 1.
            writer.append(pattern.frame(f, static_cast<double>(f) / fps));
        }
        writer.finish();
    }

    // Everything below describes what the file really holds, not what was asked.
    const int counted = VideoFrameCounter::countFrames(video);

    const double t0 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string labels = std::string(SessionFolder::labelsHeader) + "\n";
    // Row i carries the index of video frame i and the same offset from its start, i / fps, here
    // added to the wall-clock time t0.
    for (int i = 0; i < counted; ++i) {
        labels += SessionFolder::labelLine(
            LabelRow{i, t0 + static_cast<double>(i) / fps, targetX(i), targetY(i), "grid", "center", true, "black"});
    }
    SecureFiles::writeAtomically(folder / SessionFolder::labelsFileName, labels);

    const std::string now = DateText::iso8601(std::chrono::system_clock::now());
    // The configuration declares the session complete, so it is written last; a failure in an
    // earlier step throws before this point.
    SecureFiles::writeAtomically(folder / SessionFolder::configFileName,
                                 JSONText::pretty(configuration(folder, counted, fps, width, height, now)));

    std::error_code sizeError;
    // The size is only for the log line. A failure to read it prints 0 instead of throwing after
    // the folder has been written.
    const auto size = fs::file_size(video, sizeError);
    Log::line("[fixture] ", Log::escaped(folder.string()) + " frames=" + std::to_string(counted) +
                                " video=" + std::to_string(sizeError ? 0 : size) + " bytes");
    return folder;
}

}  // namespace FixtureSession
