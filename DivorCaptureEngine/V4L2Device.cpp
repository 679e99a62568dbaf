/*
 * Opens a V4L2 node and asks it what it is and which formats, sizes and frame rates it offers. The
 * ioctls here go through control, which turns a result into 0 or an errno: capability throws on an
 * error, while the enumerations take one as the end of the list. captureFormats nests three such
 * enumerations, pixel formats, then sizes, then frame intervals, and the inner ones depend on what
 * the outer ones found.
 */
#include "DivorCaptureEngine/V4L2Device.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

namespace {

struct OfferedSize {
    int width;
    int height;
};

// Sizes offered for drivers that describe their sizes as a range rather than a list.
constexpr OfferedSize commonSizes[] = {{3840, 2160}, {2560, 1440}, {1920, 1080}, {1600, 1200}, {1280, 960},
                                     {1280, 720},  {1024, 768},  {800, 600},   {640, 480},   {320, 240}};

// Driver text fills a fixed array and may lack a terminating NUL when it uses the whole field, so
// the length is bounded by the capacity.
std::string fixedText(const unsigned char* bytes, std::size_t capacity) {
    const auto* text = reinterpret_cast<const char*>(bytes);
    return std::string(text, strnlen(text, capacity));
}

double rateOf(const v4l2_fract& interval) {
    return V4L2Device::framesPerSecond(interval.numerator, interval.denominator);
}

// Steps count from the minimum, not from zero: with a minimum width of 48 and a step of 32, 640 is
// refused because 592 is not a multiple of 32. The range test comes first so the unsigned
// subtractions cannot wrap, and a step of 0 skips the modulo, which would divide by zero.
bool fitsStepwise(const v4l2_frmsize_stepwise& s, OfferedSize size) {
    const auto w = static_cast<std::uint32_t>(size.width);
    const auto h = static_cast<std::uint32_t>(size.height);
    if (w < s.min_width || w > s.max_width || h < s.min_height || h > s.max_height) return false;
    const bool widthOnStep = s.step_width == 0 || (w - s.min_width) % s.step_width == 0;
    const bool heightOnStep = s.step_height == 0 || (h - s.min_height) % s.step_height == 0;
    return widthOnStep && heightOnStep;
}

}  // namespace

V4L2Device::V4L2Device(std::string path, std::shared_ptr<V4L2Kernel> kernel)
    : path_(std::move(path)), kernel_(std::move(kernel)) {
    fd_ = kernel_->open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // A throwing constructor runs no destructor, so close is never called with a failed
    // descriptor.
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path_);
}

V4L2Device::~V4L2Device() { kernel_->close(fd_); }

int V4L2Device::control(unsigned long request, void* argument) const {
    int result = 0;
    do {
        // Only EINTR repeats the call; other errors, EAGAIN on this non-blocking descriptor
        // included, go straight back to the caller.
        result = kernel_->ioctl(fd_, request, argument);
    } while (result < 0 && errno == EINTR);
    return result < 0 ? errno : 0;
}

V4L2Capability V4L2Device::capability() const {
    v4l2_capability cap{};
    if (const int error = control(VIDIOC_QUERYCAP, &cap)) {
        throw std::system_error(error, std::generic_category(), "VIDIOC_QUERYCAP " + path_);
    }
    // A node of a multi-node device reports its own abilities in device_caps.
    const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    return V4L2Capability{fixedText(cap.card, sizeof cap.card), fixedText(cap.bus_info, sizeof cap.bus_info),
                          (caps & V4L2_CAP_VIDEO_CAPTURE) != 0, (caps & V4L2_CAP_STREAMING) != 0};
}

double V4L2Device::framesPerSecond(std::uint32_t intervalNumerator, std::uint32_t intervalDenominator) {
    if (intervalNumerator == 0) return 0;
    const double fps = static_cast<double>(intervalDenominator) / static_cast<double>(intervalNumerator);
    // Intervals given in 100 ns units (333333/10000000) mean a whole rate;
    // 29.97 (1001/30000) stays what it is.
    const double whole = std::round(fps);
    // 10000000/333333 is about 30.00003 and becomes 30; 30000/1001 is about 29.97003, too far from
    // 30 to be rounded.
    return std::abs(fps - whole) < 0.0005 ? whole : fps;
}

bool V4L2Device::isSupportedPixelFormat(std::uint32_t pixelFormat) {
    return pixelFormat == V4L2_PIX_FMT_YUYV || pixelFormat == V4L2_PIX_FMT_MJPEG || pixelFormat == V4L2_PIX_FMT_JPEG;
}

// Does not throw on a failed ioctl: a node that refuses the first format query yields an empty
// list.
std::vector<V4L2Format> V4L2Device::captureFormats() const {
    std::vector<V4L2Format> formats;
    const auto rangesOf = [&](std::uint32_t pixelFormat, OfferedSize size) {
        std::vector<FrameRateRange> ranges;
        v4l2_frmivalenum interval{};
        interval.pixel_format = pixelFormat;
        interval.width = static_cast<std::uint32_t>(size.width);
        interval.height = static_cast<std::uint32_t>(size.height);
        for (interval.index = 0; control(VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0; ++interval.index) {
            if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
                const double fps = rateOf(interval.discrete);
                ranges.push_back({fps, fps});
            } else {
                // The longest interval is the slowest rate.
                ranges.push_back({rateOf(interval.stepwise.max), rateOf(interval.stepwise.min)});
                // One entry describes the whole range, so there is no further index to ask for.
                // Intervals from 1/30 to 1/5 s give the range 5 to 30 fps.
                break;
            }
        }
        return ranges;
    };
    v4l2_fmtdesc description{};
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (description.index = 0; control(VIDIOC_ENUM_FMT, &description) == 0; ++description.index) {
        const std::uint32_t pixelFormat = description.pixelformat;
        if (!isSupportedPixelFormat(pixelFormat)) continue;
        std::vector<OfferedSize> sizes;
        v4l2_frmsizeenum frameSize{};
        frameSize.pixel_format = pixelFormat;
        for (frameSize.index = 0; control(VIDIOC_ENUM_FRAMESIZES, &frameSize) == 0; ++frameSize.index) {
            if (frameSize.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                sizes.push_back({static_cast<int>(frameSize.discrete.width), static_cast<int>(frameSize.discrete.height)});
                continue;
            }
            for (const OfferedSize size : commonSizes) {
                if (fitsStepwise(frameSize.stepwise, size)) sizes.push_back(size);
            }
            // A size range also comes as a single entry. From 320x240 to 1280x720 in steps of 8 it
            // yields 1280x720, 800x600, 640x480 and 320x240.
            break;
        }
        for (const OfferedSize size : sizes) {
            // A size whose intervals the driver does not list is still offered, with empty ranges.
            formats.push_back({pixelFormat, {size.width, size.height, rangesOf(pixelFormat, size)}});
        }
    }
    return formats;
}
