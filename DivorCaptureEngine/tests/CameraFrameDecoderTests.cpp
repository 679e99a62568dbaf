#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "DivorCaptureEngine/CameraFrameDecoder.h"
#include "DivorCaptureEngine/tests/LibjpegImages.h"

// Beside the enum, where the printer finds it: a failure names what was refused.
void PrintTo(CameraFrameFault fault, std::ostream* out) {
    switch (fault) {
        case CameraFrameFault::endedEarly: *out << "endedEarly"; return;
        case CameraFrameFault::corrupt: *out << "corrupt"; return;
        case CameraFrameFault::otherSize: *out << "otherSize"; return;
        case CameraFrameFault::otherCoding: *out << "otherCoding"; return;
    }
    *out << "CameraFrameFault(" << static_cast<int>(fault) << ")";
}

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
    CameraFrameFault fault = CameraFrameFault::corrupt;
    EXPECT_FALSE(decoder.fromYUYV(buffer.data(), buffer.size(), 8, 8, 16, 0, &fault));  // needs 128 bytes
    EXPECT_EQ(fault, CameraFrameFault::endedEarly);
    EXPECT_FALSE(decoder.fromYUYV(buffer.data(), buffer.size(), 8, 2, 8, 0, &fault));  // line shorter than 2 bytes a pixel
    EXPECT_EQ(fault, CameraFrameFault::corrupt);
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
        const auto frame = decoder.fromMJPEG(jpeg.data(), jpeg.size(), 64, 48, 3.0 + repeat);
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
    EXPECT_FALSE(decoder.fromMJPEG(noise.data(), noise.size(), 64, 48, 0));
    EXPECT_FALSE(decoder.fromMJPEG(jpeg.data(), 0, 64, 48, 0));
    // The decoder stays usable after a bad image.
    EXPECT_TRUE(decoder.fromMJPEG(jpeg.data(), jpeg.size(), 64, 48, 1));
}

// MARK: What webcams send

// A camera's picture as its JPEG encoder sees it: smooth gradients in all
// three planes, so both decoders agree to within their rounding.
struct Picture {
    AVPixelFormat format = AV_PIX_FMT_YUVJ422P;
    int width = 0;
    int height = 0;
};

// Chroma by rows: the top third at 28, the bottom third at 228 (the other
// plane the other way round), a ramp between.
int chromaRamp(int row, int height, bool rising) {
    const int third = std::max(1, height / 3);
    const int value = row < third ? 28 : row >= height - third ? 228 : 28 + (row - third) * 200 / std::max(1, height - 2 * third);
    return rising ? value : 256 - value;
}

