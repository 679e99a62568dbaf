// FFmpeg's functions that only tests and their helpers call, opened on first
// use like the program's own: the program does not carry them.
#include "DivorMacCore/Foundation/FFmpegForwarding.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

// Each entry gives the library, the return type, the function's name, its parameter list and the
// argument list that passes those parameters on. Both lists stand in parentheses so that their
// commas do not split them: the four parameters of av_opt_set reach X as one macro argument. The
// names in the second list must repeat those of the first, in the same order. The list itself
// generates nothing until a macro is given for X. The library must be the one that exports the
// function, so av_opt_set stands under avutil and avio_open under avformat.
#define DIVOR_FFMPEG_TEST_FUNCTIONS(X)                                                                              \
    X(avutil, int, av_buffer_is_writable, (const AVBufferRef* buffer), (buffer))                                    \
    X(avutil, AVBufferRef*, av_buffer_ref, (const AVBufferRef* buffer), (buffer))                                   \
    X(avutil, void, av_buffer_unref, (AVBufferRef * *buffer), (buffer))                                             \
    X(avutil, const char*, av_color_primaries_name, (enum AVColorPrimaries primaries), (primaries))                 \
    X(avutil, const char*, av_color_range_name, (enum AVColorRange range), (range))                                 \
    X(avutil, const char*, av_color_space_name, (enum AVColorSpace space), (space))                                 \
    X(avutil, const char*, av_color_transfer_name, (enum AVColorTransferCharacteristic transfer), (transfer))       \
    X(avutil, AVBufferRef*, av_frame_get_plane_buffer, (AVFrame * frame, int plane), (frame, plane))                \
    X(avutil, const char*, av_get_pix_fmt_name, (enum AVPixelFormat format), (format))                              \
    X(avutil, int, av_opt_set, (void* object, const char* name, const char* value, int searchFlags),                \
      (object, name, value, searchFlags))                                                                           \
    X(avutil, int, av_pix_fmt_get_chroma_sub_sample, (enum AVPixelFormat format, int* horizontal, int* vertical),   \
      (format, horizontal, vertical))                                                                               \
    X(avcodec, const char*, avcodec_get_name, (enum AVCodecID id), (id))                                            \
    X(avcodec, int, avcodec_parameters_to_context, (AVCodecContext * context, const AVCodecParameters* parameters), \
      (context, parameters))                                                                                        \
    X(avformat, int, av_find_best_stream,                                                                           \
      (AVFormatContext * context, enum AVMediaType type, int wanted, int related, const AVCodec** decoder,          \
       int flags),                                                                                                  \
      (context, type, wanted, related, decoder, flags))                                                             \
    X(avformat, int, av_interleaved_write_frame, (AVFormatContext * context, AVPacket* packet), (context, packet))  \
    X(avformat, int, avio_closep, (AVIOContext * *context), (context))                                              \
    X(avformat, int, avio_open, (AVIOContext * *context, const char* url, int flags), (context, url, flags))

// Applies the forwarding macro to each of the 17 entries, once for the whole test build of this
// source. No separators stand between the entries and no semicolon follows, so every expansion has
// to be complete in itself. A test that calls a further FFmpeg function which the program does not
// forward needs an entry in the list above, not a second expansion here.
DIVOR_FFMPEG_TEST_FUNCTIONS(DIVOR_FFMPEG_FORWARD)
