#include "DivorCaptureEngine/CameraFrameDecoder.h"
#include "DivorCaptureEngine/FFmpegOwners.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace {

struct TurboJPEGFree {
    void operator()(void* handle) const { tjDestroy(handle); }
};

// JPEG samples are full range (0..255); video-range BT.601 puts luma in
// 16..235 and chroma in 16..240 around 128. The matrix is BT.601 on both
// sides, so only the range changes. In 16-bit fixed point, within 0.53 of the
// exact value for every input (the scaler's own rounding is no closer), and
// in a form the compiler turns into vector code: these passes run over every
// pixel of every frame.
constexpr std::uint8_t squeezedLuma(unsigned value) { return static_cast<std::uint8_t>((value * 220u + 4204u) >> 8); }
constexpr std::uint8_t squeezedChroma(unsigned value) {
    return static_cast<std::uint8_t>((value * 225u + 4096u) >> 8);
}
static_assert(squeezedLuma(0) == 16 && squeezedLuma(255) == 235);
static_assert(squeezedChroma(0) == 16 && squeezedChroma(128) == 128 && squeezedChroma(255) == 240);

// Whole blocks of a fixed length are what the vectoriser takes on at -O2.
constexpr std::size_t block = 64;

void squeezeLuma(std::uint8_t* samples, std::size_t count) {
    std::size_t i = 0;
    for (; i + block <= count; i += block) {
        for (std::size_t j = 0; j < block; ++j) samples[i + j] = squeezedLuma(samples[i + j]);
    }
    for (; i < count; ++i) samples[i] = squeezedLuma(samples[i]);
}

void squeezeChroma(const std::uint8_t* from, std::uint8_t* to, std::size_t count) {
    std::size_t i = 0;
    for (; i + block <= count; i += block) {
        for (std::size_t j = 0; j < block; ++j) to[i + j] = squeezedChroma(from[i + j]);
    }
    for (; i < count; ++i) to[i] = squeezedChroma(from[i]);
}

// The mean of two vertically neighbouring samples, rounded half up, squeezed.
// The rows may lie anywhere, so each block goes through local copies that
// the vectoriser knows alias nothing.
void squeezePairs(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* to, std::size_t count) {
    const auto mean = [](unsigned a, unsigned b) { return (a + b + 1) >> 1; };
    std::size_t i = 0;
    for (; i + block <= count; i += block) {
        std::array<std::uint8_t, block> a;
        std::array<std::uint8_t, block> b;
        std::array<std::uint8_t, block> out;
        std::copy_n(upper + i, block, a.begin());
        std::copy_n(lower + i, block, b.begin());
        for (std::size_t j = 0; j < block; ++j) out[j] = squeezedChroma(mean(a[j], b[j]));
        std::copy_n(out.begin(), block, to + i);
    }
    for (; i < count; ++i) to[i] = squeezedChroma(mean(upper[i], lower[i]));
}

// Halves a 4:2:2 chroma plane vertically into a 4:2:0 one; an odd last row
// stands alone.
void halveRows(const std::uint8_t* from, int width, int fromRows, std::uint8_t* to) {
    const auto w = static_cast<std::size_t>(width);
    for (int row = 0; row + 1 < fromRows; row += 2) {
        const std::uint8_t* upper = from + static_cast<std::size_t>(row) * w;
        squeezePairs(upper, upper + w, to, w);
        to += w;
    }
    if (fromRows % 2 != 0) squeezeChroma(from + static_cast<std::size_t>(fromRows - 1) * w, to, w);
}

}  // namespace

struct CameraFrameDecoder::Codec {
    // What cameras send, 4:2:2 or 4:2:0 YCbCr JPEG, is decoded by libjpeg-turbo
    // straight into planes; every other kind of image takes libavcodec and the
    // scaler, which handle anything a JPEG may hold.
    std::unique_ptr<void, TurboJPEGFree> turbo{tjInitDecompress()};
    std::vector<std::uint8_t> chromaScratch;

    CodecContextPtr jpeg;
    FramePtr decoded{av_frame_alloc()};
    PacketPtr packet{av_packet_alloc()};
    // Reused by sws_getCachedContext while the input stays the same.
    ScalerPtr scalerOwner;

    enum class Outcome { decoded, corrupt, notForTurbo };

