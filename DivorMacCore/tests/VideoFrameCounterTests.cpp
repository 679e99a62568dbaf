/*
 * Compares VideoFrameCounter::countFrames with media files the tests make themselves in a
 * TestFolder. writeH264 encodes a known number of frames through libavcodec and libavformat,
 * writeSilentWave puts together an audio file byte by byte, and the last test cuts an encoded file
 * short or writes something else under a video's name. Between them they pin three outcomes: the
 * exact count, zero for a missing file or one without video, and a VideoFrameCounterError for a
 * file that cannot be read as media.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "DivorMacCore/Protocol/VideoFrameCounter.h"
#include "TestFolder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace fs = std::filesystem;

namespace {

struct FreeCodec {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct FreeFrame {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct FreePacket {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
// The I/O context has to be closed first, because freeing the format context does not close it. pb
// is still null when setup failed before avio_open. Closing also flushes, so the file is complete
// once writeH264 returns.
struct CloseOutput {
    void operator()(AVFormatContext* format) const {
        if (format->pb) avio_closep(&format->pb);
        avformat_free_context(format);
    }
};

// FFmpeg reports errors as negative numbers. Positive results pass, since avformat_write_header
// may return 1 on success.
void check(int result, const char* what) {
    if (result < 0) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(result));
}

// Encodes `frames` moving-gradient frames with libx264 into an MPEG-4 file,
// the way the recorder writes session videos (B-frames on, to make sure the
// encoder's delayed frames are flushed and counted too).
void writeH264(const fs::path& path, int frames, int width = 64, int height = 48) {
    const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
    if (!encoder) throw std::runtime_error("libx264 is not available");
    AVFormatContext* allocated = nullptr;
    check(avformat_alloc_output_context2(&allocated, nullptr, "mp4", path.c_str()), "output");
    const std::unique_ptr<AVFormatContext, CloseOutput> format(allocated);
    const std::unique_ptr<AVCodecContext, FreeCodec> codec(avcodec_alloc_context3(encoder));
    codec->width = width;
    codec->height = height;
    codec->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame, so the loop index serves directly as pts: frame 30 is shown at one
    // second.
    codec->time_base = {1, 30};
    codec->framerate = {30, 1};
    codec->gop_size = 10;
    codec->max_b_frames = 2;
    // MP4 keeps the codec headers in the container instead of the packets. The encoder reads this
    // flag when it is opened, so it must be set before avcodec_open2.
    if (format->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(codec->priv_data, "preset", "ultrafast", 0);
    check(avcodec_open2(codec.get(), encoder, nullptr), "encoder");
    AVStream* stream = avformat_new_stream(format.get(), nullptr);
    check(avcodec_parameters_from_context(stream->codecpar, codec.get()), "parameters");
    // Only a hint: the muxer may choose another time base while writing the header, which is why
    // drain rescales to the stream's value. With 1/15360, for example, pts 1 becomes 512.
    stream->time_base = codec->time_base;
    check(avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE), "open");
    check(avformat_write_header(format.get(), nullptr), "header");

    const std::unique_ptr<AVFrame, FreeFrame> frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    check(av_frame_get_buffer(frame.get(), 0), "frame");
    const std::unique_ptr<AVPacket, FreePacket> packet(av_packet_alloc());
    // A frame sent may yield no packet or several. EAGAIN means the encoder wants more input and
    // AVERROR_EOF that it is fully flushed, so both end the loop normally.
    const auto drain = [&] {
        while (true) {
            const int result = avcodec_receive_packet(codec.get(), packet.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
            check(result, "receive");
            av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            check(av_interleaved_write_frame(format.get(), packet.get()), "write");
        }
    };
    for (int i = 0; i < frames; ++i) {
        // The encoder may still hold a reference to the buffer of the frame sent before; this
        // gives the frame a fresh one in that case, so that drawing does not alter a picture
        // waiting to be encoded.
        check(av_frame_make_writable(frame.get()), "writable");
        for (int plane = 0; plane < 3; ++plane) {
            // 4:2:0 chroma planes have half the width and height: 32 by 24 for a 64 by 48 picture.
            const int w = plane == 0 ? width : width / 2;
            const int h = plane == 0 ? height : height / 2;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    // Rows are linesize bytes apart, which can exceed the width because of
                    // padding. The cast wraps values above 255.
                    frame->data[plane][y * frame->linesize[plane] + x] = static_cast<std::uint8_t>(x + y + i * 3 + plane * 40);
                }
            }
        }
        frame->pts = i;
        check(avcodec_send_frame(codec.get(), frame.get()), "send");
        drain();
    }
    // A null frame starts the flush; the drain after it collects the delayed frames, which must be
    // written before the trailer.
    check(avcodec_send_frame(codec.get(), nullptr), "flush");
    drain();
    check(av_write_trailer(format.get()), "trailer");
}

// A minimal PCM WAV file: media that libavformat reads, with no video at all.
void writeSilentWave(const fs::path& path) {
    const auto le32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                           static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
    };
    const auto le16 = [](std::uint16_t v) {
        return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
    };
    // One second of 16-bit mono at 8000 Hz, 16000 bytes.
    const std::string samples(8000 * 2, '\0');
    std::ofstream out(path, std::ios::binary);
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of format chunk, 8 of data
    // header and the samples, 16036 in all.
    out << "RIFF" << le32(static_cast<std::uint32_t>(36 + samples.size())) << "WAVE"
        << "fmt " << le32(16) << le16(1) << le16(1) << le32(8000) << le32(16000) << le16(2) << le16(16)
        << "data" << le32(static_cast<std::uint32_t>(samples.size())) << samples;
}

}  // namespace

TEST(VideoFrameCounter, CountsEveryFrameOfAnH264File) {
    TestFolder folder;
    // 37 ends partway through a group of 10 pictures, 90 exactly on a boundary.
    for (const int frames : {1, 37, 90}) {
        SCOPED_TRACE(frames);
        const fs::path video = folder.path / ("video" + std::to_string(frames) + ".mp4");
        writeH264(video, frames);
        EXPECT_EQ(VideoFrameCounter::countFrames(video), frames);
    }
}

TEST(VideoFrameCounter, MissingFileCountsZeroWithoutError) {
    TestFolder folder;
    EXPECT_EQ(VideoFrameCounter::countFrames(folder.path / "video.mp4"), 0);
    EXPECT_EQ(VideoFrameCounter::countFrames(folder.path / "missing" / "video.mp4"), 0);
}

TEST(VideoFrameCounter, MediaWithoutVideoCountsZero) {
    TestFolder folder;
    writeSilentWave(folder.path / "sound.wav");
    EXPECT_EQ(VideoFrameCounter::countFrames(folder.path / "sound.wav"), 0);
}

TEST(VideoFrameCounter, UnreadableFilesFailWithTheDemuxersError) {
    TestFolder folder;
    writeH264(folder.path / "whole.mp4", 30);
    const std::string bytes = [&] {
        std::ifstream in(folder.path / "whole.mp4", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // The MP4 index is written with the trailer, so the first half of the file lacks it or has it
    // incomplete. The temporary stream closes at the end of the statement, before anything is
    // counted.
    std::ofstream(folder.path / "cut.mp4", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    std::ofstream(folder.path / "text.mp4") << "frame_id,timestamp\n";
    std::ofstream(folder.path / "empty.mp4");

    for (const char* name : {"cut.mp4", "text.mp4", "empty.mp4"}) {
        SCOPED_TRACE(name);
        try {
            const int counted = VideoFrameCounter::countFrames(folder.path / name);
            FAIL() << "counted " << counted;
        } catch (const VideoFrameCounterError& error) {
            EXPECT_EQ(error.domain, "FFmpeg");
            EXPECT_LT(error.code, 0);
            EXPECT_FALSE(std::string(error.what()).empty());
        }
    }
}
