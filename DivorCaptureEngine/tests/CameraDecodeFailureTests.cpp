// A decoder or a reader that throws on a decode worker (FFmpeg's scaler
// failing to load at its first call) used to end the process from that
// thread. The stream now ends there as failed, in the frame's turn, saying
// why, and nothing follows the ending.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DivorCaptureEngine/CameraDecodePipeline.h"
#include "DivorCaptureEngine/CameraSinks.h"
#include "DivorMacCore/Foundation/FFmpegLibraries.h"

namespace {

// Each case pushes six numbered captures through a pipeline with two workers, whose decode
// function and sink both come from one ThrowingReader. A capture carries its number as its single
// byte and again as its host time, so the decode function picks the failing frame by the byte and
// the sink by the time. Both run on the pipeline's threads, so what the sink hears is kept under a
// mutex; the test waits for the ending, joins the pipeline and only then compares.
struct FailureCase {
    const char* name;
    int failingFrame;
    // Where it fails: in the decoder, or in the reader the frame is handed to.
    bool inReader;
    // "f<n>" is frame n, "x" a lost frame and "E" the ending. A reader notes a frame before it
    // throws, so failing at 2 gives f1, f2, E; a decoder failing at 3 gives the same list, without
    // f3.
    std::vector<std::string> heard;
    const char* saying;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

const FailureCase failureCases[] = {
    {"DecoderOnTheFirstFrame", 1, false, {"E"}, "libswscale.so.6"},
    {"DecoderAfterTwoFrames", 3, false, {"f1", "f2", "E"}, "libswscale.so.6"},
    {"ReaderOnTheSecondFrame", 2, true, {"f1", "f2", "E"}, "libswscale.so.6"},
};

// Hears the stream, and throws the scaler's load failure at its frame.
class ThrowingReader {
public:
    explicit ThrowingReader(const FailureCase& c) : case_(c) {}

    CameraSink sink() {
        return CameraSink{[this](const std::shared_ptr<const VideoFrame>& frame) {
                              const int number = static_cast<int>(frame->hostTime);
                              note("f" + std::to_string(number));
                              if (case_.inReader && number == case_.failingFrame) throw loadFailure();
                          },
                          [this](double) { note("x"); },
                          [this](const CameraSessionEnd& end) {
                              {
                                  // The lock must end before note(), which takes the same
                                  // non-recursive mutex. A waiter may therefore see the ending
                                  // before "E" is in the list.
                                  const std::lock_guard lock(mutex_);
                                  ending_ = end;
                              }
                              note("E");
                          }};
    }

    CameraDecodePipeline::Decode decode() const {
        return [this](CameraFrameDecoder&, const std::vector<std::uint8_t>& bytes,
                      double hostTime) -> std::optional<VideoFrame> {
            if (!case_.inReader && bytes.front() == case_.failingFrame) throw loadFailure();
            return VideoFrame::allocate(2, 2, hostTime);
        };
    }

    void waitForEnding() {
        std::unique_lock lock(mutex_);
        // The predicate is checked under the lock first, so an ending that came before this call
        // is not missed.
        changed_.wait(lock, [&] { return ending_.has_value(); });
    }

    std::vector<std::string> heard() {
        const std::lock_guard lock(mutex_);
        return heard_;
    }
    CameraSessionEnd ending() {
        const std::lock_guard lock(mutex_);
        return ending_.value_or(CameraSessionEnd{});
    }

private:
    static FFmpegLibraries::LoadError loadFailure() {
        return FFmpegLibraries::LoadError(FFmpegLibraries::Library::swscale,
                                          "Cannot load FFmpeg's libswscale.so.6: file too short");
    }
    void note(const std::string& event) {
        {
            const std::lock_guard lock(mutex_);
            heard_.push_back(event);
        }
        changed_.notify_all();
    }

    const FailureCase& case_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> heard_;
    std::optional<CameraSessionEnd> ending_;
};

class DecodeWorkerThatThrows : public testing::TestWithParam<FailureCase> {};

TEST_P(DecodeWorkerThatThrows, EndsTheStreamAsFailedInTheFramesTurnAndHandsOnNothingAfter) {
    const FailureCase& c = GetParam();
    // Declared before the pipeline and so destroyed after it: the sink and the decode function
    // both hold a pointer to the reader.
    ThrowingReader reader(c);
    CameraSinks sinks;
    sinks.add(reader.sink());
    // Six captures fit the capacity of 16, so none is lost to a backlog and no "x" can come from
    // one.
    CameraDecodePipeline pipeline(sinks, reader.decode(), 2, 16);
    for (int number = 1; number <= 6; ++number) {
        pipeline.push({0, true, {static_cast<std::uint8_t>(number)}, static_cast<double>(number)});
    }
    reader.waitForEnding();
    // Joined before heard() is read, since the wait above can return before "E" is noted.
    pipeline.join();

    EXPECT_EQ(reader.heard(), c.heard);
    const CameraSessionEnd ending = reader.ending();
    EXPECT_EQ(ending.cause, CameraSessionEnd::Cause::failed);
    EXPECT_NE(ending.description.find(c.saying), std::string::npos) << ending.description;
}

INSTANTIATE_TEST_SUITE_P(CameraDecodeFailure, DecodeWorkerThatThrows, testing::ValuesIn(failureCases),
                         [](const testing::TestParamInfo<FailureCase>& c) { return c.param.name; });

}  // namespace
