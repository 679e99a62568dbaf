// Turns 1920x1080 camera buffers into yuv420p frames as the decoding workers
// do, and prints the time per frame against references measured in the same
// run: a plain copy of the YUYV buffer, and a JPEG decoded to the decoder's
// own planes without conversion, by libavcodec and by libjpeg-turbo. Goal:
// MJPEG to yuv420p at most 1.25 times the decode alone. Also prints the share
// of a 30 fps frame period each path takes (of one core). Times are CPU time
// of the bench's thread; the paths take turns in rounds of a few frames, so a
// machine whose load changes weighs on all of them alike.
// Also a JPEG of the stream whose frame header claims 16000x16000 (a bit
// error, its scan data unchanged), and valid JPEGs of the stream's size in
// codings no webcam sends (2,090 progressive scans, arithmetic- or
// Huffman-coded, whole and cut at 99 %; libjpeg's own 10-scan progression; one
// arithmetic-coded scan): goal, refusing each costs no more than decoding a
// whole frame of the negotiated size.
// Usage: camera_decode_bench [frames]
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DivorCaptureEngine/CameraFrameDecoder.h"
#include "DivorCaptureEngine/tests/LibjpegImages.h"

namespace {

constexpr int width = 1920;
constexpr int height = 1080;

double threadCPUSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The work's cost: this thread's CPU time, which other programs on a busy
// machine stretch far less than they stretch the wall clock.
template <typename Work>
double secondsFor(Work&& work) {
    const double start = threadCPUSeconds();
    work();
    return threadCPUSeconds() - start;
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

// The same image with a frame header that claims `claimed` x `claimed`.
std::vector<std::uint8_t> claimingSize(std::vector<std::uint8_t> jpeg, int claimed) {
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] != 0xFF || jpeg[i + 1] != 0xC0) continue;  // baseline frame header
        for (const std::size_t at : {i + 5, i + 7}) {            // height, then width
            jpeg[at] = static_cast<std::uint8_t>(claimed >> 8);
            jpeg[at + 1] = static_cast<std::uint8_t>(claimed & 0xFF);
        }
        break;
    }
    return jpeg;
}

