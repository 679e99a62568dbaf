// Turns 1920x1080 camera buffers into yuv420p frames as the capture thread
// does, and prints the time per frame against a reference measured in the
// same run: a plain copy of the YUYV buffer, and libavcodec decoding the JPEG
// to its own format without conversion. Also prints the share of a 30 fps
// frame period each path takes (goal: well under 0.5, the capture thread
// also hands frames on).
// Usage: camera_decode_bench [frames]
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DivorCaptureEngine/CameraFrameDecoder.h"

namespace {

constexpr int width = 1920;
constexpr int height = 1080;

template <typename Work>
double secondsFor(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::uint8_t> yuyvPicture() {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(width * 2 * height));
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>((i * 31u) >> 4);
    return buffer;
}

std::vector<std::uint8_t> jpegPicture() {
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* context = avcodec_alloc_context3(encoder);
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUVJ422P;
    context->time_base = AVRational{1, 30};
    std::vector<std::uint8_t> bytes;
    if (avcodec_open2(context, encoder, nullptr) == 0) {
        AVFrame* frame = av_frame_alloc();
        frame->format = context->pix_fmt;
        frame->width = width;
        frame->height = height;
        av_frame_get_buffer(frame, 0);
        for (int plane = 0; plane < 3; ++plane) {
            const int planeWidth = plane == 0 ? width : width / 2;
            for (int row = 0; row < height; ++row) {
                for (int column = 0; column < planeWidth; ++column) {
                    frame->data[plane][row * frame->linesize[plane] + column] =
                        static_cast<std::uint8_t>((row * 3 + column * 5 + plane * 40) & 0xFF);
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

double referenceJPEGDecode(const std::vector<std::uint8_t>& jpeg, int frames) {
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    avcodec_open2(context, decoder, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const double seconds = secondsFor([&] {
        for (int i = 0; i < frames; ++i) {
            packet->data = const_cast<std::uint8_t*>(jpeg.data());
            packet->size = static_cast<int>(jpeg.size());
            avcodec_send_packet(context, packet);
            avcodec_receive_frame(context, frame);
            av_frame_unref(frame);
        }
    });
    packet->data = nullptr;
    packet->size = 0;
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 120;
    const double period = 1.0 / 30.0;
    CameraFrameDecoder decoder;

    const auto yuyv = yuyvPicture();
    std::vector<std::uint8_t> copy(yuyv.size());
    const double copySeconds = secondsFor([&] {
        for (int i = 0; i < frames; ++i) std::memcpy(copy.data(), yuyv.data(), yuyv.size());
    });
    const double yuyvSeconds = secondsFor([&] {
        for (int i = 0; i < frames; ++i) decoder.fromYUYV(yuyv.data(), yuyv.size(), width, height, width * 2, i);
    });

    const auto jpeg = jpegPicture();
    if (jpeg.empty()) {
        std::printf("no MJPEG encoder to make the test picture\n");
        return 1;
    }
    const double referenceSeconds = referenceJPEGDecode(jpeg, frames);
    const double mjpegSeconds = secondsFor([&] {
        for (int i = 0; i < frames; ++i) decoder.fromMJPEG(jpeg.data(), jpeg.size(), i);
    });

    const auto perFrame = [&](double seconds) { return seconds / frames * 1000.0; };
    std::printf("%d frames of %dx%d\n", frames, width, height);
    std::printf("YUYV copy (reference):        %7.2f ms/frame\n", perFrame(copySeconds));
    std::printf("YUYV to yuv420p:              %7.2f ms/frame  ratio %.2f  share of 30 fps period %.3f\n",
                perFrame(yuyvSeconds), yuyvSeconds / copySeconds, yuyvSeconds / frames / period);
    std::printf("JPEG decode only (reference): %7.2f ms/frame\n", perFrame(referenceSeconds));
    std::printf("MJPEG to yuv420p:             %7.2f ms/frame  ratio %.2f  share of 30 fps period %.3f\n",
                perFrame(mjpegSeconds), mjpegSeconds / referenceSeconds, mjpegSeconds / frames / period);
    return 0;
}
