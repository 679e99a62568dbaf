/*
 * Plays the kernel's side of a UVC webcam: it answers open, ioctl, mmap and poll as a V4L2 driver
 * would, while a test decides when frames are exposed, lost or damaged. The program queues a
 * buffer's index in queued_, captureLocked fills that buffer and moves the index to done_, and
 * VIDIOC_DQBUF hands it back. The state that changes is guarded by mutex_, and functions whose
 * names end in Locked expect the caller to hold it. Changes that can alter readiness are followed
 * by signalLocked, and changed_ wakes threads waiting for the stream. The format must be set
 * before buffers are requested, and buffers must exist before streaming starts.
 */
#include "DivorCaptureEngine/tests/EmulatedUVCCamera.h"
#include "DivorCaptureEngine/FFmpegOwners.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <fcntl.h>
#include <linux/videodev2.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>

#include "DivorCaptureEngine/SyntheticCameraSession.h"
#include "DivorCaptureEngine/tests/LibjpegImages.h"
#include "DivorMacCore/Foundation/HostClock.h"

namespace fs = std::filesystem;

namespace {

// UVC gives intervals in 100 ns units.
constexpr std::uint32_t uvcUnits = 10000000;

// The denominator stays fixed and the numerator is rounded: 30 fps gives 333333/10000000 and 60
// fps gives 166667/10000000. The rate must not be 0.
v4l2_fract intervalOf(int fps) {
    return {static_cast<std::uint32_t>(std::lround(uvcUnits / static_cast<double>(fps))), uvcUnits};
}

// Undoes intervalOf, with rounding to absorb its error: 10000000/333333 is slightly above 30 and
// comes back as 30. An interval with a zero part yields 0 instead of a division by zero.
int rateOf(const v4l2_fract& interval) {
    if (interval.numerator == 0 || interval.denominator == 0) return 0;
    return static_cast<int>(std::lround(static_cast<double>(interval.denominator) / interval.numerator));
}

// Clears the whole field and copies at most capacity - 1 bytes, so the text always ends in a zero
// byte and long names are cut. The capacity must be at least 1.
void copyText(unsigned char* to, std::size_t capacity, const char* text) {
    std::memset(to, 0, capacity);
    std::memcpy(to, text, std::min(capacity - 1, std::strlen(text)));
}

// Ends the text with a newline, as sysfs attributes do. The stream is a temporary, so the file is
// closed and complete when this returns.
void writeLine(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
}

std::uint32_t imageSize(std::uint32_t pixelFormat, int width, int height) {
    // UVC webcams announce their largest MJPEG frame as two bytes a pixel too.
    (void)pixelFormat;
    // For 640x480 this is 614400 bytes. Buffers are allocated with this size, and captureLocked
    // cuts longer pictures to fit.
    return static_cast<std::uint32_t>(width * height * 2);
}


// The pattern of picture `number` with its marker block, in yuv420p.
VideoFrame picture(int width, int height, std::uint32_t number) {
    VideoFrame frame = VideoFrame::allocate(width, height, 0);
    SyntheticCameraSession::paint(frame, number * 4);
    // The marker is a square in the top left corner, shrunk if the picture is smaller than it.
    const int side = std::min({EmulatedUVCCamera::markerSize, width, height});
    const auto luma = static_cast<std::uint8_t>(EmulatedUVCCamera::markerLuma(number));
    for (int row = 0; row < side; ++row) {
        std::fill_n(frame.y.begin() + row * width, side, luma);
        // Chroma planes have half the rows and columns, so they are written on every second row
        // only. The value 128 is neutral, which leaves the marker grey and its luma the only thing
        // to read.
        if (row % 2 == 0) {
            std::fill_n(frame.u.begin() + (row / 2) * frame.chromaWidth(), side / 2, std::uint8_t{128});
            std::fill_n(frame.v.begin() + (row / 2) * frame.chromaWidth(), side / 2, std::uint8_t{128});
        }
    }
    return frame;
}

// Writes Y U Y V for each pair of pixels, which therefore share one chroma sample. A chroma row of
// the planar source serves two picture rows, hence row / 2. The width is expected to be even.
std::vector<std::uint8_t> packedYUYV(const VideoFrame& frame) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(frame.width * frame.height * 2));
    std::size_t at = 0;
    for (int row = 0; row < frame.height; ++row) {
        for (int x = 0; x + 1 < frame.width; x += 2) {
            const auto chroma = static_cast<std::size_t>((row / 2) * frame.chromaWidth() + x / 2);
            bytes[at++] = frame.y[static_cast<std::size_t>(row * frame.width + x)];
            bytes[at++] = frame.u[chroma];
            bytes[at++] = frame.y[static_cast<std::size_t>(row * frame.width + x + 1)];
            bytes[at++] = frame.v[chroma];
        }
    }
    return bytes;
}