// libavcodec decoding to its own full-range 4:2:2 planes.
class LibavcodecDecode {
public:
    LibavcodecDecode() {
        const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        context_ = avcodec_alloc_context3(decoder);
        avcodec_open2(context_, decoder, nullptr);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~LibavcodecDecode() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    LibavcodecDecode(const LibavcodecDecode&) = delete;
    LibavcodecDecode& operator=(const LibavcodecDecode&) = delete;

    void decode(const std::vector<std::uint8_t>& jpeg) {
        packet_->data = const_cast<std::uint8_t*>(jpeg.data());
        packet_->size = static_cast<int>(jpeg.size());
        avcodec_send_packet(context_, packet_);
        avcodec_receive_frame(context_, frame_);
        av_frame_unref(frame_);
        packet_->data = nullptr;
        packet_->size = 0;
    }

private:
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

// libjpeg-turbo decoding to its own full-range 4:2:2 planes.
class TurboDecode {
public:
    TurboDecode() : handle_(tjInitDecompress()), planes_(static_cast<std::size_t>(width * height * 2)) {}
    ~TurboDecode() { tjDestroy(handle_); }
    TurboDecode(const TurboDecode&) = delete;
    TurboDecode& operator=(const TurboDecode&) = delete;

    void decode(const std::vector<std::uint8_t>& jpeg) {
        std::array<unsigned char*, 3> planes{planes_.data(), planes_.data() + width * height,
                                             planes_.data() + width * height * 3 / 2};
        tjDecompressToYUVPlanes(handle_, jpeg.data(), jpeg.size(), planes.data(), width, nullptr, height, 0);
    }

private:
    tjhandle handle_;
    std::vector<std::uint8_t> planes_;
};

// The stream's picture in one of the codings no webcam sends.
std::vector<std::uint8_t> codedAs(bool arithmetic, bool simpleProgression) {
    if (!simpleProgression) return jpegInMostScans(width, height, arithmetic);
    return writtenByLibjpeg(
        width, height, 2, 1,
        [&](jpeg_compress_struct& info) {
            info.arith_code = arithmetic ? TRUE : FALSE;
            if (!arithmetic) jpeg_simple_progression(&info);
        },
        [](int x, int y, JSAMPLE* pixel) {
            pixel[0] = static_cast<JSAMPLE>((x * 3 + y * 5) & 0xFF);
            pixel[1] = static_cast<JSAMPLE>(64 + x % 128);
            pixel[2] = static_cast<JSAMPLE>(192 - y % 128);
        });
}

std::vector<std::uint8_t> cutAt99Percent(std::vector<std::uint8_t> jpeg) {
    jpeg.resize(jpeg.size() * 99 / 100);
    return jpeg;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 120;
    constexpr int framesPerRound = 5;
    const double period = 1.0 / 30.0;
    CameraFrameDecoder decoder;

    const auto yuyv = yuyvPicture();
    std::vector<std::uint8_t> copy(yuyv.size());
    const auto jpeg = jpegPicture();
    if (jpeg.empty()) {
        std::printf("no MJPEG encoder to make the test picture\n");
        return 1;
    }
    const auto claimingHuge = claimingSize(jpeg, 16000);
    struct OtherCoding {
        const char* name;
        std::vector<std::uint8_t> bytes;
        double seconds = 0;
    };
    std::vector<OtherCoding> otherCodings;
    otherCodings.push_back({"2090 scans, arithmetic-coded", codedAs(true, false)});
    otherCodings.push_back({"2090 scans, arithmetic-coded, cut at 99 %", cutAt99Percent(otherCodings[0].bytes)});
    otherCodings.push_back({"2090 scans, Huffman-coded", codedAs(false, false)});
    otherCodings.push_back({"2090 scans, Huffman-coded, cut at 99 %", cutAt99Percent(otherCodings[2].bytes)});
    otherCodings.push_back({"10-scan progressive", codedAs(false, true)});
    otherCodings.push_back({"1 arithmetic-coded scan", codedAs(true, true)});
    LibavcodecDecode libavcodec;
    TurboDecode turbo;

    double copySeconds = 0;
    double yuyvSeconds = 0;
    double libavcodecSeconds = 0;
    double turboSeconds = 0;
    double mjpegSeconds = 0;
    double hugeHeaderSeconds = 0;
    for (int done = 0; done < frames; done += framesPerRound) {
        const int n = std::min(framesPerRound, frames - done);
        copySeconds += secondsFor([&] {
            for (int i = 0; i < n; ++i) std::memcpy(copy.data(), yuyv.data(), yuyv.size());
        });
        yuyvSeconds += secondsFor([&] {
            for (int i = 0; i < n; ++i) decoder.fromYUYV(yuyv.data(), yuyv.size(), width, height, width * 2, i);
        });
        libavcodecSeconds += secondsFor([&] {
            for (int i = 0; i < n; ++i) libavcodec.decode(jpeg);
        });
        turboSeconds += secondsFor([&] {
            for (int i = 0; i < n; ++i) turbo.decode(jpeg);
        });
        mjpegSeconds += secondsFor([&] {
            for (int i = 0; i < n; ++i) decoder.fromMJPEG(jpeg.data(), jpeg.size(), width, height, i);
        });
        hugeHeaderSeconds += secondsFor([&] {
            for (int i = 0; i < n; ++i) decoder.fromMJPEG(claimingHuge.data(), claimingHuge.size(), width, height, i);
        });
        for (OtherCoding& coding : otherCodings) {
            coding.seconds += secondsFor([&] {
                for (int i = 0; i < n; ++i) decoder.fromMJPEG(coding.bytes.data(), coding.bytes.size(), width, height, i);
            });
        }
    }

    const auto perFrame = [&](double seconds) { return seconds / frames * 1000.0; };
    const auto verdict = [](double ratio) { return ratio <= 1.25 ? "met" : "NOT met"; };
    std::printf("%d frames of %dx%d (JPEG 4:2:2, %zu bytes)\n", frames, width, height, jpeg.size());
    std::printf("%-44s %7.2f ms/frame CPU\n", "YUYV copy (reference):", perFrame(copySeconds));
    std::printf("%-44s %7.2f ms/frame CPU  ratio %.2f  share of 30 fps period %.3f\n", "YUYV to yuv420p:",
                perFrame(yuyvSeconds), yuyvSeconds / copySeconds, yuyvSeconds / frames / period);
    std::printf("%-44s %7.2f ms/frame CPU\n", "JPEG decode only, libavcodec (reference):", perFrame(libavcodecSeconds));
    std::printf("%-44s %7.2f ms/frame CPU\n", "JPEG decode only, libjpeg-turbo (reference):", perFrame(turboSeconds));
    std::printf("%-44s %7.2f ms/frame CPU  share of 30 fps period %.3f\n", "MJPEG to yuv420p:", perFrame(mjpegSeconds),
                mjpegSeconds / frames / period);
    const double againstLibavcodec = mjpegSeconds / libavcodecSeconds;
    const double againstTurbo = mjpegSeconds / turboSeconds;
    std::printf("  ratio to libavcodec's decode alone:    %.2f  (goal <= 1.25: %s)\n", againstLibavcodec,
                verdict(againstLibavcodec));
    std::printf("  ratio to libjpeg-turbo's decode alone: %.2f  (goal <= 1.25: %s)\n", againstTurbo,
                verdict(againstTurbo));
    const double hugeAgainstWhole = hugeHeaderSeconds / mjpegSeconds;
    std::printf("%-44s %7.3f ms/frame CPU\n", "Header claiming 16000x16000, refused:", perFrame(hugeHeaderSeconds));
    std::printf("  ratio to a whole frame's MJPEG to yuv420p: %.4f  (goal <= 1: %s)\n", hugeAgainstWhole,
                hugeAgainstWhole <= 1 ? "met" : "NOT met");
    for (const OtherCoding& coding : otherCodings) {
        const double againstWhole = coding.seconds / mjpegSeconds;
        std::printf("Refused coding, %-40s %7.3f ms/frame CPU (%zu bytes)\n", coding.name, perFrame(coding.seconds),
                    coding.bytes.size());
        std::printf("  ratio to a whole frame's MJPEG to yuv420p: %.4f  (goal <= 1: %s)\n", againstWhole,
                    againstWhole <= 1 ? "met" : "NOT met");
    }
    return 0;
}