std::vector<std::uint8_t> encodePicture(const Picture& picture, bool standardHuffmanTables = false) {
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (encoder == nullptr) return {};
    AVCodecContext* context = avcodec_alloc_context3(encoder);
    context->width = picture.width;
    context->height = picture.height;
    context->pix_fmt = picture.format;
    context->time_base = AVRational{1, 30};
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->global_quality = FF_QP2LAMBDA * 2;
    // Cameras leave the tables out because they use the standard ones.
    if (standardHuffmanTables) av_opt_set(context->priv_data, "huffman", "default", 0);
    std::vector<std::uint8_t> bytes;
    if (avcodec_open2(context, encoder, nullptr) == 0) {
        AVFrame* frame = av_frame_alloc();
        frame->format = context->pix_fmt;
        frame->width = picture.width;
        frame->height = picture.height;
        av_frame_get_buffer(frame, 0);
        int chromaShiftX = 0;
        int chromaShiftY = 0;
        av_pix_fmt_get_chroma_sub_sample(picture.format, &chromaShiftX, &chromaShiftY);
        for (int plane = 0; plane < 3; ++plane) {
            const int shiftX = plane == 0 ? 0 : chromaShiftX;
            const int shiftY = plane == 0 ? 0 : chromaShiftY;
            const int planeWidth = -((-picture.width) >> shiftX);
            const int planeHeight = -((-picture.height) >> shiftY);
            for (int row = 0; row < planeHeight; ++row) {
                for (int column = 0; column < planeWidth; ++column) {
                    // Full range on purpose: the squeeze into video range is checked at both ends.
                    const int x = column << shiftX;
                    const int y = row << shiftY;
                    const int value = plane == 0 ? (x * 255) / std::max(1, picture.width - 1)
                                                 : chromaRamp(y, picture.height, plane == 1);
                    frame->data[plane][row * frame->linesize[plane] + column] =
                        static_cast<std::uint8_t>(std::clamp(value, 0, 255));
                }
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

// The JPEG without its Huffman table segments (DHT), as UVC cameras send it.
std::vector<std::uint8_t> withoutHuffmanTables(const std::vector<std::uint8_t>& jpeg) {
    std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);  // SOI
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const std::uint8_t marker = jpeg[at + 1];
        if (marker == 0xDA) break;  // the scan runs to the end
        const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
        if (marker != 0xC4) out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at),
                                       jpeg.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
        at += 2 + length;
    }
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
    return out;
}

// The conversion the recorder has always made: libavcodec's picture through
// the scaler into video-range BT.601 yuv420p.
std::optional<VideoFrame> referenceConversion(const std::vector<std::uint8_t>& jpeg) {
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    AVPacket* packet = av_packet_alloc();
    AVFrame* decoded = av_frame_alloc();
    std::optional<VideoFrame> result;
    packet->data = const_cast<std::uint8_t*>(jpeg.data());
    packet->size = static_cast<int>(jpeg.size());
    if (avcodec_open2(context, decoder, nullptr) == 0 && avcodec_send_packet(context, packet) == 0 &&
        avcodec_receive_frame(context, decoded) == 0) {
        auto format = static_cast<AVPixelFormat>(decoded->format);
        if (format == AV_PIX_FMT_YUVJ420P) format = AV_PIX_FMT_YUV420P;
        if (format == AV_PIX_FMT_YUVJ422P) format = AV_PIX_FMT_YUV422P;
        if (format == AV_PIX_FMT_YUVJ444P) format = AV_PIX_FMT_YUV444P;
        SwsContext* scaler = sws_getContext(decoded->width, decoded->height, format, decoded->width, decoded->height,
                                            AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
        sws_setColorspaceDetails(scaler, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
        VideoFrame frame = VideoFrame::allocate(decoded->width, decoded->height, 0);
        std::uint8_t* const planes[] = {frame.y.data(), frame.u.data(), frame.v.data(), nullptr};
        const int strides[] = {frame.width, frame.chromaWidth(), frame.chromaWidth(), 0};
        if (sws_scale(scaler, decoded->data, decoded->linesize, 0, decoded->height, planes, strides) ==
            decoded->height) {
            result = std::move(frame);
        }
        sws_freeContext(scaler);
    }
    packet->data = nullptr;
    packet->size = 0;
    av_frame_free(&decoded);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return result;
}

struct PlaneDifference {
    int largest = 0;
    double mean = 0;
};

PlaneDifference difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    PlaneDifference result;
    if (a.size() != b.size() || a.empty()) return {255, 255};
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int d = std::abs(int{a[i]} - int{b[i]});
        result.largest = std::max(result.largest, d);
        sum += d;
    }
    result.mean = sum / static_cast<double>(a.size());
    return result;
}

struct SamplingCase {
    std::string name;
    Picture picture;
    // The scaler's conversion is the reference where it squeezes the range
    // and halves the chroma rows two into one.
    bool scalerIsTheReference = false;
};

void PrintTo(const SamplingCase& c, std::ostream* out) { *out << c.name; }

class MJPEGSampling : public testing::TestWithParam<SamplingCase> {};

// However a camera subsamples its JPEG, the frame is video-range BT.601
// yuv420p: full-range black and white land on 16 and 235, chroma 28 and 228
// on 40 and 216; and where the scaler made the same frame before, the pixels
// are its pixels, off by rounding at most.
TEST_P(MJPEGSampling, DecodesToVideoRangeYUV420) {
    const SamplingCase& c = GetParam();
    const auto jpeg = encodePicture(c.picture);
    ASSERT_FALSE(jpeg.empty());
    CameraFrameDecoder decoder;
    const auto frame = decoder.fromMJPEG(jpeg.data(), jpeg.size(), c.picture.width, c.picture.height, 7.5);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, c.picture.width);
    EXPECT_EQ(frame->height, c.picture.height);
    EXPECT_DOUBLE_EQ(frame->hostTime, 7.5);
    ASSERT_EQ(frame->u.size(), static_cast<std::size_t>(((c.picture.width + 1) / 2) * ((c.picture.height + 1) / 2)));

    const int width = c.picture.width;
    const auto chromaWidth = static_cast<std::size_t>((width + 1) / 2);
    const auto middleRow = static_cast<std::size_t>(c.picture.height / 2);
    const auto lastChromaRow = frame->u.size() / chromaWidth - 1;
    EXPECT_NEAR(frame->y[middleRow * static_cast<std::size_t>(width)], 16, 2) << "full-range black";
    EXPECT_NEAR(frame->y[(middleRow + 1) * static_cast<std::size_t>(width) - 1], 235, 2) << "full-range white";
    EXPECT_NEAR(frame->u[chromaWidth / 2], 40, 2);
    EXPECT_NEAR(frame->v[chromaWidth / 2], 216, 2);
    EXPECT_NEAR(frame->u[lastChromaRow * chromaWidth + chromaWidth / 2], 216, 2);
    EXPECT_NEAR(frame->v[lastChromaRow * chromaWidth + chromaWidth / 2], 40, 2);

    if (!c.scalerIsTheReference) return;
    const auto reference = referenceConversion(jpeg);
    ASSERT_TRUE(reference);
    ASSERT_EQ(frame->y.size(), reference->y.size());
    ASSERT_EQ(frame->u.size(), reference->u.size());
    for (const auto& [name, ours, theirs] :
         {std::tuple{"Y", &frame->y, &reference->y}, std::tuple{"U", &frame->u, &reference->u},
          std::tuple{"V", &frame->v, &reference->v}}) {
        const PlaneDifference d = difference(*ours, *theirs);
        EXPECT_LE(d.largest, 2) << name;
        EXPECT_LT(d.mean, 0.5) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Camera, MJPEGSampling,
    testing::Values(SamplingCase{"FullHD422", {AV_PIX_FMT_YUVJ422P, 1920, 1080}, true},
                    SamplingCase{"Small422", {AV_PIX_FMT_YUVJ422P, 64, 48}, true},
                    SamplingCase{"OddHeight422", {AV_PIX_FMT_YUVJ422P, 64, 47}},
                    SamplingCase{"HD420", {AV_PIX_FMT_YUVJ420P, 1280, 720}},
                    SamplingCase{"OddSize420", {AV_PIX_FMT_YUVJ420P, 63, 47}},
                    // Rows the decoder writes wider than the planes, by part of a block.
                    SamplingCase{"WidthBetweenBlocks422", {AV_PIX_FMT_YUVJ422P, 100, 48}, true},
                    SamplingCase{"WidthBetweenBlocks420", {AV_PIX_FMT_YUVJ420P, 100, 50}},
                    SamplingCase{"Full444", {AV_PIX_FMT_YUVJ444P, 64, 48}, true}),
    [](const testing::TestParamInfo<SamplingCase>& each) { return each.param.name; });

// MARK: Range of the less common kinds

// A JPEG as libjpeg-turbo writes it from full-range planes: three upright
// bands of black, mid grey and white over neutral chroma (greyscale has none).
std::vector<std::uint8_t> encodeGreyBandsWithTurbo(int subsampling, int width, int height) {
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(width * height));
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            luma[static_cast<std::size_t>(row * width + column)] =
                column < width / 3 ? 0 : column < 2 * width / 3 ? 128 : 255;
        }
    }
    std::vector<std::uint8_t> chroma;
    const unsigned char* planes[3] = {luma.data(), nullptr, nullptr};
    int strides[3] = {width, 0, 0};
    if (subsampling != TJSAMP_GRAY) {
        const int chromaWidth = tjPlaneWidth(1, width, subsampling);
        chroma.assign(static_cast<std::size_t>(chromaWidth * tjPlaneHeight(1, height, subsampling)), 128);
        planes[1] = planes[2] = chroma.data();
        strides[1] = strides[2] = chromaWidth;
    }
    tjhandle encoder = tjInitCompress();
    if (encoder == nullptr) return {};
    unsigned char* encoded = nullptr;
    unsigned long size = 0;
    std::vector<std::uint8_t> bytes;
    if (tjCompressFromYUVPlanes(encoder, planes, width, strides, height, subsampling, &encoded, &size, 95, 0) == 0) {
        bytes.assign(encoded, encoded + size);
    }
    tjFree(encoded);
    tjDestroy(encoder);
    return bytes;
}