// Rewrites the size in a JPEG's frame header (its first SOFn segment).
void stateFrameSize(std::uint8_t* jpeg, std::size_t size, int width, int height) {
    // Skips the two-byte start-of-image marker.
    std::size_t at = 2;
    // Nine bytes must be left because the size fields reach up to at + 8.
    while (at + 9 <= size && jpeg[at] == 0xFF) {
        const std::uint8_t marker = jpeg[at + 1];
        // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
        // coding conditions).
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            // Marker, length and precision take the first five bytes; height and then width
            // follow, high byte first. A height of 1080 is stored as 04 38. The image data is left
            // alone, so header and data then disagree.
            jpeg[at + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[at + 6] = static_cast<std::uint8_t>(height & 0xFF);
            jpeg[at + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[at + 8] = static_cast<std::uint8_t>(width & 0xFF);
            return;
        }
        // The length field counts its own two bytes but not the marker's, hence the extra 2: a
        // length of 67 moves on by 69.
        at += 2 + ((std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3]);
    }
}

// A webcam's JPEG: full-range 4:2:2 of good quality.
std::vector<std::uint8_t> jpegOf(const VideoFrame& frame) {
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    // Any failure in this function gives an empty vector, and picturesLocked stores that like any
    // other picture.
    if (encoder == nullptr) return {};
    const CodecContextPtr context(avcodec_alloc_context3(encoder));
    const FramePtr image(av_frame_alloc());
    const PacketPtr packet(av_packet_alloc());
    if (!context || !image || !packet) return {};
    context->width = frame.width;
    context->height = frame.height;
    context->pix_fmt = AV_PIX_FMT_YUVJ422P;
    // The encoder wants a time base even for a single picture.
    context->time_base = AVRational{1, 30};
    // With this flag the encoder takes its fixed quantiser from global_quality, which is in lambda
    // units; FF_QP2LAMBDA converts to them.
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->global_quality = FF_QP2LAMBDA * 3;
    if (avcodec_open2(context.get(), encoder, nullptr) < 0) return {};
    // Format and size have to be set before av_frame_get_buffer, which sizes the planes from them.
    image->format = context->pix_fmt;
    image->width = frame.width;
    image->height = frame.height;
    if (av_frame_get_buffer(image.get(), 0) < 0) return {};
    // The pattern is video range; JPEG is full range.
    const auto fullLuma = [](std::uint8_t value) {
        // Stretches 16..235 to 0..255: 16 becomes 0 and 235 becomes 219 * 255 / 219 = 255. The
        // clamp catches values outside the video range.
        return static_cast<std::uint8_t>(std::clamp((value - 16) * 255 / 219, 0, 255));
    };
    const auto fullChroma = [](std::uint8_t value) {
        // Chroma is stretched around its middle: 128 stays 128, and 240 becomes 112 * 255 / 224 +
        // 128 = 255.
        return static_cast<std::uint8_t>(std::clamp((value - 128) * 255 / 224 + 128, 0, 255));
    };
    for (int row = 0; row < frame.height; ++row) {
        // Rows are addressed by linesize, since FFmpeg may pad them beyond the picture's width.
        std::uint8_t* y = image->data[0] + static_cast<std::ptrdiff_t>(row) * image->linesize[0];
        std::uint8_t* u = image->data[1] + static_cast<std::ptrdiff_t>(row) * image->linesize[1];
        std::uint8_t* v = image->data[2] + static_cast<std::ptrdiff_t>(row) * image->linesize[2];
        for (int x = 0; x < frame.width; ++x) y[x] = fullLuma(frame.y[static_cast<std::size_t>(row * frame.width + x)]);
        for (int x = 0; x < frame.chromaWidth(); ++x) {
            // The JPEG has a chroma row for every picture row while the source has one for two, so
            // each source row is used twice.
            const auto chroma = static_cast<std::size_t>((row / 2) * frame.chromaWidth() + x);
            u[x] = fullChroma(frame.u[chroma]);
            v[x] = fullChroma(frame.v[chroma]);
        }
    }
    // Each MJPEG picture is encoded on its own, so the packet is expected right after its frame,
    // without a flush.
    if (avcodec_send_frame(context.get(), image.get()) < 0) return {};
    if (avcodec_receive_packet(context.get(), packet.get()) < 0) return {};
    // The bytes are copied out because the packet's memory is released before the function
    // returns.
    std::vector<std::uint8_t> bytes(packet->data, packet->data + packet->size);
    av_packet_unref(packet.get());
    return bytes;
}

timeval timevalOf(double seconds) {
    timeval time{};
    const double whole = std::floor(seconds);
    time.tv_sec = static_cast<time_t>(whole);
    time.tv_usec = static_cast<suseconds_t>(std::lround((seconds - whole) * 1e6));
    // Rounding can reach a full second: 5.9999997 gives 5 s and 1000000 us, which is carried to 6
    // s and 0 us, as tv_usec must stay below a million.
    if (time.tv_usec >= 1000000) {
        time.tv_sec += 1;
        time.tv_usec -= 1000000;
    }
    return time;
}

}  // namespace

