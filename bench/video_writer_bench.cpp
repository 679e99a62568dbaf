// Encodes synthetic 1920x1080 frames through the video writer with its own
// settings (two encoding threads) and compares it with real time at 30 fps and
// with the ffmpeg program encoding the same raw frames with the same encoder
// settings, measured in the same run.
//
// Goals: at least 2x real time, and at least 0.9x the ffmpeg program.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "DivorCaptureEngine/VideoWriter.h"

namespace {

// Both dimensions must stay even: the chroma planes are built as width / 2 by height / 2, and
// their row offsets rely on that division being exact.
constexpr int width = 1920;
constexpr int height = 1080;
constexpr int fps = 30;
// Both encoders cycle through this many prepared frames, so a long run needs no more memory: 30
// frames of 3,110,400 bytes each, about 93 MB.
constexpr int distinctFrames = 30;

// One planar 4:2:0 picture with no row padding: plane 0 is full-size luma, planes 1 and 2 are
// chroma at half the width and height.
struct RawFrame {
    std::vector<std::uint8_t> planes[3];
};

// A moving diagonal pattern with fine texture, so the encoder has motion and
// detail to work on as it would with a face in front of a camera.
std::vector<RawFrame> makeFrames()
{
    std::vector<RawFrame> frames(distinctFrames);
    // The fixed seed gives the same pixels on each run; the state carries on from frame to frame,
    // so the texture differs between them.
    std::uint32_t noise = 12345;
    for (int f = 0; f < distinctFrames; ++f) {
        RawFrame& frame = frames[static_cast<std::size_t>(f)];
        frame.planes[0].resize(static_cast<std::size_t>(width * height));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                noise = noise * 1664525u + 1013904223u;
                // The shift by 29 keeps the top three bits, 0 to 7, so values run from 16 to 199 +
                // 16 + 7 = 222 and fit a byte. Adding 8 * f slides the pattern 8 pixels per frame:
                // the base at x = 0 in frame 1 is the one at x = 8 in frame 0.
                const int value = ((x + y + 8 * f) / 4) % 200 + 16 + static_cast<int>(noise >> 29);
                frame.planes[0][static_cast<std::size_t>(y * width + x)] = static_cast<std::uint8_t>(value);
            }
        }
        for (int plane = 1; plane < 3; ++plane) {
            frame.planes[plane].resize(static_cast<std::size_t>(width / 2 * height / 2));
            for (int y = 0; y < height / 2; ++y) {
                for (int x = 0; x < width / 2; ++x) {
                    // One chroma plane drifts horizontally and the other vertically, both within
                    // 64 to 191.
                    const int value = plane == 1 ? (x + 2 * f) % 128 + 64 : (y + 3 * f) % 128 + 64;
                    frame.planes[plane][static_cast<std::size_t>(y * width / 2 + x)] =
                        static_cast<std::uint8_t>(value);
                }
            }
        }
    }
    return frames;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double runWriter(const std::vector<RawFrame>& frames, int count, const std::filesystem::path& file)
{
    // The preset and thread count stay at their defaults, because runFFmpeg reads the same
    // defaults for its command line. Overriding them only here would make the comparison uneven.
    VideoWriterSettings settings;
    settings.width = width;
    settings.height = height;
    settings.nominalFPS = fps;
    settings.realTime = false;
    // Started before the writer is constructed and read after finish(), so setup and closing
    // count, as they do for the ffmpeg process.
    const auto start = std::chrono::steady_clock::now();
    VideoWriter writer(file, settings);
    for (int i = 0; i < count; ++i) {
        const RawFrame& raw = frames[static_cast<std::size_t>(i % distinctFrames)];
        VideoWriterFrame frame;
        frame.width = width;
        frame.height = height;
        for (int plane = 0; plane < 3; ++plane) {
            // The planes are borrowed from the caller's vector, not copied here.
            frame.planes[plane] = raw.planes[plane].data();
            frame.strides[plane] = plane == 0 ? width : width / 2;
        }
        // Timestamps follow the frame index, not the clock: frame 45 is stamped 1.5 s however fast
        // it is encoded.
        frame.captureTime = static_cast<double>(i) / fps;
        writer.append(frame);
    }
    writer.finish();
    return secondsSince(start);
}

// Returns the elapsed seconds, or -1 when a step fails, which main tells apart by its sign.
double runFFmpeg(const std::vector<RawFrame>& frames, int count, const std::filesystem::path& file)
{
    const VideoWriterSettings settings;
    const std::string command = "ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt yuv420p -s " +
                                std::to_string(width) + "x" + std::to_string(height) + " -r " + std::to_string(fps) +
                                " -i - -c:v libx264 -preset " + settings.preset + " -threads " +
                                std::to_string(settings.encoderThreads) + " -pix_fmt yuv420p -f mp4 '" +
                                file.string() + "'";
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const RawFrame& raw = frames[static_cast<std::size_t>(i % distinctFrames)];
        // Raw yuv420p input has no frame headers, so ffmpeg cuts the stream by size alone; the
        // planes must go out whole and in this order.
        for (const auto& plane : raw.planes) {
            if (std::fwrite(plane.data(), 1, plane.size(), pipe) != plane.size()) {
                ::pclose(pipe);
                return -1;
            }
        }
    }
    // Closing the pipe ends ffmpeg's input and waits for it to exit, so the time must be read
    // afterwards to include the last frames.
    if (::pclose(pipe) != 0) {
        return -1;
    }
    return secondsSince(start);
}

}  // namespace

int main(int argc, char** argv)
{
    // Text that is not a number becomes 0 and ends in the usage message.
    const int count = argc > 1 ? std::atoi(argv[1]) : 300;
    if (count <= 0) {
        std::fprintf(stderr, "usage: %s [frames]\n", argv[0]);
        return 2;
    }
    // The process id keeps simultaneous runs out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("video-writer-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::vector<RawFrame> frames = makeFrames();

    const double writerSeconds = runWriter(frames, count, folder / "writer.mp4");
    const double ffmpegSeconds = runFFmpeg(frames, count, folder / "ffmpeg.mp4");
    std::filesystem::remove_all(folder);

    const double writerFPS = count / writerSeconds;
    std::printf("video writer: %d frames of %dx%d in %.3f s = %.1f fps\n", count, width, height, writerSeconds,
                writerFPS);
    // For example, 300 frames in 2.5 s are 120 fps, a ratio of 4.00. A missed goal is only printed
    // and does not change the exit status.
    std::printf("ratio to real time at %d fps: %.2f (goal >= 2)\n", fps, writerFPS / fps);
    // Checked before dividing, since -1 would give a negative rate; the writer's own figures are
    // already printed by now.
    if (ffmpegSeconds <= 0) {
        std::printf("ffmpeg reference: could not run the ffmpeg program\n");
        return 1;
    }
    const double ffmpegFPS = count / ffmpegSeconds;
    std::printf("ffmpeg program: %d frames in %.3f s = %.1f fps\n", count, ffmpegSeconds, ffmpegFPS);
    std::printf("ratio to ffmpeg: %.2f (goal >= 0.9)\n", writerFPS / ffmpegFPS);
    return 0;
}
