#include "DivorCaptureEngine/VideoWriter.h"
#include "DivorCaptureEngine/BorrowedEncoderFrame.h"
#include "DivorCaptureEngine/FFmpegOwners.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DivorCaptureEngine/VideoFrame.h"
#include "DivorCaptureEngine/tests/Handshake.h"
#include "DivorCaptureEngine/tests/Stall.h"
#include "DivorCaptureEngine/tests/VideoProbe.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

// A flat frame with padded rows, so that a writer that ignores strides shows it.
struct TestFrame {
    int width;
    int height;
    int padding = 16;
    std::vector<std::uint8_t> planes[3];

    TestFrame(int w, int h, std::uint8_t luma, std::uint8_t cb = 128) : width(w), height(h)
    {
        planes[0].assign(static_cast<std::size_t>(stride(0) * h), luma);
        planes[1].assign(static_cast<std::size_t>(stride(1) * ((h + 1) / 2)), cb);
        planes[2].assign(static_cast<std::size_t>(stride(2) * ((h + 1) / 2)), 128);
        // Garbage in the padding must never reach the picture.
        for (int plane = 0; plane < 3; ++plane) {
            const int rows = plane == 0 ? h : (h + 1) / 2;
            const int visible = plane == 0 ? w : (w + 1) / 2;
            for (int row = 0; row < rows; ++row) {
                for (int x = visible; x < stride(plane); ++x) {
                    planes[plane][static_cast<std::size_t>(row * stride(plane) + x)] = 255;
                }
            }
        }
    }
    int stride(int plane) const { return (plane == 0 ? width : (width + 1) / 2) + padding; }

    VideoWriterFrame view(double captureTime) const
    {
        VideoWriterFrame frame;
        frame.width = width;
        frame.height = height;
        for (int plane = 0; plane < 3; ++plane) {
            frame.planes[plane] = planes[plane].data();
            frame.strides[plane] = stride(plane);
        }
        frame.captureTime = captureTime;
        return frame;
    }
};

VideoWriterSettings smallSettings(bool realTime = false)
{
    VideoWriterSettings settings;
    settings.width = 64;
    settings.height = 48;
    settings.realTime = realTime;
    settings.preset = "ultrafast";
    return settings;
}

TEST(VideoWriter, WritesH264InMPEG4AtCaptureTimesFromTheFirstFrame)
{
    TestFolder folder;
    const auto file = folder.path / "video.mp4";
    // An uneven camera: the file must keep each frame at its own time.
    const std::vector<double> captureTimes = {1000.25, 1000.2833, 1000.3167, 1000.4, 1000.41, 1000.5, 1000.9};
    const std::vector<std::uint8_t> lumas = {16, 60, 100, 140, 180, 220, 235};
    {
        // The production preset, with B-frames reordering the stream.
        VideoWriterSettings settings = smallSettings();
        settings.preset = VideoWriterSettings{}.preset;
        VideoWriter writer(file, settings);
        for (std::size_t i = 0; i < captureTimes.size(); ++i) {
            TestFrame frame(64, 48, lumas[i], static_cast<std::uint8_t>(40 + 20 * i));
            ASSERT_EQ(writer.append(frame.view(captureTimes[i])), VideoWriter::AppendResult::appended);
        }
        writer.finish();
        EXPECT_EQ(writer.encodedFrames(), captureTimes.size());
        EXPECT_FALSE(writer.failure());
    }

    const ProbedVideo video = probeVideo(file);
    EXPECT_NE(video.container.find("mp4"), std::string::npos);
    EXPECT_EQ(video.codec, "h264");
    EXPECT_EQ(video.pixelFormat, "yuv420p");
    EXPECT_EQ(video.width, 64);
    EXPECT_EQ(video.height, 48);
    EXPECT_EQ(video.timeBase.num, 1);
    EXPECT_EQ(video.timeBase.den, 1000000);
    EXPECT_EQ(video.storedFrames, static_cast<std::int64_t>(captureTimes.size()))
        << "the finished file is an ordinary one, whose sample table readers count";
    ASSERT_EQ(video.frameTimes.size(), captureTimes.size());
    for (std::size_t i = 0; i < captureTimes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(video.frameTimes[i], captureTimes[i] - captureTimes[0], 1.5e-6);
        // Lossy, but a flat frame keeps its level; a plane or stride mix-up does not.
        EXPECT_NEAR(video.meanLuma[i], lumas[i], 3.0);
        EXPECT_NEAR(video.meanCb[i], 40 + 20 * static_cast<double>(i), 3.0);
    }
}