struct JPEGRangeCase {
    std::string name;
    int subsampling = TJSAMP_420;
};

void PrintTo(const JPEGRangeCase& c, std::ostream* out) { *out << c.name; }

class MJPEGRange : public testing::TestWithParam<JPEGRangeCase> {};

// A JPEG's samples are full range whichever way it is subsampled, greyscale
// too: black, mid grey and white land on video-range 16, 126 and 235, and
// neutral chroma stays at 128.
TEST_P(MJPEGRange, FullRangeGreysLandOnVideoRangeLuma) {
    constexpr int width = 96;
    constexpr int height = 64;
    const auto jpeg = encodeGreyBandsWithTurbo(GetParam().subsampling, width, height);
    ASSERT_FALSE(jpeg.empty());
    CameraFrameDecoder decoder;
    for (int repeat = 0; repeat < 2; ++repeat) {  // the codec and scaler are reused
        const auto frame = decoder.fromMJPEG(jpeg.data(), jpeg.size(), width, height, 4.0);
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->width, width);
        ASSERT_EQ(frame->height, height);
        const auto row = static_cast<std::size_t>(height / 2) * width;
        EXPECT_NEAR(frame->y[row + width / 6], 16, 1) << "black";
        EXPECT_NEAR(frame->y[row + width / 2], 126, 1) << "mid grey";
        EXPECT_NEAR(frame->y[row + 5 * width / 6], 235, 1) << "white";
        const auto [lowU, highU] = std::minmax_element(frame->u.begin(), frame->u.end());
        const auto [lowV, highV] = std::minmax_element(frame->v.begin(), frame->v.end());
        EXPECT_GE(std::min(*lowU, *lowV), 127) << "neutral chroma";
        EXPECT_LE(std::max(*highU, *highV), 129) << "neutral chroma";
    }
}

INSTANTIATE_TEST_SUITE_P(Encoded, MJPEGRange,
                         testing::Values(JPEGRangeCase{"Sampled420", TJSAMP_420},
                                         JPEGRangeCase{"Sampled422", TJSAMP_422},
                                         JPEGRangeCase{"Sampled444", TJSAMP_444},
                                         JPEGRangeCase{"Sampled440", TJSAMP_440},
                                         JPEGRangeCase{"Sampled411", TJSAMP_411},
                                         JPEGRangeCase{"Greyscale", TJSAMP_GRAY}),
                         [](const testing::TestParamInfo<JPEGRangeCase>& each) { return each.param.name; });

TEST(MJPEGFrames, ImagesWithoutHuffmanTablesDecodeAsWithThem) {
    const auto jpeg = encodePicture({AV_PIX_FMT_YUVJ422P, 640, 480}, true);
    ASSERT_FALSE(jpeg.empty());
    const auto stripped = withoutHuffmanTables(jpeg);
    ASSERT_LT(stripped.size(), jpeg.size()) << "the encoder wrote no Huffman tables to leave out";
    CameraFrameDecoder decoder;
    const auto whole = decoder.fromMJPEG(jpeg.data(), jpeg.size(), 640, 480, 1);
    const auto asCamerasSendIt = decoder.fromMJPEG(stripped.data(), stripped.size(), 640, 480, 2);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(asCamerasSendIt);
    EXPECT_EQ(asCamerasSendIt->y, whole->y);
    EXPECT_EQ(asCamerasSendIt->u, whole->u);
    EXPECT_EQ(asCamerasSendIt->v, whole->v);
}

TEST(MJPEGFrames, TruncatedImagesAreLostAsEndedEarlyAndNeverOutOfBounds) {
    const auto jpeg = encodePicture({AV_PIX_FMT_YUVJ422P, 320, 240});
    ASSERT_FALSE(jpeg.empty());
    CameraFrameDecoder decoder;
    for (const std::size_t keep : {std::size_t{2}, std::size_t{100}, jpeg.size() / 2, jpeg.size() - 40}) {
        SCOPED_TRACE(keep);
        const std::vector<std::uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(keep));
        CameraFrameRefusal refusal;
        EXPECT_FALSE(decoder.fromMJPEG(cut.data(), cut.size(), 320, 240, 0, &refusal));
        EXPECT_EQ(refusal.fault, CameraFrameFault::endedEarly);
    }
    EXPECT_TRUE(decoder.fromMJPEG(jpeg.data(), jpeg.size(), 320, 240, 1)) << "a bad image leaves the decoder usable";
}

// MARK: Damaged images

std::vector<std::uint8_t> cutAt(std::vector<std::uint8_t> jpeg, std::size_t keep) {
    jpeg.resize(std::min(keep, jpeg.size()));
    return jpeg;
}

// Where a marker first occurs (0xFF then `marker`), or the end.
std::size_t markerAt(const std::vector<std::uint8_t>& jpeg, std::uint8_t marker) {
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return i;
    }
    return jpeg.size();
}

std::vector<std::uint8_t> withBytesBefore(std::vector<std::uint8_t> jpeg, std::size_t at, std::size_t count) {
    const std::vector<std::uint8_t> stray(count, 0x5A);
    jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(at), stray.begin(), stray.end());
    return jpeg;
}

constexpr std::uint8_t startOfScan = 0xDA;
constexpr std::uint8_t endOfImage = 0xD9;

