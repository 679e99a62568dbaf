// FFmpeg's own messages through the program's log: once a kind, then counted.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DivorCaptureEngine/CameraFrameDecoder.h"
#include "DivorCaptureEngine/FFmpegMessages.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What the program logs, and what goes to standard error, while it lives.
class CapturedOutput {
public:
    CapturedOutput() {
        captureStandardOutput();
        testing::internal::CaptureStderr();
    }
    ~CapturedOutput() {
        if (taken_) return;
        capturedStandardOutput();
        testing::internal::GetCapturedStderr();
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    void take() {
        taken_ = true;
        out = capturedStandardOutput();
        err = testing::internal::GetCapturedStderr();
    }

    std::string out;
    std::string err;

private:
    bool taken_ = false;
};

class FFmpegMessagesTest : public testing::Test {
protected:
    void SetUp() override {
        FFmpegMessages::route();
        FFmpegMessages::report();  // what earlier tests left counted
    }
};

// Thousands of messages of two kinds, with other values each time and from
// several threads at once, some in pieces: one line for the first of each
// kind, one line with the counts at the report, and nothing on standard error.
TEST_F(FFmpegMessagesTest, EachKindIsLoggedOnceAndCountedAtTheReport) {
    CapturedOutput output;
    constexpr int threads = 4;
    constexpr int each = 500;
    std::vector<std::thread> speakers;
    for (int t = 0; t < threads; ++t) {
        speakers.emplace_back([t] {
            for (int i = 0; i < each; ++i) {
                av_log(nullptr, AV_LOG_WARNING, "frame %d of speaker %d came out wrong\n", i, t);
                av_log(nullptr, AV_LOG_ERROR, "a second kind, value %d\n", i * t);
                av_log(nullptr, AV_LOG_VERBOSE, "below the warnings: never logged %d\n", i);
            }
        });
    }
    for (std::thread& speaker : speakers) speaker.join();
    FFmpegMessages::report();
    FFmpegMessages::report();  // nothing more to count
    output.take();

    EXPECT_EQ(output.err, "");
    const std::vector<std::string> lines = linesOf(output.out);
    ASSERT_EQ(lines.size(), 3U) << output.out;
    for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("[DavivEruZiv] FFmpeg")) << line;
    EXPECT_NE(output.out.find("came out wrong; more of this kind are counted\n"), std::string::npos) << output.out;
    EXPECT_NE(output.out.find("a second kind, value "), std::string::npos) << output.out;
    EXPECT_TRUE(lines[2].starts_with("[DavivEruZiv] FFmpeg messages since the last count: ")) << lines[2];
    EXPECT_NE(lines[2].find("2000 like \"frame "), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("2000 like \"a second kind, value "), std::string::npos) << lines[2];
    EXPECT_EQ(output.out.find("never logged"), std::string::npos);
}

// A message that comes in pieces is one line; a line break inside a value
// is escaped, so no message forges a line of its own.
TEST_F(FFmpegMessagesTest, PiecesMakeOneLineAndValuesCannotBreakIt) {
    CapturedOutput output;
    av_log(nullptr, AV_LOG_WARNING, "first half, ");
    av_log(nullptr, AV_LOG_WARNING, "second half\n");
    av_log(nullptr, AV_LOG_WARNING, "a value: %s\n", "one\x1b[31m red");
    FFmpegMessages::report();
    output.take();
    const std::vector<std::string> lines = linesOf(output.out);
    ASSERT_EQ(lines.size(), 3U) << output.out;
    EXPECT_EQ(lines[0], "[DavivEruZiv] FFmpeg: first half, second half; more of this kind are counted");
    EXPECT_EQ(lines[1], "[DavivEruZiv] FFmpeg: a value: one\\x1b[31m red; more of this kind are counted");
}

// Past a bound on the kinds, the rest are counted as one: however many
// places speak, the lines stay few.
TEST_F(FFmpegMessagesTest, KindsAreBounded) {
    CapturedOutput output;
    std::vector<std::string> formats;
    for (int i = 0; i < 1000; ++i) formats.push_back("place " + std::to_string(i) + " says %d\n");
    for (int round = 0; round < 3; ++round) {
        for (const std::string& format : formats) av_log(nullptr, AV_LOG_WARNING, format.c_str(), round);
    }
    FFmpegMessages::report();
    output.take();
    const std::vector<std::string> lines = linesOf(output.out);
    EXPECT_LE(lines.size(), 66U);
    EXPECT_NE(output.out.find("FFmpeg messages of other kinds"), std::string::npos);
}

// Decoding frames that only libavcodec handles, damaged, again and again:
// whatever libavcodec says of them comes once a kind, then counted.
TEST_F(FFmpegMessagesTest, ADecoderThatComplainsOfEveryFrameFillsNoLog) {
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    ASSERT_NE(encoder, nullptr);
    AVCodecContext* context = avcodec_alloc_context3(encoder);
    context->width = 320;
    context->height = 240;
    context->pix_fmt = AV_PIX_FMT_YUVJ444P;
    context->time_base = AVRational{1, 30};
    std::vector<std::uint8_t> jpeg;
    if (avcodec_open2(context, encoder, nullptr) == 0) {
        AVFrame* frame = av_frame_alloc();
        frame->format = context->pix_fmt;
        frame->width = 320;
        frame->height = 240;
        av_frame_get_buffer(frame, 0);
        for (int plane = 0; plane < 3; ++plane) {
            for (int row = 0; row < 240; ++row) {
                for (int column = 0; column < 320; ++column) {
                    frame->data[plane][row * frame->linesize[plane] + column] =
                        static_cast<std::uint8_t>((row * 3 + column * 7 + plane * 50) & 0xFF);
                }
            }
        }
        AVPacket* packet = av_packet_alloc();
        if (avcodec_send_frame(context, frame) == 0 && avcodec_receive_packet(context, packet) == 0) {
            jpeg.assign(packet->data, packet->data + packet->size);
        }
        av_packet_free(&packet);
        av_frame_free(&frame);
    }
    avcodec_free_context(&context);
    ASSERT_FALSE(jpeg.empty());
    jpeg.resize(jpeg.size() / 2);  // the tail lost

    CapturedOutput output;
    CameraFrameDecoder decoder;
    constexpr int frames = 200;
    for (int i = 0; i < frames; ++i) EXPECT_FALSE(decoder.fromMJPEG(jpeg.data(), jpeg.size(), 320, 240, i));
    FFmpegMessages::report();
    output.take();
    EXPECT_EQ(output.err, "");
    const std::vector<std::string> lines = linesOf(output.out);
    EXPECT_LE(lines.size(), 8U) << output.out;
    for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("[DavivEruZiv] FFmpeg")) << line;
}

}  // namespace
