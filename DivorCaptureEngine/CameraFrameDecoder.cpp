#include "DivorCaptureEngine/CameraFrameDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <limits>

namespace {

struct CodecContextFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScalerFree {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};

}  // namespace

struct CameraFrameDecoder::Codec {
    std::unique_ptr<AVCodecContext, CodecContextFree> jpeg;
    std::unique_ptr<AVFrame, FrameFree> decoded{av_frame_alloc()};
    std::unique_ptr<AVPacket, PacketFree> packet{av_packet_alloc()};
    // Reused by sws_getCachedContext while the input stays the same.
    std::unique_ptr<SwsContext, ScalerFree> scalerOwner;

    // Straight into yuv420p: no detour through RGB.
    std::optional<VideoFrame> convert(const std::uint8_t* const planes[], const int strides[], AVPixelFormat format,
                                      int width, int height, double hostTime) {
        // JPEG decodes to full-range "yuvj" formats; the scaler wants the plain
        // format and the range stated, and squeezes it into video range.
        bool fullRange = false;
        if (format == AV_PIX_FMT_YUVJ420P) format = AV_PIX_FMT_YUV420P, fullRange = true;
        if (format == AV_PIX_FMT_YUVJ422P) format = AV_PIX_FMT_YUV422P, fullRange = true;
        if (format == AV_PIX_FMT_YUVJ444P) format = AV_PIX_FMT_YUV444P, fullRange = true;
        if (format == AV_PIX_FMT_YUVJ440P) format = AV_PIX_FMT_YUV440P, fullRange = true;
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
    return codec_->convert(planes, strides, AV_PIX_FMT_YUYV422, width, height, hostTime);
}

std::optional<VideoFrame> CameraFrameDecoder::fromMJPEG(const std::uint8_t* data, std::size_t size, double hostTime) {
    Codec& c = *codec_;
    if (size == 0 || size > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    if (!c.jpeg) {
        const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        if (decoder == nullptr) return std::nullopt;
        c.jpeg.reset(avcodec_alloc_context3(decoder));
        if (!c.jpeg || avcodec_open2(c.jpeg.get(), decoder, nullptr) < 0) {
            c.jpeg.reset();
            return std::nullopt;
        }
    }
    if (!c.packet || !c.decoded) return std::nullopt;
    // The decoder only reads the packet; it is sent and released before we return.
    c.packet->data = const_cast<std::uint8_t*>(data);
    c.packet->size = static_cast<int>(size);
    const int sent = avcodec_send_packet(c.jpeg.get(), c.packet.get());
    c.packet->data = nullptr;
    c.packet->size = 0;
    if (sent < 0) return std::nullopt;
    if (avcodec_receive_frame(c.jpeg.get(), c.decoded.get()) < 0) return std::nullopt;
    const AVFrame& picture = *c.decoded;
    auto frame = c.convert(picture.data, picture.linesize, static_cast<AVPixelFormat>(picture.format), picture.width,
                           picture.height, hostTime);
    av_frame_unref(c.decoded.get());
    return frame;
}