// MARK: Images libjpeg lays out in scans

// How libjpeg is told to lay an image out in scans.
enum class ScanLayout {
    baseline,               // one interleaved scan, Huffman-coded
    progressive,            // libjpeg's own progression, successive approximation included
    arithmetic,             // one interleaved scan, arithmetic-coded
    arithmeticProgressive,  // both
    scanPerComponent,       // sequential, one scan a component
    restartEveryRow,        // baseline, with a restart marker after every row of blocks
    // The most scans libjpeg's encoder writes: each coefficient of each
    // component refined bit by bit from the eleventh (2,090 scans).
    mostScans,
    mostScansArithmetic,
};

// A 320x240 YCbCr picture with detail in every plane, so that every scan
// carries something, written by libjpeg itself. The same quantisation every
// layout: only the entropy coding differs, so a whole image decodes to the
// same pixels whichever way it was laid out.
std::vector<std::uint8_t> encodeWithLibjpeg(ScanLayout layout, int lumaColumnsPerChroma, int lumaRowsPerChroma) {
    const std::vector<jpeg_scan_info> manyScans = mostScans();
    static const jpeg_scan_info oneScanAComponent[] = {
        {1, {0, 0, 0, 0}, 0, 63, 0, 0}, {1, {1, 0, 0, 0}, 0, 63, 0, 0}, {1, {2, 0, 0, 0}, 0, 63, 0, 0}};
    const auto lay = [&](jpeg_compress_struct& info) {
        switch (layout) {
            case ScanLayout::baseline: break;
            case ScanLayout::progressive: jpeg_simple_progression(&info); break;
            case ScanLayout::arithmetic: info.arith_code = TRUE; break;
            case ScanLayout::arithmeticProgressive:
                info.arith_code = TRUE;
                jpeg_simple_progression(&info);
                break;
            case ScanLayout::scanPerComponent:
                info.scan_info = oneScanAComponent;
                info.num_scans = 3;
                break;
            case ScanLayout::restartEveryRow: info.restart_in_rows = 1; break;
            case ScanLayout::mostScans:
            case ScanLayout::mostScansArithmetic:
                info.arith_code = layout == ScanLayout::mostScansArithmetic ? TRUE : FALSE;
                info.scan_info = manyScans.data();
                info.num_scans = static_cast<int>(manyScans.size());
                break;
        }
    };
    return writtenByLibjpeg(320, 240, lumaColumnsPerChroma, lumaRowsPerChroma, lay, [](int x, int y, JSAMPLE* pixel) {
        pixel[0] = static_cast<JSAMPLE>((x * 3 + y * 5 + (x * y) % 31) & 0xFF);
        pixel[1] = static_cast<JSAMPLE>(64 + (x + 2 * y) % 128);
        pixel[2] = static_cast<JSAMPLE>(200 - (2 * x + y) % 128);
    });
}

// What becomes of a damaged image.
enum class DamageVerdict {
    kept,        // every pixel was decoded
    endedEarly,  // lost, and the decoder said the data ended early
    corrupt,     // lost, and the decoder said the data is corrupt
    lost,        // lost; which the decoder notices first depends on the data it meets
    otherCoding, // lost at its markers, before a scan is decoded: no webcam codes a frame so
};

struct DamageCase {
    std::string name;
    AVPixelFormat format;
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> damage;
    DamageVerdict verdict;
    const char* coding = nullptr;  // for a refused coding, how the refusal names it
};

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

class MJPEGDamage : public testing::TestWithParam<DamageCase> {};

// A frame is kept exactly when the decoder decoded all of its pixels; then
// they are the pixels of the undamaged image.
TEST_P(MJPEGDamage, KeepsOnlyFramesWhosePixelsAreAllDecoded) {
    const DamageCase& c = GetParam();
    const auto jpeg = encodePicture({c.format, 320, 240});
    ASSERT_FALSE(jpeg.empty());
    CameraFrameDecoder decoder;
    const auto whole = decoder.fromMJPEG(jpeg.data(), jpeg.size(), 320, 240, 0);
    ASSERT_TRUE(whole);
    const auto damaged = c.damage(jpeg);
    CameraFrameRefusal refusal;
    const auto frame = decoder.fromMJPEG(damaged.data(), damaged.size(), 320, 240, 1, &refusal);
    if (c.verdict == DamageVerdict::kept) {
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->y, whole->y);
        EXPECT_EQ(frame->u, whole->u);
        EXPECT_EQ(frame->v, whole->v);
        return;
    }
    EXPECT_FALSE(frame);
    if (c.verdict == DamageVerdict::endedEarly) {
        EXPECT_EQ(refusal.fault, CameraFrameFault::endedEarly);
    }
    if (c.verdict == DamageVerdict::corrupt) {
        EXPECT_EQ(refusal.fault, CameraFrameFault::corrupt);
    }
    if (c.verdict == DamageVerdict::otherCoding) {
        EXPECT_EQ(refusal.fault, CameraFrameFault::otherCoding);
        if (c.coding) {
            EXPECT_EQ(refusal.coding, c.coding);
        }
    }
    const auto again = decoder.fromMJPEG(jpeg.data(), jpeg.size(), 320, 240, 2);
    ASSERT_TRUE(again) << "a damaged image leaves the decoder usable";
    EXPECT_TRUE(again->y == whole->y && again->u == whole->u && again->v == whole->v);
}

// The image as libjpeg writes it in `layout`, 4:2:2 (or 4:4:4), the damaged
// image's size; `keep` of it (1: all).
std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> rewrittenAs(ScanLayout layout,
                                                                                       double keep = 1,
                                                                                       int lumaColumnsPerChroma = 2) {
    return [=](const std::vector<std::uint8_t>&) {
        auto jpeg = encodeWithLibjpeg(layout, lumaColumnsPerChroma, 1);
        return cutAt(jpeg, static_cast<std::size_t>(static_cast<double>(jpeg.size()) * keep));
    };
}

