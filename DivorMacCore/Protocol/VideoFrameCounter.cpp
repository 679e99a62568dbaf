/*
 * Counts the packets of one video stream, since the demuxer hands out exactly one stored frame per
 * video packet. The path is checked and opened once, and the demuxer then reads through that
 * descriptor, which must stay open until counting ends. Errors from the library and from this code
 * leave as the same exception type, told apart by domain.
 */
#include "DivorMacCore/Protocol/VideoFrameCounter.h"

#include <limits>
#include <memory>

#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Foundation/PlainFile.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

VideoFrameCounterError::VideoFrameCounterError(std::string domain_, int code_, const std::string& description)
    : std::runtime_error(description), domain(std::move(domain_)), code(code_) {}

namespace {

// The library call wants the address of the pointer and nulls it; here that is only the deleter's
// own copy.
struct CloseInput {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using FormatContext = std::unique_ptr<AVFormatContext, CloseInput>;

struct FreePacket {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, FreePacket>;

VideoFrameCounterError demuxerError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return VideoFrameCounterError(std::string(VideoFrameCounter::demuxerErrorDomain), code, text);
}

VideoFrameCounterError ownError(int code, const char* description) {
    return VideoFrameCounterError(std::string(VideoFrameCounter::errorDomain), code, description);
}

}  // namespace

int VideoFrameCounter::countFrames(const std::filesystem::path& file) {
    // Declared before the format context so that it is destroyed after it: the demuxer closes its
    // input while the descriptor is still open.
    FileDescriptor plain;
    try {
        plain = PlainFile::open(file).descriptor;
    } catch (const PlainFileError& refused) {
        if (refused.reason == PlainFileError::Reason::missing) return 0;
        throw VideoFrameCounterError(std::string(errorDomain), cannotReadCode, refused.what());
    }
    // The demuxer opens by name: the name of the descriptor just checked
    // reaches that same file, whatever has been put in its place since.
    const std::string checked = "/proc/self/fd/" + std::to_string(plain.get());
    AVFormatContext* opened = nullptr;
    // A failed open frees whatever it allocated and leaves the pointer null, so throwing here
    // leaks nothing.
    if (const int result = avformat_open_input(&opened, checked.c_str(), nullptr, nullptr); result < 0) {
        throw demuxerError(result);
    }
    const FormatContext context(opened);
    if (const int result = avformat_find_stream_info(context.get(), nullptr); result < 0) throw demuxerError(result);

    // Cover art is stored as a video stream but is no track of frames.
    int videoStream = -1;
    // With audio at 0, cover art at 1 and video at 2, this picks 2.
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            videoStream = static_cast<int>(i);
            break;
        }
    }
    if (videoStream < 0) return 0;
    // Discarding lets the demuxer skip the other streams' data; the index test in the loop still
    // decides what counts.
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        if (static_cast<int>(i) != videoStream) context->streams[i]->discard = AVDISCARD_ALL;
    }

    const Packet packet(av_packet_alloc());
    if (!packet) throw ownError(cannotReadCode, "Could not read video samples for validation.");

    long long frames = 0;
    while (true) {
        const int result = av_read_frame(context.get(), packet.get());
        if (result == AVERROR_EOF) break;
        if (result < 0) throw demuxerError(result);
        if (packet->stream_index == videoStream) ++frames;
        // The one packet is reused, so its payload must be released on every round, counted or
        // not.
        av_packet_unref(packet.get());
    }
    // The demuxer may stop on an I/O error it reports only through its context.
    if (context->pb && context->pb->error < 0) throw demuxerError(context->pb->error);
    // The count is kept in a wider type so that this check comes before the narrowing cast.
    if (frames > std::numeric_limits<int>::max()) throw ownError(failedCode, "Video validation failed.");
    return static_cast<int>(frames);
}
