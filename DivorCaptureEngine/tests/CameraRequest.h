#pragma once
// A collection configuration that asks the camera for one format, seeded so
// nothing else in it is drawn at random. The camera tests share it rather than
// keep copies, which would meet when the test program compiles as unity units.
#include <cstdint>

#include "DivorMacCore/Protocol/CollectionConfig.h"

inline CollectionConfig cameraRequest(int width, int height, int fps) {
    CollectionConfig config(std::uint64_t{1});
    config.cameraWidth = width;
    config.cameraHeight = height;
    config.cameraFPS = fps;
    return config;
}