    Outcome decodeWithTurbo(const std::uint8_t* data, std::size_t size, double hostTime,
                            std::optional<VideoFrame>& result) {
        if (!turbo) return Outcome::notForTurbo;
        int width = 0;
        int height = 0;
        int subsampling = 0;
        int colourspace = 0;
        if (tjDecompressHeader3(turbo.get(), data, size, &width, &height, &subsampling, &colourspace) != 0) {
            return Outcome::notForTurbo;
        }
        if (colourspace != TJCS_YCbCr || (subsampling != TJSAMP_422 && subsampling != TJSAMP_420)) {
            return Outcome::notForTurbo;
        }
        // The same bound on a header's size as libavcodec's: a damaged header
        // must not ask for gigabytes.
        if (width <= 0 || height <= 0 || av_image_check_size(static_cast<unsigned>(width),
                                                             static_cast<unsigned>(height), 0, nullptr) < 0) {
            return Outcome::corrupt;
        }

        // libjpeg-turbo writes whole chroma pairs: a luma plane it would pad
        // (an odd width, or an odd height at 4:2:0) goes the other way.
        if (tjPlaneWidth(0, width, subsampling) != width || tjPlaneHeight(0, height, subsampling) != height) {
            return Outcome::notForTurbo;
        }
        VideoFrame frame = VideoFrame::allocate(width, height, hostTime);
        const int chromaWidth = tjPlaneWidth(1, width, subsampling);
        const int chromaRows = tjPlaneHeight(1, height, subsampling);
        if (chromaWidth != frame.chromaWidth()) return Outcome::notForTurbo;
        const bool halve = subsampling == TJSAMP_422;
        std::array<unsigned char*, 3> planes{frame.y.data(), frame.u.data(), frame.v.data()};
        if (halve) {
            const std::size_t chromaBytes = static_cast<std::size_t>(chromaWidth) * static_cast<std::size_t>(chromaRows);
            chromaScratch.resize(chromaBytes * 2);
            planes[1] = chromaScratch.data();
            planes[2] = chromaScratch.data() + chromaBytes;
        }
        std::array<int, 3> strides{width, chromaWidth, chromaWidth};
        if (tjDecompressToYUVPlanes(turbo.get(), data, size, planes.data(), width, strides.data(), height, 0) != 0 &&
            tjGetErrorCode(turbo.get()) != TJERR_WARNING) {
            return Outcome::corrupt;
        }
        // A warning (stray bytes before a marker, which many webcams send, or a
        // damaged stretch) still leaves a whole picture, as libavcodec gives one.

        squeezeLuma(frame.y.data(), frame.y.size());
        if (halve) {
            halveRows(planes[1], chromaWidth, chromaRows, frame.u.data());
            halveRows(planes[2], chromaWidth, chromaRows, frame.v.data());
        } else {
            squeezeChroma(frame.u.data(), frame.u.data(), frame.u.size());
            squeezeChroma(frame.v.data(), frame.v.data(), frame.v.size());
        }
        result = std::move(frame);
        return Outcome::decoded;
    }

    static VideoFrame squeezedCopy(const std::uint8_t* const planes[], const int strides[], int width, int height,
                                   double hostTime) {
        VideoFrame frame = VideoFrame::allocate(width, height, hostTime);
        const auto w = static_cast<std::size_t>(width);
        for (int row = 0; row < height; ++row) {
            std::uint8_t* line = frame.y.data() + static_cast<std::size_t>(row) * w;
            std::copy_n(planes[0] + static_cast<std::ptrdiff_t>(row) * strides[0], w, line);
            squeezeLuma(line, w);
        }
        const auto cw = static_cast<std::size_t>(frame.chromaWidth());
        for (int row = 0; row < frame.chromaHeight(); ++row) {
            const auto at = static_cast<std::size_t>(row) * cw;
            squeezeChroma(planes[1] + static_cast<std::ptrdiff_t>(row) * strides[1], frame.u.data() + at, cw);
            squeezeChroma(planes[2] + static_cast<std::ptrdiff_t>(row) * strides[2], frame.v.data() + at, cw);
        }
        return frame;
    }

