#pragma once
// Reads a written video back the way a player does: demux the first video
// stream and decode every frame, keeping what the tests compare.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "DivorCaptureEngine/FFmpegOwners.h"

struct ProbedVideo {
    std::string container;
    std::string codec;
    std::string pixelFormat;
    int width = 0;
    int height = 0;
    AVRational timeBase{0, 1};
    std::int64_t storedFrames = 0;   // the sample table's count; 0 for a fragmented file
    std::vector<double> frameTimes;  // seconds, in presentation order
    std::vector<double> meanLuma;    // per decoded frame
    std::vector<double> meanCb;
};

// Frames in the file as ffprobe decodes and counts them; -1 when it cannot read it.
inline int ffprobeFrameCount(const std::filesystem::path& video) {
    const std::string command = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=nb_read_frames -of csv=p=0 '" +
                                video.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[64] = {};
    const bool read = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
    const int status = ::pclose(pipe);
    if (!read || status != 0) return -1;
    return std::atoi(buffer);
}

inline ProbedVideo probeVideo(const std::filesystem::path& file)
{
    AVFormatContext* rawFormat = nullptr;
    if (avformat_open_input(&rawFormat, file.c_str(), nullptr, nullptr) < 0) {
        throw std::runtime_error("cannot open " + file.string());
    }
    InputFormatPtr format(rawFormat);
    if (avformat_find_stream_info(format.get(), nullptr) < 0) {
        throw std::runtime_error("no stream info in " + file.string());
    }
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) {
        throw std::runtime_error("no video stream in " + file.string());
    }
    AVStream* stream = format->streams[index];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    CodecContextPtr codec(avcodec_alloc_context3(decoder));
    avcodec_parameters_to_context(codec.get(), stream->codecpar);
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0) {
        throw std::runtime_error("cannot open decoder");
    }

    ProbedVideo video;
    video.container = format->iformat->name;
    video.codec = avcodec_get_name(stream->codecpar->codec_id);
    video.pixelFormat = av_get_pix_fmt_name(static_cast<AVPixelFormat>(stream->codecpar->format));
    video.width = stream->codecpar->width;
    video.height = stream->codecpar->height;
    video.timeBase = stream->time_base;
    video.storedFrames = stream->nb_frames;

    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    auto drain = [&] {
        while (avcodec_receive_frame(codec.get(), frame.get()) == 0) {
            video.frameTimes.push_back(static_cast<double>(frame->best_effort_timestamp) * av_q2d(stream->time_base));
            // Tests are built unoptimised: a member reached through the
            // frame's owner for every pixel made this sum most of a
            // recording test's time, so each row is summed through a plain
            // pointer into an integer.
            auto mean = [&](int plane, int w, int h) {
                const std::uint8_t* const data = frame->data[plane];
                const std::ptrdiff_t stride = frame->linesize[plane];
                std::uint64_t sum = 0;
                for (int y = 0; y < h; ++y) {
                    const std::uint8_t* const row = data + y * stride;
                    for (int x = 0; x < w; ++x) sum += row[x];
                }
                return static_cast<double>(sum) / (static_cast<double>(w) * h);
            };
            video.meanLuma.push_back(mean(0, frame->width, frame->height));
            video.meanCb.push_back(mean(1, (frame->width + 1) / 2, (frame->height + 1) / 2));
            av_frame_unref(frame.get());
        }
    };
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == index) {
            avcodec_send_packet(codec.get(), packet.get());
            drain();
        }
        av_packet_unref(packet.get());
    }
    avcodec_send_packet(codec.get(), nullptr);
    drain();
    return video;
}