// Starts in the first mode and builds a small sysfs tree under `root`. The rates of a mode are
// listed from highest to lowest, and VIDIOC_S_FMT relies on that when it takes the last one as the
// default.
EmulatedUVCCamera::EmulatedUVCCamera(fs::path root, Model model)
    : root_(std::move(root)),
      // YUYV first, as UVC webcams list it; the big sizes only come as MJPEG.
      modes_{{V4L2_PIX_FMT_YUYV, 640, 480, {30}},
             {V4L2_PIX_FMT_YUYV, 1920, 1080, {5}},
             {V4L2_PIX_FMT_MJPEG, 1920, 1080, model == Model::fullHD60 ? std::vector<int>{60, 30} : std::vector<int>{30}},
             {V4L2_PIX_FMT_MJPEG, 1280, 720, {60, 30}},
             {V4L2_PIX_FMT_MJPEG, 640, 480, {30}}},
      pixelFormat_(V4L2_PIX_FMT_YUYV),
      width_(640),
      height_(480),
      fps_(30) {
    // As in sysfs, the vendor and the removable flag belong to the USB device, while the video
    // nodes link to the interface folder below it. A reader gets from a node to these files by
    // following the link and going up one level.
    const fs::path usb = root_ / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / "1-2";
    writeLine(usb / "idVendor", "1bcf");
    writeLine(usb / "removable", "removable");
    const fs::path interface = usb / "1-2:1.0";
    fs::create_directories(interface);
    // Both nodes share one interface and one name; only the index file tells the capture node from
    // the metadata node. Creating the link throws if it already exists, so the root folder must be
    // fresh.
    for (const int index : {0, 1}) {
        const fs::path entry = root_ / "class" / "video4linux" / ("video" + std::to_string(index));
        fs::create_directories(entry);
        fs::create_directory_symlink(interface, entry / "device");
        writeLine(entry / "name", cardName);
        writeLine(entry / "index", std::to_string(index));
    }
}

// The sensor thread uses the members, so it has to be joined before anything is torn down. The
// descriptors the program left open are closed after that.
EmulatedUVCCamera::~EmulatedUVCCamera() {
    stopSensor();
    for (const auto& [fd, handle] : handles_) ::close(fd);
}

// The constructor creates nothing at this path; open() recognises the node by comparing the text,
// so callers must pass the string exactly as given here.
std::string EmulatedUVCCamera::captureNode() const { return (root_ / "dev" / "video0").string(); }

std::string EmulatedUVCCamera::metadataNode() const { return (root_ / "dev" / "video1").string(); }

CameraScanSources EmulatedUVCCamera::scanSources() {
    CameraScanSources sources;
    sources.videoClass = root_ / "class" / "video4linux";
    sources.deviceFolder = root_ / "dev";
    // The probe shares ownership and so keeps the camera alive as long as it exists. The camera
    // must itself be held by a shared_ptr, or shared_from_this throws.
    sources.probe = [kernel = shared_from_this()](const fs::path& node) {
        return CameraDiscovery::probeVideoNode(node, kernel);
    };
    return sources;
}

// Steps of 24 from 40: frame 0 gives 40, frame 1 gives 64, frame 2 gives 88, and frames a whole
// pictureLoop apart look the same. The result is stored in a byte, so pictureLoop must not exceed
// 9: number 8 gives 232, number 9 would give 256.
int EmulatedUVCCamera::markerLuma(std::uint32_t sequence) {
    return 40 + 24 * static_cast<int>(sequence % pictureLoop);
}

// MARK: The kernel's side

int EmulatedUVCCamera::open(const char* path, int) {
    const std::lock_guard lock(mutex_);
    const std::string node(path);
    // A camera that is gone has no node, so this answer comes before any error set with
    // refuseOpens.
    if (unplugged_ || (node != captureNode() && node != metadataNode())) {
        errno = ENOENT;
        return -1;
    }
    if (openError_ != 0) {
        errno = openError_;
        return -1;
    }
    // A real descriptor that no one else holds: it is what poll() waits on.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -1;
    // `signalled` starts as false to match the new eventfd, whose counter is 0; signalLocked
    // depends on the two agreeing.
    handles_[fd] = Handle{node == captureNode() ? 0 : 1, false};
    signalLocked();
    return fd;
}

// The handle is forgotten before the descriptor is closed, because the system may give the same
// number to another file straight away.
int EmulatedUVCCamera::close(int fd) {
    {
        const std::lock_guard lock(mutex_);
        if (handles_.erase(fd) == 0) {
            errno = EBADF;
            return -1;
        }
        // Closing a handle that does not own the buffers leaves the stream running.
        if (owner_ == fd) {
            // Closing the owner releases the queue, as vb2_fop_release does.
            streaming_ = false;
            queued_.clear();
            done_.clear();
            freeBuffersLocked();
            owner_.reset();
        }
    }
    // Wakes captureWhenFree, which stops waiting once the stream has ended.
    changed_.notify_all();
    return ::close(fd);
}

// Memory that is still mapped moves to orphans_ instead of being freed, so the program's pointers
// stay valid until it calls munmap.
void EmulatedUVCCamera::freeBuffersLocked() {
    for (Buffer& buffer : buffers_) {
        if (buffer.mappings > 0) orphans_.push_back(std::move(buffer.memory));
    }
    buffers_.clear();
}

// Inside, a result is 0 or an errno value; it is turned into errno and -1 at the end. errno is set
// last, after the signalling and notifying that could overwrite it.
int EmulatedUVCCamera::ioctl(int fd, unsigned long request, void* argument) {
    int result = 0;
    {
        const std::lock_guard lock(mutex_);
        const auto found = handles_.find(fd);
        if (found == handles_.end()) {
            errno = EBADF;
            return -1;
        }
        // An unregistered video device answers nothing else.
        const auto refused = refusedRequests_.find(request);
        // Unplugging outranks an error set by the test, which outranks the real answer. A refused
        // request never reaches ioctlLocked and so changes nothing.
        result = unplugged_                        ? ENODEV
                 : refused != refusedRequests_.end() ? refused->second
                                                     : ioctlLocked(fd, found->second, request, argument);
        signalLocked();
    }
    changed_.notify_all();
    if (result != 0) {
        errno = result;
        return -1;
    }
    return 0;
}