// The image with the segment that begins at `marker` written twice.
std::vector<std::uint8_t> withSegmentTwice(std::vector<std::uint8_t> jpeg, std::uint8_t marker) {
    const std::size_t at = markerAt(jpeg, marker);
    if (at + 4 > jpeg.size()) return {};
    const std::size_t length = 2 + ((std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3]);
    const std::vector<std::uint8_t> segment(jpeg.begin() + static_cast<std::ptrdiff_t>(at),
                                            jpeg.begin() + static_cast<std::ptrdiff_t>(at + length));
    jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(at + length), segment.begin(), segment.end());
    return jpeg;
}

// The image with its scan (header and data, up to the end marker) written twice.
std::vector<std::uint8_t> withScanTwice(std::vector<std::uint8_t> jpeg) {
    const std::size_t scan = markerAt(jpeg, startOfScan);
    const std::size_t end = jpeg.size() - 2;
    if (scan >= end) return {};
    const std::vector<std::uint8_t> copy(jpeg.begin() + static_cast<std::ptrdiff_t>(scan),
                                         jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(end), copy.begin(), copy.end());
    return jpeg;
}

constexpr std::uint8_t baselineFrameHeader = 0xC0;

INSTANTIATE_TEST_SUITE_P(
    Camera, MJPEGDamage,
    testing::Values(
        DamageCase{"StrayBytesBeforeTheEndMarker", AV_PIX_FMT_YUVJ422P,
                   [](const auto& jpeg) { return withBytesBefore(jpeg, markerAt(jpeg, endOfImage), 32); },
                   DamageVerdict::kept},
        DamageCase{"StrayBytesBeforeTheScan", AV_PIX_FMT_YUVJ422P,
                   [](const auto& jpeg) { return withBytesBefore(jpeg, markerAt(jpeg, startOfScan), 3); },
                   DamageVerdict::kept},
        DamageCase{"OnlyTheEndMarkerMissing", AV_PIX_FMT_YUVJ420P,
                   [](const auto& jpeg) { return cutAt(jpeg, jpeg.size() - 2); }, DamageVerdict::kept},
        DamageCase{"TailLost", AV_PIX_FMT_YUVJ422P, [](const auto& jpeg) { return cutAt(jpeg, jpeg.size() / 2); },
                   DamageVerdict::endedEarly},
        // The stray bytes come first; the decoder still tells of the lost tail.
        DamageCase{"StrayBytesThenTailLost", AV_PIX_FMT_YUVJ422P,
                   [](const auto& jpeg) {
                       const auto padded = withBytesBefore(jpeg, markerAt(jpeg, startOfScan), 3);
                       return cutAt(padded, padded.size() / 2);
                   },
                   DamageVerdict::endedEarly},
        DamageCase{"StretchLostInTheMiddle", AV_PIX_FMT_YUVJ420P,
                   [](const auto& jpeg) {
                       auto holed = jpeg;
                       const auto middle = holed.begin() + static_cast<std::ptrdiff_t>(holed.size() / 2);
                       holed.erase(middle, middle + 300);
                       return holed;
                   },
                   DamageVerdict::lost},
        // Stuffed 0xFF bytes are all ones, which no Huffman code is.
        DamageCase{"GarbledScan", AV_PIX_FMT_YUVJ422P,
                   [](const auto& jpeg) {
                       auto garbled = jpeg;
                       for (std::size_t i = garbled.size() / 2; i + 1 < garbled.size() - 2; i += 2) {
                           garbled[i] = 0xFF;
                           garbled[i + 1] = 0x00;
                       }
                       return garbled;
                   },
                   DamageVerdict::corrupt},
        DamageCase{"NotAJPEG", AV_PIX_FMT_YUVJ422P,
                   [](const auto& jpeg) { return std::vector<std::uint8_t>(jpeg.size(), 0x5A); },
                   DamageVerdict::corrupt},
        // Kinds libjpeg does not take straight to planes go through libavcodec,
        // which says no more than that the image would not decode.
        DamageCase{"TailLostOf444", AV_PIX_FMT_YUVJ444P, [](const auto& jpeg) { return cutAt(jpeg, jpeg.size() / 2); },
                   DamageVerdict::corrupt},
        DamageCase{"OnlyTheEndMarkerMissingOf444", AV_PIX_FMT_YUVJ444P,
                   [](const auto& jpeg) { return cutAt(jpeg, jpeg.size() - 2); }, DamageVerdict::kept},
        // Valid images, in codings that cost up to hundreds of times a
        // baseline image's decoding: refused at their markers, whole or cut.
        DamageCase{"MostScansArithmetic", AV_PIX_FMT_YUVJ422P, rewrittenAs(ScanLayout::mostScansArithmetic),
                   DamageVerdict::otherCoding, "progressive, arithmetic-coded, 2090 scans"},
        DamageCase{"MostScansArithmeticCutAt99Percent", AV_PIX_FMT_YUVJ422P,
                   rewrittenAs(ScanLayout::mostScansArithmetic, 0.99), DamageVerdict::otherCoding},
        DamageCase{"MostScansHuffman", AV_PIX_FMT_YUVJ422P, rewrittenAs(ScanLayout::mostScans),
                   DamageVerdict::otherCoding, "progressive, 2090 scans"},
        DamageCase{"MostScansHuffmanCutAt99Percent", AV_PIX_FMT_YUVJ422P, rewrittenAs(ScanLayout::mostScans, 0.99),
                   DamageVerdict::otherCoding},
        DamageCase{"TenScanProgressive", AV_PIX_FMT_YUVJ422P, rewrittenAs(ScanLayout::progressive),
                   DamageVerdict::otherCoding, "progressive, 10 scans"},
        DamageCase{"OneScanArithmetic", AV_PIX_FMT_YUVJ422P, rewrittenAs(ScanLayout::arithmetic),
                   DamageVerdict::otherCoding, "extended sequential, arithmetic-coded, 1 scan"},
        // A kind only libavcodec decodes is held to the same rule.
        DamageCase{"OneScanArithmeticOf444", AV_PIX_FMT_YUVJ444P, rewrittenAs(ScanLayout::arithmetic, 1, 1),
                   DamageVerdict::otherCoding},
        DamageCase{"ScanSentTwice", AV_PIX_FMT_YUVJ422P, [](const auto& jpeg) { return withScanTwice(jpeg); },
                   DamageVerdict::otherCoding, "baseline, 2 scans carrying 6 components of 3"},
        DamageCase{"ScanSentTwiceOf444", AV_PIX_FMT_YUVJ444P, [](const auto& jpeg) { return withScanTwice(jpeg); },
                   DamageVerdict::otherCoding},
        DamageCase{"FrameHeaderTwice", AV_PIX_FMT_YUVJ422P,
                   [](const auto& jpeg) { return withSegmentTwice(jpeg, baselineFrameHeader); },
                   DamageVerdict::otherCoding, "baseline, 2 frame headers, 1 scan"},
        // A table segment longer than its tables: a decoder reading the
        // tables would go on where the layout did not look.
        DamageCase{"HuffmanTableSegmentLongerThanItsTables", AV_PIX_FMT_YUVJ444P,
                   [](const auto& jpeg) {
                       auto longer = jpeg;
                       const std::size_t at = markerAt(longer, 0xC4);
                       if (at + 4 > longer.size()) return std::vector<std::uint8_t>{};
                       const std::size_t length = (std::size_t{longer[at + 2]} << 8) | longer[at + 3];
                       longer[at + 2] = static_cast<std::uint8_t>((length + 1) >> 8);
                       longer[at + 3] = static_cast<std::uint8_t>((length + 1) & 0xFF);
                       longer.insert(longer.begin() + static_cast<std::ptrdiff_t>(at + 2 + length), 0x00);
                       return longer;
                   },
                   DamageVerdict::corrupt}),
    [](const testing::TestParamInfo<DamageCase>& each) { return each.param.name; });

