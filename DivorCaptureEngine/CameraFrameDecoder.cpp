#include "DivorCaptureEngine/CameraFrameDecoder.h"
#include "DivorCaptureEngine/CameraJPEGLayout.h"
#include "DivorCaptureEngine/FFmpegMessages.h"
#include "DivorCaptureEngine/FFmpegOwners.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <cstring>
#include <limits>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

namespace {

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

// libjpeg reports through these. A warning that leaves a pixel undecoded
// ends the decode at once: the frame is lost anyway.
struct CameraJPEGTrap {
    jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
    std::jmp_buf jump;
    CameraFrameFault fault = CameraFrameFault::corrupt;
    bool ranDry = false;  // the data ended; libjpeg went on with an end marker of its own
};

CameraJPEGTrap& cameraJPEGTrap(j_common_ptr info) { return *reinterpret_cast<CameraJPEGTrap*>(info->err); }

[[noreturn]] void cameraJPEGFailed(j_common_ptr info) {
    CameraJPEGTrap& trap = cameraJPEGTrap(info);
    trap.fault = trap.ranDry ? CameraFrameFault::endedEarly : CameraFrameFault::corrupt;
    std::longjmp(trap.jump, 1);
}

void cameraJPEGMessage(j_common_ptr info, int level) {
    if (level >= 0) return;  // trace output
    CameraJPEGTrap& trap = cameraJPEGTrap(info);
    switch (info->err->msg_code) {
        case JWRN_EXTRANEOUS_DATA:  // stray bytes before a marker
        case JWRN_JFIF_MAJOR:
        case JWRN_BOGUS_ICC:
            return;
        case JWRN_JPEG_EOF:
            // Only the end marker may be missing: a Huffman-coded pixel that
            // then lacks its data is reported as JWRN_HIT_MARKER, and a scan
            // that then never comes shows when the scans are counted.
            trap.ranDry = true;
            return;
        case JWRN_HIT_MARKER:
            trap.fault = CameraFrameFault::endedEarly;
            break;
        default:
            // Once the data has run dry, whatever libjpeg then finds amiss (the
            // end marker it made up where a restart marker belongs) comes of
            // the missing bytes.
            trap.fault = trap.ranDry ? CameraFrameFault::endedEarly : CameraFrameFault::corrupt;
            break;
    }
    std::longjmp(trap.jump, 1);
}

void cameraJPEGQuiet(j_common_ptr) {}

// Where libjpeg's rows of one component go.
struct CameraJPEGPlane {
    std::uint8_t* base = nullptr;
    std::size_t width = 0;  // samples a row
    JDIMENSION rows = 0;
};

// The functions that call libjpeg hold nothing with a destructor, so that a
// jump back out of libjpeg skips none.
bool createCameraJPEGDecoder(jpeg_decompress_struct& info, CameraJPEGTrap& trap) {
    info.err = jpeg_std_error(&trap.manager);
    trap.manager.error_exit = cameraJPEGFailed;
    trap.manager.emit_message = cameraJPEGMessage;
    trap.manager.output_message = cameraJPEGQuiet;
    if (setjmp(trap.jump) != 0) return false;
    jpeg_create_decompress(&info);
    return true;
}

// `severalScans`: the image comes in several scans, one a component.
bool readCameraJPEGHeader(jpeg_decompress_struct& info, CameraJPEGTrap& trap, const std::uint8_t* data,
                          std::size_t size, bool& severalScans) {
    trap.ranDry = false;
    if (setjmp(trap.jump) != 0) {
        jpeg_abort_decompress(&info);
        return false;
    }
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    severalScans = jpeg_has_multiple_scans(&info) != FALSE;
    return true;
}

// The components the current scan carries, one bit each.
unsigned componentsInScan(const jpeg_decompress_struct& info) {
    unsigned components = 0;
    for (int i = 0; i < info.comps_in_scan; ++i) components |= 1u << info.cur_comp_info[i]->component_index;
    return components;
}

// Whether the scans read carried every component: a sequential image (the
// only kind its markers let through) carries each one whole in its one scan.
bool everyComponentScanned(const jpeg_decompress_struct& info, unsigned scannedComponents) {
    return scannedComponents == (1u << info.num_components) - 1;
}

// A single-scan image is decoded row by row as its data comes. An image in
// several scans is read to its end first: libjpeg takes a scan that never
// came for one that left its coefficients zero, and would make a picture of
// it, so what the scans carried is checked before any row is decoded.
bool startCameraJPEG(jpeg_decompress_struct& info, CameraJPEGTrap& trap) {
    if (setjmp(trap.jump) != 0) {
        jpeg_abort_decompress(&info);
        return false;
    }
    info.raw_data_out = TRUE;
    info.dct_method = JDCT_ISLOW;
    info.buffered_image = jpeg_has_multiple_scans(&info);
    jpeg_start_decompress(&info);
    if (!info.buffered_image) return true;
    unsigned scanned = componentsInScan(info);
    for (;;) {
        const int step = jpeg_consume_input(&info);
        if (step == JPEG_REACHED_EOI) break;
        if (step == JPEG_REACHED_SOS) scanned |= componentsInScan(info);
        // The data sits in memory: its source never suspends.
        if (step == JPEG_SUSPENDED) {
            trap.fault = CameraFrameFault::corrupt;
            jpeg_abort_decompress(&info);
            return false;
        }
    }
    if (!everyComponentScanned(info, scanned)) {
        trap.fault = CameraFrameFault::endedEarly;
        jpeg_abort_decompress(&info);
        return false;
    }
    return true;
}

// One row of blocks at a time, each row straight into its plane; a row the
// decoder writes wider than the plane (a width that is no whole number of
// blocks) or below its last row goes through `scratch`, 2 * DCTSIZE rows of
// `scratchWidth` a component.
bool decompressCameraJPEG(jpeg_decompress_struct& info, CameraJPEGTrap& trap, const CameraJPEGPlane* planes,
                          std::uint8_t* scratch, std::size_t scratchWidth) {
    if (setjmp(trap.jump) != 0) {
        jpeg_abort_decompress(&info);
        return false;
    }
    // Every scan is in: one pass makes the picture.
    if (info.buffered_image) jpeg_start_output(&info, info.input_scan_number);
    JSAMPROW rows[3][2 * DCTSIZE];
    JSAMPARRAY components[3] = {rows[0], rows[1], rows[2]};
    const auto step = static_cast<JDIMENSION>(info.max_v_samp_factor * DCTSIZE);
    const auto fits = [&](int c) {
        return static_cast<std::size_t>(info.comp_info[c].width_in_blocks) * DCTSIZE <= planes[c].width;
    };
    const auto spare = [&](int c, int k) {
        return scratch + static_cast<std::size_t>(c * 2 * DCTSIZE + k) * scratchWidth;
    };
    for (JDIMENSION pass = 0; info.output_scanline < info.output_height; ++pass) {
        for (int c = 0; c < 3; ++c) {
            const int count = info.comp_info[c].v_samp_factor * DCTSIZE;
            for (int k = 0; k < count; ++k) {
                const JDIMENSION row = pass * static_cast<JDIMENSION>(count) + static_cast<JDIMENSION>(k);
                rows[c][k] = fits(c) && row < planes[c].rows ? planes[c].base + row * planes[c].width : spare(c, k);
            }
        }
        jpeg_read_raw_data(&info, components, step);
        for (int c = 0; c < 3; ++c) {
            if (fits(c)) continue;
            const int count = info.comp_info[c].v_samp_factor * DCTSIZE;
            for (int k = 0; k < count; ++k) {
                const JDIMENSION row = pass * static_cast<JDIMENSION>(count) + static_cast<JDIMENSION>(k);
                if (row < planes[c].rows) std::memcpy(planes[c].base + row * planes[c].width, spare(c, k), planes[c].width);
            }
        }
    }
    if (info.buffered_image) jpeg_finish_output(&info);
    jpeg_finish_decompress(&info);
    return true;
}

}  // namespace

