#pragma once
// Every FFmpeg function the program calls, directly or through the inline
// functions of FFmpeg's headers (those only tests call are defined with the
// tests, in DivorMacCore/tests/ffmpeg-test-functions): its library, result,
// name, parameters and the arguments passed on. FFmpegLibraries.cpp defines
// each under FFmpeg's declaration, so the compiler rejects any signature
// written here differently; av_log and av_log_set_callback are defined there
// by hand. Include FFmpeg's headers first to expand the parameters; a user of
// the names alone needs none.
#define DIVOR_FFMPEG_FUNCTIONS(X)                                                                                    \
    X(avutil, AVBufferRef*, av_buffer_create,                                                                        \
      (uint8_t * data, size_t size, void (*release)(void* opaque, uint8_t* data), void* opaque, int flags),          \
      (data, size, release, opaque, flags))                                                                          \
    X(avutil, void, av_dict_free, (AVDictionary * *dictionary), (dictionary))                                        \
    X(avutil, int, av_dict_set, (AVDictionary * *dictionary, const char* key, const char* value, int flags),         \
      (dictionary, key, value, flags))                                                                               \
    X(avutil, AVFrame*, av_frame_alloc, (void), ())                                                                  \
    X(avutil, void, av_frame_free, (AVFrame * *frame), (frame))                                                      \
    X(avutil, int, av_frame_get_buffer, (AVFrame * frame, int align), (frame, align))                                \
    X(avutil, int, av_frame_make_writable, (AVFrame * frame), (frame))                                               \
    X(avutil, void, av_frame_unref, (AVFrame * frame), (frame))                                                      \
    X(avutil, void, av_free, (void* pointer), (pointer))                                                             \
    X(avutil, void, av_freep, (void* pointer), (pointer))                                                            \
    X(avutil, void, av_image_copy_plane,                                                                             \
      (uint8_t * destination, int destinationLineSize, const uint8_t* source, int sourceLineSize, int byteWidth,     \
       int height),                                                                                                  \
      (destination, destinationLineSize, source, sourceLineSize, byteWidth, height))                                 \
    X(avutil, int, av_log_format_line2,                                                                              \
      (void* context, int level, const char* format, va_list arguments, char* line, int lineSize,                    \
       int* printPrefix),                                                                                            \
      (context, level, format, arguments, line, lineSize, printPrefix))                                              \
    X(avutil, void*, av_malloc, (size_t size), (size))                                                               \
    X(avutil, int64_t, av_rescale_q, (int64_t value, AVRational from, AVRational to), (value, from, to))             \
    X(avutil, int, av_strerror, (int error, char* text, size_t size), (error, text, size))                           \
    X(avutil, void, av_vlog, (void* context, int level, const char* format, va_list arguments),                      \
      (context, level, format, arguments))                                                                           \
    X(avcodec, AVPacket*, av_packet_alloc, (void), ())                                                               \
    X(avcodec, void, av_packet_free, (AVPacket * *packet), (packet))                                                 \
    X(avcodec, void, av_packet_move_ref, (AVPacket * destination, AVPacket* source), (destination, source))          \
    X(avcodec, void, av_packet_rescale_ts, (AVPacket * packet, AVRational from, AVRational to),                      \
      (packet, from, to))                                                                                            \
    X(avcodec, void, av_packet_unref, (AVPacket * packet), (packet))                                                 \
    X(avcodec, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec))                             \
    X(avcodec, const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id))                                      \
    X(avcodec, const AVCodec*, avcodec_find_encoder, (enum AVCodecID id), (id))                                      \
    X(avcodec, const AVCodec*, avcodec_find_encoder_by_name, (const char* name), (name))                             \
    X(avcodec, void, avcodec_free_context, (AVCodecContext * *context), (context))                                   \
    X(avcodec, int, avcodec_open2, (AVCodecContext * context, const AVCodec* codec, AVDictionary** options),         \
      (context, codec, options))                                                                                     \
    X(avcodec, int, avcodec_parameters_copy, (AVCodecParameters * destination, const AVCodecParameters* source),     \
      (destination, source))                                                                                         \
    X(avcodec, int, avcodec_parameters_from_context,                                                                 \
      (AVCodecParameters * parameters, const AVCodecContext* context), (parameters, context))                        \
    X(avcodec, int, avcodec_receive_frame, (AVCodecContext * context, AVFrame* frame), (context, frame))             \
    X(avcodec, int, avcodec_receive_packet, (AVCodecContext * context, AVPacket* packet), (context, packet))         \
    X(avcodec, int, avcodec_send_frame, (AVCodecContext * context, const AVFrame* frame), (context, frame))          \
    X(avcodec, int, avcodec_send_packet, (AVCodecContext * context, const AVPacket* packet), (context, packet))      \
    X(avformat, int, av_read_frame, (AVFormatContext * context, AVPacket* packet), (context, packet))                \
    X(avformat, int, av_write_frame, (AVFormatContext * context, AVPacket* packet), (context, packet))               \
    X(avformat, int, av_write_trailer, (AVFormatContext * context), (context))                                       \
    X(avformat, int, avformat_alloc_output_context2,                                                                 \
      (AVFormatContext * *context, const AVOutputFormat* format, const char* formatName, const char* fileName),      \
      (context, format, formatName, fileName))                                                                       \
    X(avformat, void, avformat_close_input, (AVFormatContext * *context), (context))                                 \
    X(avformat, int, avformat_find_stream_info, (AVFormatContext * context, AVDictionary** options),                 \
      (context, options))                                                                                            \
    X(avformat, void, avformat_free_context, (AVFormatContext * context), (context))                                 \
    X(avformat, AVStream*, avformat_new_stream, (AVFormatContext * context, const AVCodec* codec), (context, codec)) \
    X(avformat, int, avformat_open_input,                                                                            \
      (AVFormatContext * *context, const char* url, const AVInputFormat* format, AVDictionary** options),            \
      (context, url, format, options))                                                                               \
    X(avformat, int, avformat_write_header, (AVFormatContext * context, AVDictionary** options), (context, options)) \
    X(avformat, AVIOContext*, avio_alloc_context,                                                                    \
      (unsigned char* buffer, int bufferSize, int writeFlag, void* opaque,                                           \
       int (*readPacket)(void* opaque, uint8_t* buffer, int size),                                                   \
       int (*writePacket)(void* opaque, uint8_t* buffer, int size),                                                  \
       int64_t (*seek)(void* opaque, int64_t offset, int whence)),                                                   \
      (buffer, bufferSize, writeFlag, opaque, readPacket, writePacket, seek))                                        \
    X(avformat, void, avio_context_free, (AVIOContext * *context), (context))                                        \
    X(avformat, void, avio_flush, (AVIOContext * context), (context))                                                \
    X(swscale, void, sws_freeContext, (struct SwsContext * context), (context))                                      \
    X(swscale, struct SwsContext*, sws_getCachedContext,                                                             \
      (struct SwsContext * context, int sourceWidth, int sourceHeight, enum AVPixelFormat sourceFormat,              \
       int width, int height, enum AVPixelFormat format, int flags, SwsFilter* sourceFilter,                         \
       SwsFilter* filter, const double* parameters),                                                                 \
      (context, sourceWidth, sourceHeight, sourceFormat, width, height, format, flags, sourceFilter, filter,         \
       parameters))                                                                                                  \
    X(swscale, const int*, sws_getCoefficients, (int colorspace), (colorspace))                                      \
    X(swscale, struct SwsContext*, sws_getContext,                                                                   \
      (int sourceWidth, int sourceHeight, enum AVPixelFormat sourceFormat, int width, int height,                    \
       enum AVPixelFormat format, int flags, SwsFilter* sourceFilter, SwsFilter* filter,                             \
       const double* parameters),                                                                                    \
      (sourceWidth, sourceHeight, sourceFormat, width, height, format, flags, sourceFilter, filter, parameters))     \
    X(swscale, int, sws_scale,                                                                                       \
      (struct SwsContext * context, const uint8_t* const source[], const int sourceStride[], int sliceY,             \
       int sliceHeight, uint8_t* const destination[], const int destinationStride[]),                                \
      (context, source, sourceStride, sliceY, sliceHeight, destination, destinationStride))                          \
    X(swscale, int, sws_setColorspaceDetails,                                                                        \
      (struct SwsContext * context, const int inverseTable[4], int sourceRange, const int table[4], int range,       \
       int brightness, int contrast, int saturation),                                                                \
      (context, inverseTable, sourceRange, table, range, brightness, contrast, saturation))