// MARK: Images in several scans

// Where each scan lies: its start-of-scan marker, and the end of its
// compressed data (the next marker that is neither a stuffed byte nor a
// restart).
struct ScanSpan {
    std::size_t header = 0;
    std::size_t dataEnd = 0;
};

std::vector<ScanSpan> scansOf(const std::vector<std::uint8_t>& jpeg) {
    std::vector<ScanSpan> scans;
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const std::uint8_t marker = jpeg[at + 1];
        if (marker == endOfImage) break;
        const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
        if (marker != startOfScan) {
            at += 2 + length;
            continue;
        }
        std::size_t end = at + 2 + length;
        while (end + 1 < jpeg.size() &&
               !(jpeg[end] == 0xFF && jpeg[end + 1] != 0x00 && (jpeg[end + 1] < 0xD0 || jpeg[end + 1] > 0xD7))) {
            ++end;
        }
        scans.push_back({at, end});
        at = end;
    }
    return scans;
}

// Where the scan's first restart marker lies, or the end of its data.
std::size_t firstRestartIn(const std::vector<std::uint8_t>& jpeg, const ScanSpan& span) {
    const std::size_t data = span.header + 2 + ((std::size_t{jpeg[span.header + 2]} << 8) | jpeg[span.header + 3]);
    for (std::size_t at = data; at + 1 < span.dataEnd; ++at) {
        if (jpeg[at] == 0xFF && jpeg[at + 1] >= 0xD0 && jpeg[at + 1] <= 0xD7) return at;
    }
    return span.dataEnd;
}

std::vector<std::uint8_t> endingWithItsMarker(std::vector<std::uint8_t> jpeg) {
    jpeg.push_back(0xFF);
    jpeg.push_back(endOfImage);
    return jpeg;
}

struct ScanLayoutCase {
    std::string name;
    ScanLayout layout;
    int lumaColumnsPerChroma = 2;
    int lumaRowsPerChroma = 1;
    // Coded as no webcam codes a frame: refused at its markers, whole or cut.
    bool otherCoding = false;
};

void PrintTo(const ScanLayoutCase& c, std::ostream* out) { *out << c.name; }

class MJPEGCutShort : public testing::TestWithParam<ScanLayoutCase> {};

// However an image is laid out in scans, it is kept only when every pixel was
// decoded: a whole image gives the pixels of its baseline twin; cut short
// anywhere (in a scan, just before a restart marker, between scans, or with
// later scans gone and an end marker after the rest) it is a frame that ended
// early. Without only its end
// marker, a Huffman-coded image is whole; an arithmetic-coded one cannot be
// told from one cut short, as its decoder takes missing data for zeros. A
// progressive or arithmetic-coded image, which no webcam sends, is refused at
// its markers, whole or cut anywhere.
TEST_P(MJPEGCutShort, IsKeptOnlyWhenEveryPixelWasDecoded) {
    const ScanLayoutCase& c = GetParam();
    const auto jpeg = encodeWithLibjpeg(c.layout, c.lumaColumnsPerChroma, c.lumaRowsPerChroma);
    const auto baseline = encodeWithLibjpeg(ScanLayout::baseline, c.lumaColumnsPerChroma, c.lumaRowsPerChroma);
    const auto scans = scansOf(jpeg);
    ASSERT_FALSE(scans.empty());
    ASSERT_EQ(scans.back().dataEnd, jpeg.size() - 2) << "the last scan runs to the end marker";
    CameraFrameDecoder decoder;
    const auto reference = decoder.fromMJPEG(baseline.data(), baseline.size(), 320, 240, 0);
    ASSERT_TRUE(reference);
    CameraFrameRefusal wholeRefusal;
    const auto whole = decoder.fromMJPEG(jpeg.data(), jpeg.size(), 320, 240, 0, &wholeRefusal);
    if (c.otherCoding) {
        EXPECT_FALSE(whole);
        EXPECT_EQ(wholeRefusal.fault, CameraFrameFault::otherCoding);
    } else {
        ASSERT_TRUE(whole);
    }
    if (whole) {
        EXPECT_TRUE(whole->y == reference->y && whole->u == reference->u && whole->v == reference->v)
            << "the same pixels as the baseline image";
    }

    const bool arithmetic = c.layout == ScanLayout::arithmetic || c.layout == ScanLayout::arithmeticProgressive;
    struct Cut {
        std::string name;
        std::vector<std::uint8_t> bytes;
        bool kept;
    };
    std::vector<Cut> cuts{{"only the end marker missing", cutAt(jpeg, jpeg.size() - 2), !arithmetic && whole.has_value()}};
    for (std::size_t k = 0; k < scans.size(); ++k) {
        const std::string scan = "scan " + std::to_string(k + 1) + " of " + std::to_string(scans.size());
        const ScanSpan& span = scans[k];
        cuts.push_back({"in the middle of " + scan, cutAt(jpeg, (span.header + span.dataEnd) / 2), false});
        cuts.push_back({"the last byte of " + scan + " lost", cutAt(jpeg, span.dataEnd - 1), false});
        if (const std::size_t marker = firstRestartIn(jpeg, span); marker < span.dataEnd) {
            cuts.push_back({"just before the first restart marker of " + scan, cutAt(jpeg, marker), false});
        }
        if (k + 1 == scans.size()) continue;
        cuts.push_back({"after " + scan, cutAt(jpeg, span.dataEnd), false});
        cuts.push_back(
            {"after " + scan + ", with an end marker", endingWithItsMarker(cutAt(jpeg, span.dataEnd)), false});
    }
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.name);
        CameraFrameRefusal refusal;
        const auto frame = decoder.fromMJPEG(cut.bytes.data(), cut.bytes.size(), 320, 240, 1, &refusal);
        if (cut.kept) {
            ASSERT_TRUE(frame);
            EXPECT_TRUE(frame->y == whole->y && frame->u == whole->u && frame->v == whole->v);
        } else {
            EXPECT_FALSE(frame);
            EXPECT_EQ(refusal.fault, c.otherCoding ? CameraFrameFault::otherCoding : CameraFrameFault::endedEarly);
        }
    }
    const auto again = decoder.fromMJPEG(baseline.data(), baseline.size(), 320, 240, 2);
    ASSERT_TRUE(again) << "a cut image leaves the decoder usable";
    EXPECT_TRUE(again->y == reference->y && again->u == reference->u && again->v == reference->v);
}