// Returns an errno value rather than setting errno. The argument is cast to the structure the
// request stands for without a check, so it must point to one.
int EmulatedUVCCamera::ioctlLocked(int fd, Handle& handle, unsigned long request, void* argument) {
    const bool capture = handle.node == 0;
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto& cap = *static_cast<v4l2_capability*>(argument);
        cap = {};
        copyText(cap.driver, sizeof cap.driver, "uvcvideo");
        copyText(cap.card, sizeof cap.card, cardName);
        copyText(cap.bus_info, sizeof cap.bus_info, busInfo);
        cap.version = 0x060100;
        // `capabilities` describes the whole device and is the same on both nodes; `device_caps`
        // describes the opened node alone. Only the latter shows that the metadata node delivers
        // no video.
        cap.capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING |
                           V4L2_CAP_EXT_PIX_FORMAT | V4L2_CAP_DEVICE_CAPS;
        cap.device_caps = (capture ? V4L2_CAP_VIDEO_CAPTURE : V4L2_CAP_META_CAPTURE) | V4L2_CAP_STREAMING |
                          V4L2_CAP_EXT_PIX_FORMAT;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto& description = *static_cast<v4l2_fmtdesc*>(argument);
        // An index past the two formats gives EINVAL, which is how V4L2 ends an enumeration.
        if (!capture || description.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || description.index > 1) return EINVAL;
        const bool jpeg = description.index == 1;
        // Kept aside because the next line clears the structure it came from.
        const std::uint32_t index = description.index;
        description = {};
        description.index = index;
        description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        description.flags = jpeg ? V4L2_FMT_FLAG_COMPRESSED : 0;
        copyText(description.description, sizeof description.description, jpeg ? "Motion-JPEG" : "YUYV 4:2:2");
        description.pixelformat = jpeg ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_YUYV;
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto& size = *static_cast<v4l2_frmsizeenum*>(argument);
        if (!capture) return ENOTTY;
        // Counts only the modes in the requested format, so index 1 for MJPEG is 1280x720,
        // whatever stands before it in YUYV.
        std::uint32_t seen = 0;
        for (const Mode& mode : modes_) {
            if (mode.pixelFormat != size.pixel_format) continue;
            if (seen++ != size.index) continue;
            size.type = V4L2_FRMSIZE_TYPE_DISCRETE;
            size.discrete = {static_cast<std::uint32_t>(mode.width), static_cast<std::uint32_t>(mode.height)};
            return 0;
        }
        return EINVAL;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto& interval = *static_cast<v4l2_frmivalenum*>(argument);
        if (!capture) return ENOTTY;
        for (const Mode& mode : modes_) {
            if (mode.pixelFormat != interval.pixel_format || static_cast<std::uint32_t>(mode.width) != interval.width ||
                static_cast<std::uint32_t>(mode.height) != interval.height) {
                continue;
            }
            // YUYV at 640x480 has one rate: index 0 returns it and index 1 ends the enumeration.
            if (interval.index >= mode.rates.size()) return EINVAL;
            interval.type = V4L2_FRMIVAL_TYPE_DISCRETE;
            interval.discrete = intervalOf(mode.rates[interval.index]);
            return 0;
        }
        return EINVAL;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: {
        auto& format = *static_cast<v4l2_format*>(argument);
        if (!capture || format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
        // Buffers are sized for the current format, so it cannot change while any exist, even if
        // the stream is stopped.
        if (request == VIDIOC_S_FMT && (streaming_ || !buffers_.empty())) return EBUSY;
        std::uint32_t pixelFormat = pixelFormat_;
        int width = width_;
        int height = height_;
        if (request != VIDIOC_G_FMT) {
            // Like uvcvideo: an unknown format becomes the first one, and the
            // size the nearest the camera has.
            pixelFormat = format.fmt.pix.pixelformat == V4L2_PIX_FMT_MJPEG ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_YUYV;
            // Never null after the loop, as both formats have modes. The distance adds the
            // differences in width and height: a request for 1000x700 MJPEG is 300 away from
            // 1280x720 and 580 from 640x480, so it gets 1280x720. On a tie the mode listed first
            // wins.
            const Mode* best = nullptr;
            long bestDistance = 0;
            for (const Mode& mode : modes_) {
                if (mode.pixelFormat != pixelFormat) continue;
                const long distance = std::labs(static_cast<long>(mode.width) - format.fmt.pix.width) +
                                      std::labs(static_cast<long>(mode.height) - format.fmt.pix.height);
                if (!best || distance < bestDistance) {
                    best = &mode;
                    bestDistance = distance;
                }
            }
            width = best->width;
            height = best->height;
        }
        // Clears the caller's request, which is why the wanted size is read before this point.
        format.fmt.pix = {};
        format.fmt.pix.width = static_cast<std::uint32_t>(width);
        format.fmt.pix.height = static_cast<std::uint32_t>(height);
        format.fmt.pix.pixelformat = pixelFormat;
        format.fmt.pix.field = V4L2_FIELD_NONE;
        // Compressed data has no fixed line length, so MJPEG reports 0; YUYV at 640 pixels reports
        // 1280.
        format.fmt.pix.bytesperline = pixelFormat == V4L2_PIX_FMT_YUYV ? static_cast<std::uint32_t>(width * 2) : 0;
        format.fmt.pix.sizeimage = imageSize(pixelFormat, width, height);
        format.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
        // VIDIOC_TRY_FMT gets the same answer but leaves the camera as it was.
        if (request == VIDIOC_S_FMT) {
            pixelFormat_ = pixelFormat;
            width_ = width;
            height_ = height;
            for (const Mode& mode : modes_) {
                if (mode.pixelFormat == pixelFormat && mode.width == width && mode.height == height) {
                    // A new format resets the rate to the lowest its mode has, so VIDIOC_S_PARM
                    // must come after VIDIOC_S_FMT to have a lasting effect.
                    fps_ = mode.rates.back();
                }
            }
        }
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto& parm = *static_cast<v4l2_streamparm*>(argument);
        if (!capture || parm.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
        if (request == VIDIOC_S_PARM) {
            if (streaming_) return EBUSY;
            // A zero interval gives 0 here, and the search below then ends at the lowest rate.
            const int wanted = rateOf(parm.parm.capture.timeperframe);
            for (const Mode& mode : modes_) {
                if (mode.pixelFormat != pixelFormat_ || mode.width != width_ || mode.height != height_) continue;
                // The nearest rate the size has.
                fps_ = mode.rates.front();
                for (const int rate : mode.rates) {
                    // Only a strictly closer rate replaces the current one: a wish for 45 between
                    // 60 and 30 keeps 60.
                    if (std::abs(rate - wanted) < std::abs(fps_ - wanted)) fps_ = rate;
                }
            }
        }
        // Answers with the rate in force, which may differ from the one requested; the program has
        // to read it back.
        parm.parm.capture = {};
        parm.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        parm.parm.capture.timeperframe = intervalOf(fps_);
        parm.parm.capture.readbuffers = 0;
        return 0;
    }
    case VIDIOC_QUERYCTRL:
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL:
        // No flip control, as on most webcams.
        return EINVAL;
    case VIDIOC_REQBUFS: {
        auto& buffers = *static_cast<v4l2_requestbuffers*>(argument);
        if (!capture || buffers.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffers.memory != V4L2_MEMORY_MMAP) {
            return EINVAL;
        }
        // The handle that requested the buffers owns them, and others are turned away until it
        // releases or closes.
        if (owner_ && *owner_ != fd) return EBUSY;
        if (streaming_) return EBUSY;
        // Mapped buffers cannot be replaced: the program must unmap them all before it asks for a
        // new set or for none.
        for (const Buffer& buffer : buffers_) {
            if (buffer.mappings > 0) return EBUSY;
        }
        buffers_.clear();
        queued_.clear();
        done_.clear();
        buffers.capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
        // A count of 0 is the way to give the buffers back; they are gone already at this point,
        // and so is the ownership after it.
        if (buffers.count == 0) {
            owner_.reset();
            return 0;
        }
        // The program gets between 2 and VIDEO_MAX_FRAME buffers whatever it asked for, so a
        // request for 1 returns 2.
        buffers.count = std::clamp<std::uint32_t>(buffers.count, 2, VIDEO_MAX_FRAME);
        buffers_.resize(buffers.count);
        for (Buffer& buffer : buffers_) buffer.memory = Pages(imageSize(pixelFormat_, width_, height_));
        counters_.buffers = buffers.count;
        owner_ = fd;
        return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF: {
        auto& buffer = *static_cast<v4l2_buffer*>(argument);
        if (!capture || buffer.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer.memory != V4L2_MEMORY_MMAP) {
            return EINVAL;
        }
        if (owner_ && *owner_ != fd) return EBUSY;
        std::uint32_t index = buffer.index;
        if (request == VIDIOC_DQBUF) {
            if (!streaming_) return EINVAL;
            // A failed queue reports its error even if filled buffers are waiting.
            if (queueError_) return EIO;
            // Dequeuing does not wait, however the node was opened, since open() ignores its
            // flags. Programs have to poll first.
            if (done_.empty()) return EAGAIN;
            index = done_.front();
            // Filled buffers come back oldest first, which keeps their sequence numbers rising.
            done_.pop_front();
            buffers_[index].state = Buffer::State::dequeued;
        } else if (index >= buffers_.size()) {
            return EINVAL;
        } else if (request == VIDIOC_QBUF) {
            // videobuf2 refuses a buffer that is already queued or not yet dequeued.
            if (buffers_[index].state != Buffer::State::dequeued) return EINVAL;
            buffers_[index].state = Buffer::State::queued;
            queued_.push_back(index);
        }
        // From here the three requests share one answer, describing the buffer as it stands after
        // the change above.
        const Buffer& held = buffers_[index];
        buffer = {};
        buffer.index = index;
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.length = static_cast<std::uint32_t>(held.memory.size());
        // Not a position in memory but a token that mmap() turns back into the index by shifting:
        // buffer 3 gets 3145728. Buffers may therefore be larger than the distance between two
        // tokens.
        buffer.m.offset = index << 20;
        buffer.field = V4L2_FIELD_NONE;
        buffer.bytesused = held.bytesUsed;
        buffer.sequence = held.sequence;
        buffer.timestamp = timevalOf(held.timestamp);
        buffer.flags = held.flags;
        // A query describes the kind of timestamp in general, not the flags left from the last
        // captured frame.
        if (request == VIDIOC_QUERYBUF) {
            buffer.flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE;
        }
        if (held.mappings > 0) buffer.flags |= V4L2_BUF_FLAG_MAPPED;
        if (held.state == Buffer::State::queued) buffer.flags |= V4L2_BUF_FLAG_QUEUED;
        if (held.state == Buffer::State::done) buffer.flags |= V4L2_BUF_FLAG_DONE;
        return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
        const int type = *static_cast<int*>(argument);
        if (!capture || type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
        if (owner_ && *owner_ != fd) return EBUSY;
        if (request == VIDIOC_STREAMON) {
            if (buffers_.empty()) return EINVAL;
            // Starting a running stream succeeds and leaves the sequence and an existing queue
            // error untouched.
            if (streaming_) return 0;
            // Paints and encodes the pictures now, so that this work does not fall into the first
            // capture.
            picturesLocked();
            streaming_ = true;
            sequence_ = 0;
            queueError_ = false;
            // Starts at the highest possible value; captureLocked then only lowers it.
            counters_.fewestQueued = buffers_.size();
            return 0;
        }
        // Every buffer comes back to the program, filled or not.
        streaming_ = false;
        queueError_ = false;
        queued_.clear();
        done_.clear();
        // Frames not yet dequeued are dropped, and the program must queue every buffer again
        // before the next stream can fill any. Mappings remain valid.
        for (Buffer& buffer : buffers_) buffer.state = Buffer::State::dequeued;
        return 0;
    }
    default:
        return ENOTTY;
    }
}

void* EmulatedUVCCamera::mmap(std::size_t length, int, int, int fd, off_t offset) {
    const std::lock_guard lock(mutex_);
    // Undoes the shift by which VIDIOC_QUERYBUF made the offset.
    const auto index = static_cast<std::uint32_t>(offset >> 20);
    if (unplugged_) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    // A shorter length than the buffer's is accepted, a longer one is not.
    if (handles_.count(fd) == 0 || index >= buffers_.size() || length > buffers_[index].memory.size()) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    Buffer& buffer = buffers_[index];
    // The count is what keeps VIDIOC_REQBUFS from replacing the memory and makes freeBuffersLocked
    // preserve it.
    ++buffer.mappings;
    return buffer.memory.data();
}

// Finds the buffer by its start address and ignores the length, so a mapping can only be released
// as a whole. This still works after unplugging.
int EmulatedUVCCamera::munmap(void* address, std::size_t) {
    const std::lock_guard lock(mutex_);
    for (Buffer& buffer : buffers_) {
        if (buffer.memory.data() == address && buffer.mappings > 0) {
            --buffer.mappings;
            return 0;
        }
    }
    // Memory whose owner closed while it was mapped.
    const auto orphan = std::find_if(orphans_.begin(), orphans_.end(),
                                     [&](const Pages& memory) { return memory.data() == address; });
    if (orphan == orphans_.end()) {
        errno = EINVAL;
        return -1;
    }
    orphans_.erase(orphan);
    return 0;
}

bool EmulatedUVCCamera::readyLocked(int fd, const Handle& handle) const { return eventsLocked(fd, handle) != 0; }

short EmulatedUVCCamera::eventsLocked(int fd, const Handle& handle) const {
    // v4l2_poll on an unregistered device.
    if (unplugged_) return POLLERR | POLLHUP | POLLPRI;
    // The metadata node and handles that own no buffers have no events, so polling them just runs
    // into the timeout.
    if (handle.node != 0 || !owner_ || *owner_ != fd) return 0;
    // vb2_core_poll: an error or a queue that does not stream is an error.
    if (!streaming_ || queueError_) return POLLERR;
    return done_.empty() ? 0 : POLLIN | POLLRDNORM;
}

void EmulatedUVCCamera::signalLocked() {
    // Each handle's eventfd is readable exactly while the handle has events.
    for (auto& [fd, handle] : handles_) {
        const bool ready = readyLocked(fd, handle);
        // Acts on changes only. Repeated writes would add up in the eventfd's counter, and a read
        // from an empty one would fail.
        if (ready == handle.signalled) continue;
        std::uint64_t value = 1;
        if (ready) {
            // Adding 1 makes the descriptor readable; the read in the other branch sets the
            // counter back to 0 in one go.
            [[maybe_unused]] const auto written = ::write(fd, &value, sizeof value);
        } else {
            [[maybe_unused]] const auto read = ::read(fd, &value, sizeof value);
        }
        handle.signalled = ready;
    }
}

// The real poll sleeps on the eventfds, but those can only say "readable", so the result is then
// replaced by the device's own events. Callers have to ask for POLLIN to be woken. Descriptors
// that do not belong to the camera keep the system's answer.
int EmulatedUVCCamera::poll(pollfd* fds, nfds_t count, int timeoutMilliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        const int polled = ::poll(fds, count, timeoutMilliseconds);
        if (polled < 0) return polled;
        int ready = 0;
        {
            const std::lock_guard lock(mutex_);
            for (nfds_t i = 0; i < count; ++i) {
                const auto found = handles_.find(fds[i].fd);
                if (found != handles_.end()) {
                    const short events = eventsLocked(found->first, found->second);
                    // Errors and hang-ups are reported even when not asked for, as poll does. With
                    // POLLIN requested on an unplugged camera, POLLERR and POLLHUP remain and
                    // POLLPRI is dropped.
                    fds[i].revents = static_cast<short>(events & (fds[i].events | POLLERR | POLLHUP));
                }
                if (fds[i].revents != 0) ++ready;
            }
        }
        if (ready > 0 || polled == 0 || timeoutMilliseconds == 0) return ready;
        // Readiness that was taken back between the two looks: wait again.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative timeout means waiting without limit, so it skips the deadline. Otherwise the
        // next round gets only the time left, and less than a whole millisecond counts as none.
        if (timeoutMilliseconds > 0) {
            if (left.count() <= 0) return 0;
            timeoutMilliseconds = static_cast<int>(left.count());
        }
    }
}

// MARK: The test's side

void EmulatedUVCCamera::refuseOpens(int error) {
    const std::lock_guard lock(mutex_);
    openError_ = error;
}

// The error applies to this request on both nodes until it is lifted by passing 0.
void EmulatedUVCCamera::refuseRequest(unsigned long request, int error) {
    const std::lock_guard lock(mutex_);
    if (error == 0) {
        refusedRequests_.erase(request);
    } else {
        refusedRequests_[request] = error;
    }
}

// Returns the loop of pictures for a size, or for the current format's size when none is given.
// They are made on first use and kept per pixel format and size, so later captures only copy.
const std::vector<std::vector<std::uint8_t>>& EmulatedUVCCamera::picturesLocked(int width, int height) {
    if (width <= 0 || height <= 0) {
        width = width_;
        height = height_;
    }
    auto& pictures = pictures_[{pixelFormat_, width, height}];
    if (pictures.empty()) {
        for (std::uint32_t number = 0; number < pictureLoop; ++number) {
            const VideoFrame frame = picture(width, height, number);
            pictures.push_back(pixelFormat_ == V4L2_PIX_FMT_YUYV ? packedYUYV(frame) : jpegOf(frame));
        }
    }
    return pictures;
}

// Exposes one frame at once: with no buffer queued the frame is lost, not delayed.
EmulatedUVCCamera::Outcome EmulatedUVCCamera::capture(Exposure exposure) {
    Outcome outcome = Outcome::notStreaming;
    {
        const std::lock_guard lock(mutex_);
        outcome = captureLocked(exposure);
        signalLocked();
    }
    changed_.notify_all();
    return outcome;
}

EmulatedUVCCamera::Outcome EmulatedUVCCamera::captureWhenFree(Exposure exposure, double timeoutSeconds) {
    Outcome outcome = Outcome::notStreaming;
    {
        std::unique_lock lock(mutex_);
        // Waiting releases the mutex, so the program can queue a buffer meanwhile. After a timeout
        // the capture is tried all the same and then reports the frame as lost.
        changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                          [&] { return unplugged_ || !streaming_ || !queued_.empty(); });
        outcome = captureLocked(exposure);
        signalLocked();
    }
    changed_.notify_all();
    return outcome;
}

EmulatedUVCCamera::Outcome EmulatedUVCCamera::captureLocked(const Exposure& exposure) {
    if (unplugged_ || !streaming_) return Outcome::notStreaming;
    // The number is used up before a buffer is looked for, so a lost frame leaves a gap: if frame
    // 5 finds no buffer, the next one delivered is 6.
    const std::uint32_t sequence = sequence_++;
    // Measured before this frame takes its buffer, so 0 means that a frame was lost.
    counters_.fewestQueued = std::min(counters_.fewestQueued, queued_.size());
    if (queued_.empty()) {
        ++counters_.lostForWantOfBuffer;
        return Outcome::lost;
    }
    const std::uint32_t index = queued_.front();
    queued_.pop_front();
    Buffer& buffer = buffers_[index];
    // A frame may differ in size from the agreed format, which lets a test play a camera that does
    // not keep to it.
    const int width = exposure.width > 0 ? exposure.width : width_;
    const int height = exposure.height > 0 ? exposure.height : height_;
    std::vector<std::uint8_t>& inMostScans = picturesInMostScans_[{width, height}];
    // Made on first use and then kept per size, since the encoding happens under the mutex.
    if (exposure.inMostScans && inMostScans.empty()) inMostScans = jpegInMostScans(width, height, true);
    const std::vector<std::uint8_t>& image =
        exposure.inMostScans ? inMostScans : picturesLocked(exposure.width, exposure.height)[sequence % pictureLoop];
    // A picture larger than the buffer is cut off rather than written past its end.
    const std::size_t size = std::min(image.size(), buffer.memory.size());
    std::copy_n(image.begin(), size, buffer.memory.data());
    if (exposure.headerWidth > 0 && exposure.headerHeight > 0) {
        // Changes the copy in the buffer only; the stored picture stays intact for later frames.
        stateFrameSize(buffer.memory.data(), size, exposure.headerWidth, exposure.headerHeight);
    }
    // Corrupt and truncated frames both report half their bytes, but only a corrupt one also gets
    // the error flag below. A truncated frame looks valid until it is decoded.
    buffer.bytesUsed = static_cast<std::uint32_t>(exposure.corrupt || exposure.truncated ? size / 2 : size);
    // An explicit count overrides everything above and is not checked against the buffer.
    if (exposure.bytesUsed) buffer.bytesUsed = *exposure.bytesUsed;
    buffer.sequence = sequence;
    buffer.flags = V4L2_BUF_FLAG_TSTAMP_SRC_SOE |
                   (exposure.wallClock ? V4L2_BUF_FLAG_TIMESTAMP_UNKNOWN : V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
    if (exposure.corrupt) buffer.flags |= V4L2_BUF_FLAG_ERROR;
    // Wall-clock frames carry the time of day and are flagged as of unknown clock; neither the
    // given host time nor the clock jump applies to them.
    if (exposure.wallClock) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        buffer.timestamp = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    } else {
        buffer.timestamp = exposure.hostTime.value_or(HostClock::now()) + clockJump_;
    }
    buffer.state = Buffer::State::done;
    // Only the queue changes here; the callers signal the handles and wake waiting threads.
    done_.push_back(index);
    ++counters_.filled;
    return Outcome::filled;
}

// Makes the picture for the current size ahead of time, so that the first capture that needs it
// does not hold the mutex while encoding.
void EmulatedUVCCamera::writeInMostScans() {
    const std::lock_guard lock(mutex_);
    std::vector<std::uint8_t>& picture = picturesInMostScans_[{width_, height_}];
    if (picture.empty()) picture = jpegInMostScans(width_, height_, true);
}

// Skips sequence numbers without touching a buffer: if the next frame would be 5, losing 3 makes
// it 8. These losses are counted apart from those for want of a buffer.
void EmulatedUVCCamera::loseFrames(std::uint32_t count) {
    const std::lock_guard lock(mutex_);
    sequence_ += count;
    counters_.lostOnTheLink += count;
}

// Jumps add up, so two of 0.5 s shift later frames by 1 s, and starting a stream again does not
// reset them. Frames already filled keep their time.
void EmulatedUVCCamera::jumpClock(double seconds) {
    const std::lock_guard lock(mutex_);
    clockJump_ += seconds;
}

// From now on open fails with ENOENT, ioctl and mmap with ENODEV, and poll reports an error.
// Closing and unmapping go on working, so the program can still clean up.
void EmulatedUVCCamera::unplug() {
    {
        const std::lock_guard lock(mutex_);
        unplugged_ = true;
        signalLocked();
    }
    changed_.notify_all();
}

// Poll then reports POLLERR and dequeuing fails with EIO until the program stops the stream, which
// clears the error.
void EmulatedUVCCamera::failQueue() {
    {
        const std::lock_guard lock(mutex_);
        queueError_ = true;
        signalLocked();
    }
    changed_.notify_all();
}

// Also waits for a queued buffer, because a stream that has just started may not have one and
// would lose the first frame. Returns false on a timeout.
bool EmulatedUVCCamera::waitUntilStreaming(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                             [&] { return streaming_ && !queued_.empty(); });
}