struct CameraFrameDecoder::Codec {
    // What cameras send, 4:2:2 or 4:2:0 YCbCr JPEG, is decoded by libjpeg-turbo
    // straight into planes; every other kind of image takes libavcodec and the
    // scaler, which handle anything a JPEG may hold.
    jpeg_decompress_struct jpegInfo{};
    CameraJPEGTrap jpegTrap{};
    bool jpegReady = false;
    // Where every frame's planes come from.
    std::shared_ptr<VideoFrameRecycler> recycler;
    std::vector<std::uint8_t> chromaScratch;
    std::vector<std::uint8_t> rowScratch;

    CodecContextPtr jpeg;
    FramePtr decoded{av_frame_alloc()};
    PacketPtr packet{av_packet_alloc()};
    // Reused by sws_getCachedContext while the input stays the same.
    ScalerPtr scalerOwner;

    Codec() {
        FFmpegMessages::route();
        jpegReady = createCameraJPEGDecoder(jpegInfo, jpegTrap);
    }
    ~Codec() {
        if (jpegReady) jpeg_destroy_decompress(&jpegInfo);
    }
    Codec(const Codec&) = delete;  // libjpeg keeps the trap's address
    Codec& operator=(const Codec&) = delete;

    enum class Outcome { decoded, damaged, notForLibjpeg };