INSTANTIATE_TEST_SUITE_P(
    Encoded, MJPEGCutShort,
    testing::Values(ScanLayoutCase{"Progressive422", ScanLayout::progressive, 2, 1, true},
                    ScanLayoutCase{"Progressive420", ScanLayout::progressive, 2, 2, true},
                    ScanLayoutCase{"Arithmetic422", ScanLayout::arithmetic, 2, 1, true},
                    ScanLayoutCase{"ArithmeticProgressive420", ScanLayout::arithmeticProgressive, 2, 2, true},
                    ScanLayoutCase{"ScanPerComponent422", ScanLayout::scanPerComponent, 2, 1},
                    ScanLayoutCase{"RestartEveryRow422", ScanLayout::restartEveryRow, 2, 1},
                    // Kinds that libavcodec decodes, once libjpeg found every scan there.
                    ScanLayoutCase{"Progressive444", ScanLayout::progressive, 1, 1, true},
                    ScanLayoutCase{"ScanPerComponent444", ScanLayout::scanPerComponent, 1, 1}),
    [](const testing::TestParamInfo<ScanLayoutCase>& each) { return each.param.name; });

// MARK: Pictures of another size

// Where the frame header (any SOFn) begins, or the end.
std::size_t frameHeaderAt(const std::vector<std::uint8_t>& jpeg) {
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const std::uint8_t marker = jpeg[at + 1];
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) return at;
        at += 2 + ((std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3]);
    }
    return jpeg.size();
}

// The image with a frame header that states another size, its data unchanged:
// a bit error in the header.
std::vector<std::uint8_t> statingSize(std::vector<std::uint8_t> jpeg, int width, int height) {
    const std::size_t at = frameHeaderAt(jpeg);
    if (at + 9 > jpeg.size()) return {};
    jpeg[at + 5] = static_cast<std::uint8_t>(height >> 8);
    jpeg[at + 6] = static_cast<std::uint8_t>(height & 0xFF);
    jpeg[at + 7] = static_cast<std::uint8_t>(width >> 8);
    jpeg[at + 8] = static_cast<std::uint8_t>(width & 0xFF);
    return jpeg;
}