TEST(VideoWriter, CreatesTheFilePrivateEvenOverAnOlderOne)
{
    TestFolder folder;
    const auto file = folder.path / "video.mp4";
    std::ofstream(file) << "old";
    ::chmod(file.c_str(), 0644);
    VideoWriter writer(file, smallSettings());
    TestFrame frame(64, 48, 100);
    writer.append(frame.view(0));
    writer.finish();
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(probeVideo(file).frameTimes.size(), 1u);
}

TEST(VideoWriter, AbortedAndAbandonedWritersLeaveAPlayableFile)
{
    struct Case {
        const char* name;
        std::function<void(VideoWriter&)> end;
    };
    const std::vector<Case> cases = {
        {"abort", [](VideoWriter& writer) { writer.abort(); }},
        {"destroyed without finishing", [](VideoWriter&) {}},
        {"abort twice", [](VideoWriter& writer) {
             writer.abort();
             writer.abort();
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TestFolder folder;
        const auto file = folder.path / "video.mp4";
        std::size_t appended = 0;
        {
            VideoWriter writer(file, smallSettings());
            TestFrame frame(64, 48, 90);
            for (int i = 0; i < 20; ++i) {
                if (writer.append(frame.view(i / 30.0)) == VideoWriter::AppendResult::appended) {
                    ++appended;
                }
            }
            testCase.end(writer);
        }
        const ProbedVideo video = probeVideo(file);
        EXPECT_EQ(video.codec, "h264");
        // Frames still queued at the abort may be gone; what is there plays.
        EXPECT_LE(video.frameTimes.size(), appended);
        for (std::size_t i = 1; i < video.frameTimes.size(); ++i) {
            EXPECT_NEAR(video.frameTimes[i] - video.frameTimes[i - 1], 1 / 30.0, 1e-5);
        }
    }
}

TEST(VideoWriter, RefusesFramesThatDoNotFitTheStreamAndKeepsWriting)
{
    TestFolder folder;
    const auto file = folder.path / "video.mp4";
    VideoWriter writer(file, smallSettings());
    TestFrame good(64, 48, 100);
    TestFrame wrongSize(66, 48, 100);
    ASSERT_EQ(writer.append(good.view(5.0)), VideoWriter::AppendResult::appended);

    struct Case {
        const char* name;
        VideoWriterFrame frame;
    };
    VideoWriterFrame missingPlane = good.view(6.0);
    missingPlane.planes[2] = nullptr;
    VideoWriterFrame narrowStride = good.view(6.0);
    narrowStride.strides[1] = 31;
    const std::vector<Case> cases = {
        {"other size", wrongSize.view(6.0)},
        {"missing chroma plane", missingPlane},
        {"chroma stride below its width", narrowStride},
        {"same capture time as the last frame", good.view(5.0)},
        {"earlier capture time", good.view(4.9)},
        {"less than a microsecond later", good.view(5.0000004)},
        {"capture time not a number", good.view(std::nan(""))},
        {"capture time infinite", good.view(HUGE_VAL)},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_THROW(writer.append(testCase.frame), VideoWriterError);
    }
    ASSERT_EQ(writer.append(good.view(5.1)), VideoWriter::AppendResult::appended);
    writer.finish();
    EXPECT_THROW(writer.append(good.view(5.2)), VideoWriterError);
    EXPECT_THROW(writer.finish(), VideoWriterError);

    const ProbedVideo video = probeVideo(file);
    ASSERT_EQ(video.frameTimes.size(), 2u);
    EXPECT_NEAR(video.frameTimes[1], 0.1, 1.5e-6);
}

TEST(VideoWriter, RefusesSettingsItCannotEncodeAndLeavesNoFile)
{
    TestFolder folder;
    struct Case {
        const char* name;
        int width;
        int height;
        std::filesystem::path file;
    };
    const std::vector<Case> cases = {
        {"odd width", 65, 48, folder.path / "a.mp4"},
        {"zero height", 64, 0, folder.path / "b.mp4"},
        {"folder missing", 64, 48, folder.path / "missing" / "c.mp4"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        VideoWriterSettings settings = smallSettings();
        settings.width = testCase.width;
        settings.height = testCase.height;
        EXPECT_THROW(VideoWriter(testCase.file, settings), VideoWriterError);
        EXPECT_FALSE(std::filesystem::exists(testCase.file));
    }
    VideoWriterSettings unknownPreset = smallSettings();
    unknownPreset.preset = "no-such-preset";
    EXPECT_THROW(VideoWriter(folder.path / "d.mp4", unknownPreset), VideoWriterError);
    EXPECT_FALSE(std::filesystem::exists(folder.path / "d.mp4"));
}

TEST(VideoWriter, QueueOverflowIsReportedAndOnlyAcceptedFramesAreWritten)
{
    struct Case {
        const char* name;
        bool realTime;
    };
    for (const Case& testCase : {Case{"real time", true}, Case{"offline waits for room", false}}) {
        SCOPED_TRACE(testCase.name);
        TestFolder folder;
        const auto file = folder.path / "video.mp4";
        VideoWriterSettings settings = smallSettings(testCase.realTime);
        settings.width = 1280;
        settings.height = 720;
        settings.queueCapacity = 1;
        settings.preset = "medium";
        settings.encoderThreads = 1;
        std::vector<double> acceptedTimes;
        std::size_t refused = 0;
        {
            VideoWriter writer(file, settings);
            TestFrame frame(1280, 720, 120);
            for (int i = 0; i < 30; ++i) {
                const double time = 50.0 + i / 30.0;
                if (writer.append(frame.view(time)) == VideoWriter::AppendResult::appended) {
                    acceptedTimes.push_back(time);
                } else {
                    ++refused;
                }
            }
            writer.finish();
        }
        if (!testCase.realTime) {
            EXPECT_EQ(refused, 0u);
        }
        EXPECT_EQ(acceptedTimes.size() + refused, 30u);
        const ProbedVideo video = probeVideo(file);
        ASSERT_EQ(video.frameTimes.size(), acceptedTimes.size());
        for (std::size_t i = 0; i < acceptedTimes.size(); ++i) {
            EXPECT_NEAR(video.frameTimes[i], acceptedTimes[i] - acceptedTimes[0], 1.5e-6);
        }
    }
}

TEST(VideoWriter, TakesCameraFramesAtTheirHostTimeAndRefusesShortPlanes)
{
    TestFolder folder;
    const auto file = folder.path / "video.mp4";
    VideoWriter writer(file, smallSettings());
    VideoFrame first = VideoFrame::allocate(64, 48, 812.5);
    std::fill(first.y.begin(), first.y.end(), std::uint8_t{200});
    std::fill(first.u.begin(), first.u.end(), std::uint8_t{128});
    std::fill(first.v.begin(), first.v.end(), std::uint8_t{128});
    VideoFrame second = first;
    second.hostTime = 812.6;
    ASSERT_EQ(writer.append(VideoWriterFrame::of(first)), VideoWriter::AppendResult::appended);
    ASSERT_EQ(writer.append(VideoWriterFrame::of(second)), VideoWriter::AppendResult::appended);

    VideoFrame truncated = second;
    truncated.hostTime = 812.7;
    truncated.v.resize(truncated.v.size() - 1);
    EXPECT_THROW(writer.append(VideoWriterFrame::of(truncated)), VideoWriterError);
    writer.finish();

    const ProbedVideo video = probeVideo(file);
    ASSERT_EQ(video.frameTimes.size(), 2u);
    EXPECT_NEAR(video.frameTimes[1], 0.1, 1.5e-6);
    EXPECT_NEAR(video.meanLuma[0], 200, 3.0);
}

// Planes lent to the writer: their memory outlives their owner, which
// scribbles over the luma plane as it goes, so that an encoder reading a
// frame after its owner went shows the scribble in the picture.
constexpr std::uint8_t scribbledLuma = 250;

struct LentPlanes {
    explicit LentPlanes(std::uint8_t luma) : frame(64, 48, luma) {}
    TestFrame frame;
    bool letGo = false;
    std::thread::id letGoOn;
};

enum class WriterEnd { finish, abort, destroy };

struct OwnedFramesCase {
    std::string name;
    WriterEnd end = WriterEnd::finish;
};

void PrintTo(const OwnedFramesCase& c, std::ostream* out) { *out << c.name; }

class VideoWriterOwnedFrames : public ::testing::TestWithParam<OwnedFramesCase> {};

// A frame with an owner is not copied: the encoder reads the owner's own
// planes, after append returned, and only then does the writer let go of the
// owner, on its encoding thread; however the writer ends, it lets go of every
// owner. The encoding thread is held while it lets go of the first frame, so
// that the test can change the second frame's planes before the encoder reads
// them; no producer may do that, but it shows which memory the encoder reads.
TEST_P(VideoWriterOwnedFrames, AreReadFromTheOwnersPlanesAndLetGoOfOnceRead)
{
    const WriterEnd end = GetParam().end;
    const std::uint8_t lumas[] = {40, 90, 140, 190, 60, 110};
    constexpr std::uint8_t changedLuma = 170;
    TestFolder folder;
    const auto file = folder.path / "video.mp4";
    VideoWriterSettings settings = smallSettings();
    settings.queueCapacity = std::size(lumas);
    std::vector<std::unique_ptr<LentPlanes>> lent;
    for (const std::uint8_t luma : lumas) lent.push_back(std::make_unique<LentPlanes>(luma));
    std::mutex mutex;
    const std::thread::id appendingThread = std::this_thread::get_id();
    Handshake firstLetGo;
    Stall encoderHeld;
    const auto lend = [&](std::size_t index) {
        VideoWriterFrame view = lent[index]->frame.view(3.0 + static_cast<double>(index) / 30.0);
        view.owner = std::shared_ptr<const void>(lent[index].get(), [&, index](const void*) {
            LentPlanes& planes = *lent[index];
            std::fill(planes.frame.planes[0].begin(), planes.frame.planes[0].end(), scribbledLuma);
            {
                const std::lock_guard lock(mutex);
                planes.letGo = true;
                planes.letGoOn = std::this_thread::get_id();
            }
            if (index != 0) return;
            firstLetGo.raise();
            // A writer that lets go on the appending thread must not hang the test.
            if (std::this_thread::get_id() != appendingThread) encoderHeld.hold();
        });
        return view;
    };
    const auto lettingGo = [&](std::size_t index) {
        const std::lock_guard lock(mutex);
        return std::pair{lent[index]->letGo, lent[index]->letGoOn};
    };
    {
        VideoWriter writer(file, settings);
        // Once append returns, only the writer holds each owner.
        ASSERT_EQ(writer.append(lend(0)), VideoWriter::AppendResult::appended);
        ASSERT_TRUE(firstLetGo.wait());
        EXPECT_NE(lettingGo(0).second, appendingThread) << "the writer copied the frame and let its owner go at once";
        for (std::size_t i = 1; i < std::size(lumas); ++i) {
            ASSERT_EQ(writer.append(lend(i)), VideoWriter::AppendResult::appended);
            EXPECT_FALSE(lettingGo(i).first) << "frame " << i << " let go of before the encoder read it";
        }
        std::fill(lent[1]->frame.planes[0].begin(), lent[1]->frame.planes[0].end(), changedLuma);
        encoderHeld.release();
        EXPECT_EQ(writer.appendedFrames(), std::size(lumas));
        if (end == WriterEnd::finish) writer.finish();
        if (end == WriterEnd::abort) writer.abort();
        if (end != WriterEnd::destroy) {
            for (std::size_t i = 0; i < std::size(lumas); ++i) {
                EXPECT_TRUE(lettingGo(i).first) << "an ended writer holds frame " << i;
            }
        }
    }
    for (std::size_t i = 0; i < std::size(lumas); ++i) {
        EXPECT_TRUE(lettingGo(i).first) << "a destroyed writer holds frame " << i;
    }
    if (end != WriterEnd::finish) return;
    for (std::size_t i = 0; i < std::size(lumas); ++i) {
        EXPECT_NE(lettingGo(i).second, appendingThread) << "frame " << i << " was copied, not lent";
    }
    const ProbedVideo video = probeVideo(file);
    ASSERT_EQ(video.frameTimes.size(), std::size(lumas));
    for (std::size_t i = 0; i < std::size(lumas); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(video.frameTimes[i], static_cast<double>(i) / 30.0, 1.5e-6);
        // The scribble would show a frame read after its owner went, the
        // original luma of the second frame a copy, padding of 255 a stride
        // mix-up.
        EXPECT_NEAR(video.meanLuma[i], i == 1 ? changedLuma : lumas[i], 3.0);
    }
}

INSTANTIATE_TEST_SUITE_P(VideoWriter, VideoWriterOwnedFrames,
                         testing::Values(OwnedFramesCase{"Finished", WriterEnd::finish},
                                         OwnedFramesCase{"Aborted", WriterEnd::abort},
                                         OwnedFramesCase{"DestroyedWithoutAnEnd", WriterEnd::destroy}),
                         [](const testing::TestParamInfo<OwnedFramesCase>& each) { return each.param.name; });

struct PlaneReferenceCase {
    std::string name;
    int lastPlane = 0;  // the plane whose reference goes last
};

void PrintTo(const PlaneReferenceCase& c, std::ostream* out) { *out << c.name; }

class BorrowedEncoderFramePlanes : public ::testing::TestWithParam<PlaneReferenceCase> {};

// Whoever reads a frame may keep any one plane by a reference to the buffer
// that covers it, and drop the frame: every plane lies in a read-only buffer
// over the owner's own bytes, and the owner lives until the last of them goes.
TEST_P(BorrowedEncoderFramePlanes, EachPlaneKeepsTheOwnerUntilItsLastReferenceGoes)
{
    const int lastPlane = GetParam().lastPlane;
    auto frame = std::make_shared<const TestFrame>(64, 48, 100);
    const std::weak_ptr<const TestFrame> owner = frame;
    const std::uint8_t* planes[3] = {frame->planes[0].data(), frame->planes[1].data(), frame->planes[2].data()};
    VideoWriterFrame view = frame->view(1.0);
    view.owner = std::move(frame);
    FramePtr borrowed = borrowedEncoderFrame(view);
    view.owner.reset();
    ASSERT_FALSE(owner.expired());

    struct BufferUnref {
        void operator()(AVBufferRef* reference) const { av_buffer_unref(&reference); }
    };
    std::unique_ptr<AVBufferRef, BufferUnref> kept[3];
    for (int plane = 0; plane < 3; ++plane) {
        SCOPED_TRACE(plane);
        EXPECT_EQ(borrowed->data[plane], planes[plane]) << "a copy, not the owner's bytes";
        AVBufferRef* covering = av_frame_get_plane_buffer(borrowed.get(), plane);
        ASSERT_NE(covering, nullptr) << "the plane lies in no buffer";
        EXPECT_EQ(covering->data, planes[plane]);
        EXPECT_EQ(av_buffer_is_writable(covering), 0);
        kept[plane].reset(av_buffer_ref(covering));
        ASSERT_NE(kept[plane], nullptr);
    }
    borrowed.reset();
    for (int plane = 0; plane < 3; ++plane) {
        if (plane == lastPlane) continue;
        kept[plane].reset();
        EXPECT_FALSE(owner.expired()) << "let go of while plane " << lastPlane << " is still referenced";
    }
    kept[lastPlane].reset();
    EXPECT_TRUE(owner.expired());
}

INSTANTIATE_TEST_SUITE_P(VideoWriter, BorrowedEncoderFramePlanes,
                         testing::Values(PlaneReferenceCase{"LumaLast", 0}, PlaneReferenceCase{"CbLast", 1},
                                         PlaneReferenceCase{"CrLast", 2}),
                         [](const testing::TestParamInfo<PlaneReferenceCase>& each) { return each.param.name; });

// A full disk is simulated with a file size limit in a child process, so the
// limit touches nothing else.
TEST(VideoWriter, AFailedFileWriteIsReportedAndStopsTheWriter)
{
    TestFolder folder;
    const auto file = folder.path / "video.mp4";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int code = 10;
        try {
            VideoWriterSettings settings = smallSettings();
            settings.width = 320;
            settings.height = 240;
            VideoWriter writer(file, settings);
            TestFrame frame(320, 240, 0);
            std::uint32_t noise = 1;
            bool appendRefused = false;
            for (int i = 0; i < 400 && !appendRefused; ++i) {
                for (auto& byte : frame.planes[0]) {
                    noise = noise * 1664525u + 1013904223u;
                    byte = static_cast<std::uint8_t>(noise >> 24);
                }
                try {
                    writer.append(frame.view(i / 30.0));
                } catch (const VideoWriterError&) {
                    appendRefused = true;
                }
            }
            code = 11;
            try {
                writer.finish();
            } catch (const VideoWriterError& error) {
                const std::string text = error.what();
                code = appendRefused && text.find("cannot write to the video file") == 0 ? 0 : 12;
            }
        } catch (...) {
            code = 13;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: construction, 11: finish succeeded, 12: wrong failure, 13: other error";
}

}  // namespace

namespace {

// A camera's frames as the writer gets them: capture times with the gaps that
// dropped frames leave.
struct CutCase {
    std::string name;
    std::string preset;
    std::vector<double> captureTimes;
    // The file is copied once this many frames have gone through the encoder.
    std::size_t framesBeforeCut = 0;
    // The copy must hold frames at least up to this time, so that the gap is
    // behind a fragment end in it.
    double playsAtLeastUntil = 0;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

// A camera at 30 frames a second nominally: frames `1/rate` apart from 0 to `until` seconds, without those whose index
// `dropped` selects.
std::vector<double> cameraTimes(double rate, double until, const std::function<bool(int)>& dropped)
{
    std::vector<double> times;
    for (int index = 0; index / rate < until; ++index) {
        if (!dropped(index)) {
            times.push_back(1000.0 + index / rate);
        }
    }
    return times;
}

std::size_t framesUntil(const std::vector<double>& times, double seconds)
{
    return static_cast<std::size_t>(std::count_if(times.begin(), times.end(),
                                                  [&](double time) { return time - times.front() < seconds; }));
}

CutCase cutCase(std::string name, std::string preset, std::vector<double> times)
{
    // Four seconds through the encoder, then the copy; a fifth second follows.
    const std::size_t beforeCut = framesUntil(times, 4.0);
    return {std::move(name), std::move(preset), std::move(times), beforeCut, 2.5};
}

std::vector<CutCase> cutCases()
{
    const std::string production = VideoWriterSettings{}.preset;
    // Without B-frames a fragment ends at the first frame at or after each
    // second; the first one only completes the header. Dropping frames 60 to
    // 71 leaves frame 59 the last of the first fragment written, 0.43 s
    // before the next frame.
    auto atAFragmentEnd = [](int index) { return index >= 60 && index < 72; };
    // With B-frames (which the production preset does not make, but the
    // writer must not rely on that) the fragment ends move with the encoder's
    // runs of pictures; a camera that loses every third frame, or delivers half its
    // nominal rate, puts gaps at some of them.
    auto everyThird = [](int index) { return index % 3 == 2; };
    return {
        cutCase("DroppedFramesAtAFragmentEnd", "ultrafast", cameraTimes(30, 5, atAFragmentEnd)),
        cutCase("EveryThirdFrameDroppedWithBFrames", "superfast", cameraTimes(30, 5, everyThird)),
        cutCase("CameraAtHalfItsNominalRate", production, cameraTimes(15, 5, [](int) { return false; })),
    };
}

// Waits on the writer's count of encoded frames: once it reaches `count`,
// every packet those frames gave is in the file, and every fragment ended
// before them.
bool waitForEncodedFrames(const VideoWriter& writer, std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (writer.encodedFrames() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

void expectFramesAtCaptureTimes(const ProbedVideo& video, const std::vector<double>& captureTimes)
{
    ASSERT_LE(video.frameTimes.size(), captureTimes.size());
    for (std::size_t i = 0; i < video.frameTimes.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_NEAR(video.frameTimes[i], captureTimes[i] - captureTimes[0], 1.5e-6);
    }
}

}  // namespace

// A file cut off mid-recording (a crash, a kill, a power cut) plays each
// frame at its capture time, also when frames were dropped where a fragment
// ends; the completed file as well.
class VideoWriterCutMidRecording : public ::testing::TestWithParam<CutCase> {};

TEST_P(VideoWriterCutMidRecording, PlaysEveryFrameAtItsCaptureTime)
{
    const CutCase& c = GetParam();
    TestFolder folder;
    const auto file = folder.path / "video.mp4";
    const auto cut = folder.path / "cut.mp4";
    VideoWriterSettings settings = smallSettings();
    settings.preset = c.preset;
    {
        VideoWriter writer(file, settings);
        // The picture changes across every gap, as a moving face does across
        // dropped frames; that also shapes the encoder's runs of pictures.
        bool brightScene = false;
        for (std::size_t i = 0; i < c.captureTimes.size(); ++i) {
            if (i > 0 && (c.captureTimes[i] - c.captureTimes[i - 1]) * settings.nominalFPS > 1.5) {
                brightScene = !brightScene;
            }
            TestFrame frame(64, 48, brightScene ? 200 : 40);
            ASSERT_EQ(writer.append(frame.view(c.captureTimes[i])), VideoWriter::AppendResult::appended);
            if (i + 1 == c.framesBeforeCut) {
                ASSERT_TRUE(waitForEncodedFrames(writer, c.framesBeforeCut));
                std::filesystem::copy_file(file, cut);
            }
        }
        writer.finish();
    }

    SCOPED_TRACE("file as it stood mid-recording");
    ProbedVideo cutVideo;
    ASSERT_NO_THROW(cutVideo = probeVideo(cut));
    ASSERT_FALSE(cutVideo.frameTimes.empty());
    EXPECT_GE(cutVideo.frameTimes.back(), c.playsAtLeastUntil);
    expectFramesAtCaptureTimes(cutVideo, c.captureTimes);

    SCOPED_TRACE("completed file");
    const ProbedVideo complete = probeVideo(file);
    EXPECT_EQ(complete.storedFrames, static_cast<std::int64_t>(c.captureTimes.size()));
    ASSERT_EQ(complete.frameTimes.size(), c.captureTimes.size());
    expectFramesAtCaptureTimes(complete, c.captureTimes);
}

INSTANTIATE_TEST_SUITE_P(VideoWriter, VideoWriterCutMidRecording, testing::ValuesIn(cutCases()),
                         [](const testing::TestParamInfo<CutCase>& c) { return c.param.name; });

namespace {

struct ColourDescription {
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
};

std::ostream& operator<<(std::ostream& out, const ColourDescription& c)
{
    const auto name = [](const char* text) { return text != nullptr ? text : "?"; };
    return out << "range " << name(av_color_range_name(c.range)) << ", matrix " << name(av_color_space_name(c.matrix))
               << ", primaries " << name(av_color_primaries_name(c.primaries)) << ", transfer "
               << name(av_color_transfer_name(c.transfer));
}

bool operator==(const ColourDescription& a, const ColourDescription& b)
{
    return a.range == b.range && a.matrix == b.matrix && a.primaries == b.primaries && a.transfer == b.transfer;
}

// What the container and what the H.264 stream itself say about the colours:
// the first from the stream parameters as the file opens (the MPEG-4 sample
// description), the second from a decoded picture, with the container's
// description kept away from the decoder.
std::pair<ColourDescription, ColourDescription> statedColours(const std::filesystem::path& file)
{
    AVFormatContext* rawFormat = nullptr;
    if (avformat_open_input(&rawFormat, file.c_str(), nullptr, nullptr) < 0) {
        throw std::runtime_error("cannot open " + file.string());
    }
    const InputFormatPtr format(rawFormat);
    if (format->nb_streams != 1) {
        throw std::runtime_error("expected one stream in " + file.string());
    }
    const AVCodecParameters& parameters = *format->streams[0]->codecpar;
    const ColourDescription container{parameters.color_range, parameters.color_space, parameters.color_primaries,
                                      parameters.color_trc};

    const AVCodec* decoder = avcodec_find_decoder(parameters.codec_id);
    const CodecContextPtr codec(avcodec_alloc_context3(decoder));
    avcodec_parameters_to_context(codec.get(), &parameters);
    codec->color_range = AVCOL_RANGE_UNSPECIFIED;
    codec->colorspace = AVCOL_SPC_UNSPECIFIED;
    codec->color_primaries = AVCOL_PRI_UNSPECIFIED;
    codec->color_trc = AVCOL_TRC_UNSPECIFIED;
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0) {
        throw std::runtime_error("cannot open decoder");
    }
    const PacketPtr packet(av_packet_alloc());
    const FramePtr frame(av_frame_alloc());
    bool decoded = false;
    while (!decoded && av_read_frame(format.get(), packet.get()) >= 0) {
        avcodec_send_packet(codec.get(), packet.get());
        av_packet_unref(packet.get());
        decoded = avcodec_receive_frame(codec.get(), frame.get()) == 0;
    }
    if (!decoded) {
        avcodec_send_packet(codec.get(), nullptr);
        decoded = avcodec_receive_frame(codec.get(), frame.get()) == 0;
    }
    if (!decoded) {
        throw std::runtime_error("no picture decodes from " + file.string());
    }
    const ColourDescription stream{frame->color_range, frame->colorspace, frame->color_primaries, frame->color_trc};
    return {container, stream};
}

}  // namespace

// Every producer hands the writer BT.601 video range (the camera's decoder,
// the synthetic camera, the fixture pattern) from a camera whose primaries and
// transfer are BT.709's; unstated, players take HD video for BT.709 and shift
// its colours.
TEST(VideoWriter, StatesTheColoursOfItsPixelsInTheContainerAndTheStream)
{
    TestFolder folder;
    const auto file = folder.path / "video.mp4";
    const auto cut = folder.path / "cut.mp4";
    {
        VideoWriterSettings settings = smallSettings();
        settings.preset = VideoWriterSettings{}.preset;
        VideoWriter writer(file, settings);
        TestFrame frame(64, 48, 120);
        for (int i = 0; i < 120; ++i) {
            ASSERT_EQ(writer.append(frame.view(i / 30.0)), VideoWriter::AppendResult::appended);
        }
        ASSERT_TRUE(waitForEncodedFrames(writer, 120));
        std::filesystem::copy_file(file, cut);
        writer.finish();
    }
    const ColourDescription expected{AVCOL_RANGE_MPEG, AVCOL_SPC_SMPTE170M, AVCOL_PRI_BT709, AVCOL_TRC_BT709};
    for (const auto& [name, path] : {std::pair{"as written, fragmented", cut}, std::pair{"completed", file}}) {
        SCOPED_TRACE(name);
        const auto [container, stream] = statedColours(path);
        EXPECT_EQ(container, expected) << "in the MPEG-4 sample description";
        EXPECT_EQ(stream, expected) << "in the H.264 stream";
    }
}