    std::optional<VideoFrame> decodeWithLibavcodec(const std::uint8_t* data, std::size_t size, double hostTime) {
        if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
        if (!jpeg) {
            const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
            if (decoder == nullptr) return std::nullopt;
            jpeg.reset(avcodec_alloc_context3(decoder));
            if (!jpeg || avcodec_open2(jpeg.get(), decoder, nullptr) < 0) {
                jpeg.reset();
                return std::nullopt;
            }
        }
        if (!packet || !decoded) return std::nullopt;
        // The decoder only reads the packet; it is sent and released before we return.
        packet->data = const_cast<std::uint8_t*>(data);
        packet->size = static_cast<int>(size);
        const int sent = avcodec_send_packet(jpeg.get(), packet.get());
        packet->data = nullptr;
        packet->size = 0;
        if (sent < 0) return std::nullopt;
        if (avcodec_receive_frame(jpeg.get(), decoded.get()) < 0) return std::nullopt;
        const AVFrame& picture = *decoded;
        const auto format = static_cast<AVPixelFormat>(picture.format);
        // JFIF samples, greyscale ones included, are full range; only an image
        // that says otherwise ("CS=ITU601") comes out marked as video range.
        // libavcodec leaves the range of a greyscale picture unstated.
        const bool fullRange = picture.color_range == AVCOL_RANGE_JPEG ||
                               (picture.color_range != AVCOL_RANGE_MPEG && format == AV_PIX_FMT_GRAY8);
        auto frame = convert(picture.data, picture.linesize, format, fullRange, picture.width, picture.height,
                             hostTime);
        av_frame_unref(decoded.get());
        return frame;
    }

    // Straight into yuv420p: no detour through RGB. `fullRange`: the samples
    // span 0..255 and are squeezed into video range on the way.
    std::optional<VideoFrame> convert(const std::uint8_t* const planes[], const int strides[], AVPixelFormat format,
                                      bool fullRange, int width, int height, double hostTime) {
        // JPEG decodes to full-range "yuvj" formats; the scaler wants the plain
        // format and the range stated, and squeezes it into video range.
        if (format == AV_PIX_FMT_YUVJ420P) format = AV_PIX_FMT_YUV420P, fullRange = true;
        if (format == AV_PIX_FMT_YUVJ422P) format = AV_PIX_FMT_YUV422P, fullRange = true;
        if (format == AV_PIX_FMT_YUVJ444P) format = AV_PIX_FMT_YUV444P, fullRange = true;
        if (format == AV_PIX_FMT_YUVJ440P) format = AV_PIX_FMT_YUV440P, fullRange = true;
        if (format == AV_PIX_FMT_YUVJ411P) format = AV_PIX_FMT_YUV411P, fullRange = true;
        // The scaler copies a picture whose layout already matches without
        // touching its range, so a full-range 4:2:0 picture is squeezed here.
        if (format == AV_PIX_FMT_YUV420P && fullRange) return squeezedCopy(planes, strides, width, height, hostTime);
        SwsContext* scaler = sws_getCachedContext(scalerOwner.release(), width, height, format, width, height,
                                                  AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        scalerOwner.reset(scaler);
        if (scaler == nullptr) return std::nullopt;
        const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
        sws_setColorspaceDetails(scaler, coefficients, fullRange ? 1 : 0, coefficients, 0, 0, 1 << 16, 1 << 16);
        VideoFrame frame = VideoFrame::allocate(width, height, hostTime);
        std::uint8_t* const outPlanes[] = {frame.y.data(), frame.u.data(), frame.v.data(), nullptr};
        const int outStrides[] = {width, frame.chromaWidth(), frame.chromaWidth(), 0};
        if (sws_scale(scaler, planes, strides, 0, height, outPlanes, outStrides) != height) return std::nullopt;
        return frame;
    }
};

CameraFrameDecoder::CameraFrameDecoder() : codec_(std::make_unique<Codec>()) {}

CameraFrameDecoder::~CameraFrameDecoder() = default;

std::optional<VideoFrame> CameraFrameDecoder::fromYUYV(const std::uint8_t* data, std::size_t size, int width,
                                                       int height, int bytesPerLine, double hostTime) {
    if (width <= 0 || height <= 0 || bytesPerLine < width * 2) return std::nullopt;
    if (size < static_cast<std::size_t>(bytesPerLine) * static_cast<std::size_t>(height)) return std::nullopt;
    const std::uint8_t* const planes[] = {data, nullptr, nullptr, nullptr};
    const int strides[] = {bytesPerLine, 0, 0, 0};
    return codec_->convert(planes, strides, AV_PIX_FMT_YUYV422, false, width, height, hostTime);
}

std::optional<VideoFrame> CameraFrameDecoder::fromMJPEG(const std::uint8_t* data, std::size_t size, double hostTime) {
    static_assert(sizeof(std::size_t) <= sizeof(unsigned long), "libjpeg-turbo takes the size as unsigned long");
    if (data == nullptr || size == 0) return std::nullopt;
    std::optional<VideoFrame> frame;
    switch (codec_->decodeWithTurbo(data, size, hostTime, frame)) {
        case Codec::Outcome::decoded: return frame;
        case Codec::Outcome::corrupt: return std::nullopt;
        case Codec::Outcome::notForTurbo: break;
    }
    return codec_->decodeWithLibavcodec(data, size, hostTime);
}