// A lossless JPEG, which libjpeg does not read and libavcodec does.
std::vector<std::uint8_t> encodeLossless(int width, int height) {
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_LJPEG);
    if (encoder == nullptr) return {};
    AVCodecContext* context = avcodec_alloc_context3(encoder);
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUVJ420P;
    context->time_base = AVRational{1, 30};
    std::vector<std::uint8_t> bytes;
    if (avcodec_open2(context, encoder, nullptr) == 0) {
        AVFrame* frame = av_frame_alloc();
        frame->format = context->pix_fmt;
        frame->width = width;
        frame->height = height;
        av_frame_get_buffer(frame, 0);
        for (int plane = 0; plane < 3; ++plane) {
            const int rows = plane == 0 ? height : height / 2;
            for (int row = 0; row < rows; ++row) {
                std::fill_n(frame->data[plane] + row * frame->linesize[plane], plane == 0 ? width : width / 2,
                            static_cast<std::uint8_t>(60 + plane * 50 + row));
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

struct OtherSizeCase {
    std::string name;
    std::function<std::vector<std::uint8_t>()> image;
    // What the image says it is; the stream is 320x240.
    int width;
    int height;
};

void PrintTo(const OtherSizeCase& c, std::ostream* out) { *out << c.name; }

class MJPEGOtherSize : public testing::TestWithParam<OtherSizeCase> {};

// A picture of another size than the stream's is refused as one, with the
// size it says it has, before a plane is sized for it; a picture of the
// stream's size then decodes as ever.
TEST_P(MJPEGOtherSize, IsRefusedWithTheSizeItStates) {
    const OtherSizeCase& c = GetParam();
    const auto image = c.image();
    ASSERT_FALSE(image.empty());
    CameraFrameDecoder decoder;
    CameraFrameRefusal refusal;
    EXPECT_FALSE(decoder.fromMJPEG(image.data(), image.size(), 320, 240, 0, &refusal));
    EXPECT_EQ(refusal.fault, CameraFrameFault::otherSize);
    EXPECT_EQ(refusal.width, c.width);
    EXPECT_EQ(refusal.height, c.height);
    const auto jpeg = encodePicture({AV_PIX_FMT_YUVJ422P, 320, 240});
    const auto frame = decoder.fromMJPEG(jpeg.data(), jpeg.size(), 320, 240, 1);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 320);
}

INSTANTIATE_TEST_SUITE_P(
    Stream320x240, MJPEGOtherSize,
    testing::Values(
        OtherSizeCase{"HeaderClaims16000x16000",
                      [] { return statingSize(encodePicture({AV_PIX_FMT_YUVJ422P, 320, 240}), 16000, 16000); },
                      16000, 16000},
        OtherSizeCase{"HeaderClaimsABlockRowMore",
                      [] { return statingSize(encodePicture({AV_PIX_FMT_YUVJ420P, 320, 240}), 320, 256); }, 320, 256},
        OtherSizeCase{"HeaderClaimsFewerRows",
                      [] { return statingSize(encodePicture({AV_PIX_FMT_YUVJ422P, 320, 240}), 320, 120); }, 320, 120},
        OtherSizeCase{"PictureOfAnotherSize", [] { return encodePicture({AV_PIX_FMT_YUVJ422P, 640, 480}); }, 640, 480},
        OtherSizeCase{"ProgressiveHeaderClaims16000x16000",
                      [] { return statingSize(encodeWithLibjpeg(ScanLayout::progressive, 2, 1), 16000, 16000); },
                      16000, 16000},
        // Kinds that libavcodec decodes: the header libjpeg read already says.
        OtherSizeCase{"FullChromaHeaderClaims16000x16000",
                      [] { return statingSize(encodePicture({AV_PIX_FMT_YUVJ444P, 320, 240}), 16000, 16000); },
                      16000, 16000},
        // libjpeg reads no header of this kind; libavcodec's picture says.
        OtherSizeCase{"LosslessOfAnotherShape", [] { return encodeLossless(640, 120); }, 640, 120}),
    [](const testing::TestParamInfo<OtherSizeCase>& each) { return each.param.name; });

// Each worker thread has a decoder of its own; nothing is shared between them.
// A decoder paints each frame into the planes of one its readers let go,
// which still hold that earlier picture: whatever path a picture takes, none
// of the earlier one may show through.
TEST(MJPEGFrames, AFrameInReusedPlanesIsTheSameAsAFreshOne) {
    const struct {
        const char* name;
        Picture picture;
    } cases[] = {
        {"libjpeg 4:2:2", {AV_PIX_FMT_YUVJ422P, 320, 240}},
        {"libjpeg 4:2:0", {AV_PIX_FMT_YUVJ420P, 320, 240}},
        {"libjpeg 4:2:0, odd size", {AV_PIX_FMT_YUVJ420P, 63, 47}},
        {"scaler 4:4:4", {AV_PIX_FMT_YUVJ444P, 320, 240}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto jpeg = encodePicture(c.picture);
        const auto earlier = encodeGreyBandsWithTurbo(TJSAMP_444, c.picture.width, c.picture.height);
        ASSERT_FALSE(jpeg.empty());
        ASSERT_FALSE(earlier.empty());
        const auto fresh =
            CameraFrameDecoder().fromMJPEG(jpeg.data(), jpeg.size(), c.picture.width, c.picture.height, 1);
        ASSERT_TRUE(fresh);

        CameraFrameDecoder decoder;
        auto first = decoder.fromMJPEG(earlier.data(), earlier.size(), c.picture.width, c.picture.height, 0);
        ASSERT_TRUE(first);
        const std::uint8_t* earlierLuma = first->y.data();
        decoder.share(std::move(*first)).reset();
        const auto again = decoder.fromMJPEG(jpeg.data(), jpeg.size(), c.picture.width, c.picture.height, 1);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->y.data(), earlierLuma) << "the planes were used again";
        EXPECT_TRUE(again->y == fresh->y && again->u == fresh->u && again->v == fresh->v);
    }
    // Packed 4:2:2 from the camera, through the scaler too.
    const int width = 64;
    const int height = 48;
    std::vector<std::uint8_t> yuyv(static_cast<std::size_t>(width * 2 * height));
    for (std::size_t i = 0; i < yuyv.size(); ++i) yuyv[i] = static_cast<std::uint8_t>(16 + (i * 7) % 200);
    const std::vector<std::uint8_t> white(yuyv.size(), 235);
    const auto fresh = CameraFrameDecoder().fromYUYV(yuyv.data(), yuyv.size(), width, height, width * 2, 1);
    ASSERT_TRUE(fresh);
    CameraFrameDecoder decoder;
    auto first = decoder.fromYUYV(white.data(), white.size(), width, height, width * 2, 0);
    ASSERT_TRUE(first);
    decoder.share(std::move(*first)).reset();
    const auto again = decoder.fromYUYV(yuyv.data(), yuyv.size(), width, height, width * 2, 1);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->y == fresh->y && again->u == fresh->u && again->v == fresh->v);
}

TEST(MJPEGFrames, DecodersOnSeparateThreadsGiveTheSamePictures) {
    const auto jpeg = encodePicture({AV_PIX_FMT_YUVJ422P, 320, 240});
    ASSERT_FALSE(jpeg.empty());
    const auto expected = CameraFrameDecoder().fromMJPEG(jpeg.data(), jpeg.size(), 320, 240, 0);
    ASSERT_TRUE(expected);
    constexpr int threads = 4;
    std::vector<int> mismatches(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            CameraFrameDecoder decoder;
            for (int i = 0; i < 20; ++i) {
                const auto frame = decoder.fromMJPEG(jpeg.data(), jpeg.size(), 320, 240, i);
                if (!frame || frame->y != expected->y || frame->u != expected->u || frame->v != expected->v) {
                    ++mismatches[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(mismatches, std::vector<int>(threads, 0));
}

}  // namespace
