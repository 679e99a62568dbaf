// Stands in for FFmpeg's scaling library in the tests that hand the program a
// library which opens but lacks one function it calls: it defines every other
// scaling function of the program's list and leaves out sws_getContext. None
// of them may run: a program that calls one has already failed its start
// check.
#include <cstdlib>

#include "DivorMacCore/Foundation/FFmpegFunctionList.h"

#define DIVOR_STAND_IN_avutil(name)
#define DIVOR_STAND_IN_avcodec(name)
#define DIVOR_STAND_IN_avformat(name)
#define DIVOR_STAND_IN_swscale(name) \
    extern "C" [[noreturn]] void name() { std::abort(); }
#define DIVOR_STAND_IN(library, result, name, parameters, arguments) DIVOR_STAND_IN_##library(name)

// The one function left out takes a name no caller asks for.
#define sws_getContext divor_test_left_out_sws_getContext
DIVOR_FFMPEG_FUNCTIONS(DIVOR_STAND_IN)
#undef sws_getContext
