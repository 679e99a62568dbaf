#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdlib>
#include <memory>
#include <vector>

#include "DivorCaptureEngine/CameraFrameDecoder.h"

namespace {

TEST(YUYVFrames, LumaIsKeptAndChromaHalvedBothWays) {
    const int width = 6;
    const int height = 4;
    const int bytesPerLine = 16;  // padded lines, as some drivers deliver them
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bytesPerLine * height), 0xEE);
    for (int row = 0; row < height; ++row) {
        for (int pair = 0; pair < width / 2; ++pair) {
            std::uint8_t* p = &buffer[static_cast<std::size_t>(row * bytesPerLine + pair * 4)];
            p[0] = static_cast<std::uint8_t>(20 + row * 30 + pair * 8);
            p[1] = 90;
            p[2] = static_cast<std::uint8_t>(24 + row * 30 + pair * 8);
            p[3] = 200;
        }
    }
    CameraFrameDecoder decoder;
    const auto frame = decoder.fromYUYV(buffer.data(), buffer.size(), width, height, bytesPerLine, 12.5);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, width);
    EXPECT_EQ(frame->height, height);
    EXPECT_DOUBLE_EQ(frame->hostTime, 12.5);
    ASSERT_EQ(frame->y.size(), 24u);
    ASSERT_EQ(frame->u.size(), 6u);
    ASSERT_EQ(frame->v.size(), 6u);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            SCOPED_TRACE(testing::Message() << "row " << row << " column " << column);
            const int expected = 20 + row * 30 + (column / 2) * 8 + (column % 2) * 4;
            EXPECT_EQ(frame->y[static_cast<std::size_t>(row * width + column)], expected);
        }
    }
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_NEAR(frame->u[i], 90, 1);
        EXPECT_NEAR(frame->v[i], 200, 1);
    }
}

TEST(YUYVFrames, ShortOrMisdescribedBuffersAreRefused) {
    std::vector<std::uint8_t> buffer(100, 0);
    CameraFrameDecoder decoder;
    EXPECT_FALSE(decoder.fromYUYV(buffer.data(), buffer.size(), 8, 8, 16, 0));  // needs 128 bytes
    EXPECT_FALSE(decoder.fromYUYV(buffer.data(), buffer.size(), 8, 2, 8, 0));   // line shorter than 2 bytes a pixel
    EXPECT_FALSE(decoder.fromYUYV(buffer.data(), buffer.size(), 0, 2, 16, 0));
    EXPECT_TRUE(decoder.fromYUYV(buffer.data(), buffer.size(), 8, 6, 16, 0));
}

// A JPEG as a webcam would send it: full-range 4:2:2, left half white, right half black.
std::vector<std::uint8_t> encodeJPEG(int width, int height) {
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (encoder == nullptr) return {};
    AVCodecContext* context = avcodec_alloc_context3(encoder);
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUVJ422P;
    context->time_base = AVRational{1, 30};
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->global_quality = FF_QP2LAMBDA * 2;
    std::vector<std::uint8_t> bytes;
    if (avcodec_open2(context, encoder, nullptr) == 0) {
        AVFrame* frame = av_frame_alloc();
        frame->format = context->pix_fmt;
        frame->width = width;
        frame->height = height;
        av_frame_get_buffer(frame, 0);
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                frame->data[0][row * frame->linesize[0] + column] = column < width / 2 ? 255 : 0;
            }
            for (int column = 0; column < width / 2; ++column) {
                frame->data[1][row * frame->linesize[1] + column] = 128;
                frame->data[2][row * frame->linesize[2] + column] = 128;
            }
        }
        AVPacket* packet = av_packet_alloc();
        if (avcodec_send_frame(context, frame) == 0 && avcodec_receive_packet(context, packet) == 0) {
            bytes.assign(packet->data, packet->data + packet->size);
        }
        av_packet_free(&packet);
        av_frame_free(&frame);
    }
    avcodec_free_context(&context);
    return bytes;
}

TEST(MJPEGFrames, DecodeToVideoRangeYUV420) {
    const auto jpeg = encodeJPEG(64, 48);
    ASSERT_FALSE(jpeg.empty());
    CameraFrameDecoder decoder;
    for (int repeat = 0; repeat < 3; ++repeat) {  // the codec and scaler are reused
        const auto frame = decoder.fromMJPEG(jpeg.data(), jpeg.size(), 3.0 + repeat);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width, 64);
        EXPECT_EQ(frame->height, 48);
        EXPECT_DOUBLE_EQ(frame->hostTime, 3.0 + repeat);
        ASSERT_EQ(frame->u.size(), 32u * 24u);
        EXPECT_NEAR(frame->y[static_cast<std::size_t>(20 * 64 + 8)], 235, 3) << "white becomes video-range white";
        EXPECT_NEAR(frame->y[static_cast<std::size_t>(20 * 64 + 56)], 16, 3) << "black becomes video-range black";
        EXPECT_NEAR(frame->u[static_cast<std::size_t>(10 * 32 + 4)], 128, 2);
        EXPECT_NEAR(frame->v[static_cast<std::size_t>(10 * 32 + 28)], 128, 2);
    }
}

TEST(MJPEGFrames, CorruptImagesAreLostFramesNotCrashes) {
    auto jpeg = encodeJPEG(64, 48);
    ASSERT_FALSE(jpeg.empty());
    CameraFrameDecoder decoder;
    std::vector<std::uint8_t> noise(512);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>((i * 7919u) >> 3);
    EXPECT_FALSE(decoder.fromMJPEG(noise.data(), noise.size(), 0));
    EXPECT_FALSE(decoder.fromMJPEG(jpeg.data(), 0, 0));
    // The decoder stays usable after a bad image.
    EXPECT_TRUE(decoder.fromMJPEG(jpeg.data(), jpeg.size(), 1));
}

}  // namespace