// True once no buffer is filled or in the program's hands, that is, when it has returned every
// frame it took.
bool EmulatedUVCCamera::waitUntilAllQueued(double timeoutSeconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                             [&] { return streaming_ && queued_.size() == buffers_.size(); });
}

void EmulatedUVCCamera::runSensor(double fps) {
    // A running sensor must be joined first: assigning to a std::thread that is still joinable
    // ends the process.
    stopSensor();
    {
        const std::lock_guard lock(mutex_);
        sensorStop_ = false;
    }
    sensor_ = std::thread([this, fps] {
        const double period = 1.0 / fps;
        const double first = HostClock::now() + period;
        for (std::uint64_t number = 0;; ++number) {
            // Each time is computed from the first one, so rounding and late wake-ups do not add
            // up: at 30 fps frame 90 is due exactly 3 s after the first. After a delay the wait is
            // 0 and the missed frames follow at once.
            const double due = first + static_cast<double>(number) * period;
            {
                std::unique_lock lock(mutex_);
                const auto wait = std::chrono::duration<double>(std::max(0.0, due - HostClock::now()));
                // Other users of changed_ wake this wait too; the predicate sends it back to sleep
                // unless the sensor is to stop. The mutex is free while it sleeps.
                if (changed_.wait_for(lock, wait, [&] { return sensorStop_; })) return;
                // The frame carries the time it was due, not the time the thread woke up, so
                // timestamps stay evenly spaced on a busy machine.
                captureLocked({due, false, false});
                signalLocked();
            }
            changed_.notify_all();
        }
    });
    pthread_setname_np(sensor_.native_handle(), "divor-emu-sensor");
}

void EmulatedUVCCamera::stopSensor() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex, so the thread cannot miss it between checking the flag and going to
        // sleep.
        sensorStop_ = true;
    }
    changed_.notify_all();
    // Joined without the mutex, which the thread needs in order to finish. With no thread running
    // this does nothing, so repeated calls are fine.
    if (sensor_.joinable()) sensor_.join();
}

// Returns a copy taken under the mutex, so its numbers belong together. Starting a new stream
// resets only fewestQueued; the other counts run on.
EmulatedUVCCamera::Counters EmulatedUVCCamera::counters() const {
    const std::lock_guard lock(mutex_);
    return counters_;
}

std::uint32_t EmulatedUVCCamera::pixelFormat() const {
    const std::lock_guard lock(mutex_);
    return pixelFormat_;
}

int EmulatedUVCCamera::width() const {
    const std::lock_guard lock(mutex_);
    return width_;
}

int EmulatedUVCCamera::height() const {
    const std::lock_guard lock(mutex_);
    return height_;
}

// The rate agreed through the format and VIDIOC_S_PARM; runSensor may deliver frames at another
// one.
double EmulatedUVCCamera::framesPerSecond() const {
    const std::lock_guard lock(mutex_);
    return fps_;
}
