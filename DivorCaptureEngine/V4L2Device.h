#pragma once
// One V4L2 device node. Used from one thread at a time; the dequeue thread
// owns it while a camera session streams.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DivorCaptureEngine/CameraFormatSelection.h"
#include "DivorCaptureEngine/V4L2Kernel.h"

// A pixel format of the camera with one of its frame sizes, in the device's order.
struct V4L2Format {
    std::uint32_t pixelFormat = 0;  // V4L2 fourcc
    CameraFormatCapabilities capabilities;
};

struct V4L2Capability {
    std::string card;     // the camera's name
    std::string busInfo;  // where it is attached; stable while it stays plugged in
    bool canCapture = false;
    bool canStream = false;
};

class V4L2Device final {
public:
    // Opens read-write and non-blocking through `kernel`; throws
    // std::system_error carrying errno.
    explicit V4L2Device(std::string path, std::shared_ptr<V4L2Kernel> kernel = systemV4L2Kernel());
    ~V4L2Device();
    V4L2Device(const V4L2Device&) = delete;
    V4L2Device& operator=(const V4L2Device&) = delete;

    const std::string& path() const { return path_; }
    int descriptor() const { return fd_; }
    V4L2Kernel& kernel() const { return *kernel_; }

    // ioctl retried while interrupted; returns 0 or the errno.
    int control(unsigned long request, void* argument) const;

    // Throws std::system_error when the node does not answer.
    V4L2Capability capability() const;

    // Every frame size of the pixel formats we can turn into yuv420p (YUYV,
    // MJPEG), with its frame-rate ranges.
    std::vector<V4L2Format> captureFormats() const;

    static bool isSupportedPixelFormat(std::uint32_t pixelFormat);

    // The rate of a frame interval (seconds as a fraction); 0 for a zero interval.
    static double framesPerSecond(std::uint32_t intervalNumerator, std::uint32_t intervalDenominator);

private:
    std::string path_;
    std::shared_ptr<V4L2Kernel> kernel_;
    int fd_ = -1;
};