    Outcome decodeWithLibjpeg(const std::uint8_t* data, std::size_t size, int width, int height, double hostTime,
                              std::optional<VideoFrame>& result, CameraFrameRefusal& refusal) {
        if (!jpegReady) return Outcome::notForLibjpeg;
        bool severalScans = false;
        if (!readCameraJPEGHeader(jpegInfo, jpegTrap, data, size, severalScans)) {
            // A header libjpeg cannot read may still be one libavcodec can;
            // one that was cut short is not.
            if (jpegTrap.fault == CameraFrameFault::corrupt) return Outcome::notForLibjpeg;
            refusal.fault = jpegTrap.fault;
            return Outcome::damaged;
        }
        // Before anything is sized for it: a header damaged on the way may
        // claim a picture hundreds of times the size of the real one.
        if (jpegInfo.image_width != static_cast<JDIMENSION>(width) ||
            jpegInfo.image_height != static_cast<JDIMENSION>(height)) {
            jpeg_abort_decompress(&jpegInfo);
            refusal = {CameraFrameFault::otherSize, static_cast<int>(jpegInfo.image_width),
                       static_cast<int>(jpegInfo.image_height), {}};
            return Outcome::damaged;
        }
        const jpeg_component_info* component = jpegInfo.comp_info;
        // Chroma at half the width, and at the full height (4:2:2, which some
        // encoders state with doubled vertical factors) or half of it (4:2:0).
        const bool threeComponents = jpegInfo.num_components == 3 && jpegInfo.jpeg_color_space == JCS_YCbCr;
        const int lumaRows = threeComponents ? component[0].v_samp_factor : 0;
        const int chromaRowsPerBlock = threeComponents ? component[1].v_samp_factor : 0;
        const bool cameraKind =
            threeComponents && component[0].h_samp_factor == 2 && component[1].h_samp_factor == 1 &&
            component[2].h_samp_factor == 1 && component[2].v_samp_factor == chromaRowsPerBlock &&
            ((lumaRows == 1 && chromaRowsPerBlock == 1) || (lumaRows == 2 && chromaRowsPerBlock == 2) ||
             (lumaRows == 2 && chromaRowsPerBlock == 1));
        const bool fullHeightChroma = lumaRows == chromaRowsPerBlock;
        // Whole chroma pairs only: an odd width, or an odd height at 4:2:0,
        // goes the other way.
        const bool straightToPlanes = cameraKind && width % 2 == 0 && (fullHeightChroma || height % 2 == 0);
        // libavcodec keeps what an image in several scans carried, however
        // little; libjpeg checks that it is all there before either decodes it.
        if (!straightToPlanes && !severalScans) {
            jpeg_abort_decompress(&jpegInfo);
            return Outcome::notForLibjpeg;
        }
        if (!startCameraJPEG(jpegInfo, jpegTrap)) {
            refusal.fault = jpegTrap.fault;
            return Outcome::damaged;
        }
        if (!straightToPlanes) {
            jpeg_abort_decompress(&jpegInfo);
            return Outcome::notForLibjpeg;
        }

        VideoFrame frame = recycler->take(width, height, hostTime);
        const auto chromaWidth = static_cast<std::size_t>(frame.chromaWidth());
        // 4:2:2 chroma comes in whole rows, halved into 4:2:0 afterwards.
        const bool halve = fullHeightChroma;
        const auto chromaRows = static_cast<std::size_t>(halve ? height : frame.chromaHeight());
        std::array<CameraJPEGPlane, 3> planes{
            CameraJPEGPlane{frame.y.data(), static_cast<std::size_t>(width), static_cast<JDIMENSION>(height)},
            CameraJPEGPlane{frame.u.data(), chromaWidth, static_cast<JDIMENSION>(chromaRows)},
            CameraJPEGPlane{frame.v.data(), chromaWidth, static_cast<JDIMENSION>(chromaRows)}};
        if (halve) {
            chromaScratch.resize(chromaWidth * chromaRows * 2);
            planes[1].base = chromaScratch.data();
            planes[2].base = chromaScratch.data() + chromaWidth * chromaRows;
        }
        std::size_t scratchWidth = 0;
        for (int c = 0; c < 3; ++c) {
            scratchWidth = std::max<std::size_t>(scratchWidth, std::size_t{component[c].width_in_blocks} * DCTSIZE);
        }
        rowScratch.resize(scratchWidth * 3 * 2 * DCTSIZE);
        if (!decompressCameraJPEG(jpegInfo, jpegTrap, planes.data(), rowScratch.data(), scratchWidth)) {
            refusal.fault = jpegTrap.fault;
            return Outcome::damaged;
        }

        squeezeLuma(frame.y.data(), frame.y.size());
        if (halve) {
            halveRows(planes[1].base, static_cast<int>(chromaWidth), height, frame.u.data());
            halveRows(planes[2].base, static_cast<int>(chromaWidth), height, frame.v.data());
        } else {
            squeezeChroma(frame.u.data(), frame.u.data(), frame.u.size());
            squeezeChroma(frame.v.data(), frame.v.data(), frame.v.size());
        }
        result = std::move(frame);
        return Outcome::decoded;
    }

