// The first reader of every byte a camera sends: whatever the bytes, it reads
// them in one pass and its verdict agrees with what it counted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "DivorCaptureEngine/CameraJPEGLayout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const CameraJPEGLayout layout = CameraJPEGLayout::of(data, size);
    const std::string coding = layout.coding();
    using V = CameraJPEGLayout::Verdict;
    const bool sequential = layout.frameMarker == 0xC0 || layout.frameMarker == 0xC1;
    const bool fits = layout.frameHeaders == 1 && sequential && layout.components >= 1 && layout.components <= 4 &&
                      layout.componentsInScans <= layout.components;
    // A verdict that let through what its counts refuse would hand a decoder
    // an image no webcam sends.
    if (layout.verdict == V::webcamCoding && !fits) __builtin_trap();
    if (layout.verdict == V::otherCoding && fits) __builtin_trap();
    if (layout.verdict == V::noFrameHeader && layout.frameHeaders != 0) __builtin_trap();
    if (layout.scans > 0 && layout.frameHeaders == 0) __builtin_trap();
    if (coding.empty() || layout.width < 0 || layout.height < 0) __builtin_trap();
    return 0;
}
