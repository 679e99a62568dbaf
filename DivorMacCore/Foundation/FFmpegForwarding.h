#pragma once
// Defines FFmpeg's function `name` under its own name and signature, calling
// through to the real one in `library` (FFmpegLibraries::Library) as FFmpeg
// is opened on first use. The definition repeats FFmpeg's declaration, so the
// compiler rejects a signature written differently. Include FFmpeg's header
// that declares `name` first.
#include <bit>

#include "DivorMacCore/Foundation/FFmpegLibraries.h"

#define DIVOR_FFMPEG_FORWARD(library, result, name, parameters, arguments)                                      \
    extern "C" result name parameters {                                                                         \
        static const auto real = std::bit_cast<decltype(&::name)>(                                              \
            FFmpegLibraries::function(FFmpegLibraries::Library::library, #name));                               \
        return real arguments;                                                                                  \
    }