    VideoFrame squeezedCopy(const std::uint8_t* const planes[], const int strides[], int width, int height,
                            double hostTime) {
        VideoFrame frame = recycler->take(width, height, hostTime);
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

    std::optional<VideoFrame> decodeWithLibavcodec(const std::uint8_t* data, std::size_t size, int width, int height,
                                                   double hostTime, CameraFrameRefusal& refusal) {
        if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
        if (!jpeg) {
            const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
            if (decoder == nullptr) return std::nullopt;
            jpeg.reset(avcodec_alloc_context3(decoder));
            // A scan that runs out of data is an error, not a picture with a
            // grey tail.
            if (jpeg) jpeg->err_recognition = AV_EF_EXPLODE;
            if (!jpeg || avcodec_open2(jpeg.get(), decoder, nullptr) < 0) {
                jpeg.reset();
                return std::nullopt;
            }
        }
        if (!packet || !decoded) return std::nullopt;
        // A header libjpeg could not read is only known to libavcodec, which
        // sizes nothing larger than a frame of the agreed size for it. Its
        // rows are padded to its widest vector registers (64 bytes at most).
        jpeg->max_pixels = static_cast<std::int64_t>((width + 63) / 64 * 64) * height;
        // The decoder only reads the packet; it is sent and released before we return.
        packet->data = const_cast<std::uint8_t*>(data);
        packet->size = static_cast<int>(size);
        const int sent = avcodec_send_packet(jpeg.get(), packet.get());
        packet->data = nullptr;
        packet->size = 0;
        if (sent < 0) return std::nullopt;
        if (avcodec_receive_frame(jpeg.get(), decoded.get()) < 0) return std::nullopt;
        const AVFrame& picture = *decoded;
        if (picture.width != width || picture.height != height) {
            refusal = {CameraFrameFault::otherSize, picture.width, picture.height, {}};
            av_frame_unref(decoded.get());
            return std::nullopt;
        }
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
        VideoFrame frame = recycler->take(width, height, hostTime);
        std::uint8_t* const outPlanes[] = {frame.y.data(), frame.u.data(), frame.v.data(), nullptr};
        const int outStrides[] = {width, frame.chromaWidth(), frame.chromaWidth(), 0};
        if (sws_scale(scaler, planes, strides, 0, height, outPlanes, outStrides) != height) return std::nullopt;
        return frame;
    }
};

CameraFrameDecoder::CameraFrameDecoder(std::shared_ptr<VideoFrameRecycler> recycler)
    : codec_(std::make_unique<Codec>()) {
    codec_->recycler = recycler ? std::move(recycler) : std::make_shared<VideoFrameRecycler>();
}

CameraFrameDecoder::~CameraFrameDecoder() = default;

std::shared_ptr<const VideoFrame> CameraFrameDecoder::share(VideoFrame frame) {
    return codec_->recycler->share(std::move(frame));
}

std::optional<VideoFrame> CameraFrameDecoder::fromYUYV(const std::uint8_t* data, std::size_t size, int width,
                                                       int height, int bytesPerLine, double hostTime,
                                                       CameraFrameFault* fault) {
    CameraFrameFault why = CameraFrameFault::corrupt;
    std::optional<VideoFrame> frame;
    if (width > 0 && height > 0 && bytesPerLine >= width * 2) {
        if (size < static_cast<std::size_t>(bytesPerLine) * static_cast<std::size_t>(height)) {
            why = CameraFrameFault::endedEarly;
        } else {
            const std::uint8_t* const planes[] = {data, nullptr, nullptr, nullptr};
            const int strides[] = {bytesPerLine, 0, 0, 0};
            frame = codec_->convert(planes, strides, AV_PIX_FMT_YUYV422, false, width, height, hostTime);
        }
    }
    if (!frame && fault) *fault = why;
    return frame;
}

std::optional<VideoFrame> CameraFrameDecoder::fromMJPEG(const std::uint8_t* data, std::size_t size, int width,
                                                        int height, double hostTime, CameraFrameRefusal* refusal) {
    static_assert(sizeof(std::size_t) <= sizeof(unsigned long), "libjpeg takes the size as unsigned long");
    CameraFrameRefusal why;
    std::optional<VideoFrame> frame;
    if (width <= 0 || height <= 0) {
        why.fault = CameraFrameFault::corrupt;
    } else if (data == nullptr || size == 0) {
        why.fault = CameraFrameFault::endedEarly;
    } else if (const CameraJPEGLayout layout = CameraJPEGLayout::of(data, size);
               layout.verdict == CameraJPEGLayout::Verdict::corrupt) {
        why.fault = CameraFrameFault::corrupt;
    } else if (layout.frameHeaders > 0 && (layout.width != width || layout.height != height)) {
        // Whatever the header's kind: no decoder sizes anything for it.
        why = {CameraFrameFault::otherSize, layout.width, layout.height, {}};
    } else if (layout.verdict == CameraJPEGLayout::Verdict::otherCoding) {
        why = {CameraFrameFault::otherCoding, 0, 0, layout.coding()};
    } else {
        switch (codec_->decodeWithLibjpeg(data, size, width, height, hostTime, frame, why)) {
            case Codec::Outcome::decoded:
            case Codec::Outcome::damaged: break;
            case Codec::Outcome::notForLibjpeg:
                frame = codec_->decodeWithLibavcodec(data, size, width, height, hostTime, why);
                break;
        }
    }
    if (!frame && refusal) *refusal = why;
    return frame;
}
