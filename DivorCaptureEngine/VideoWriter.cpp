#include "DivorCaptureEngine/VideoWriter.h"
#include "DivorCaptureEngine/FFmpegMessages.h"
#include "DivorCaptureEngine/BorrowedEncoderFrame.h"
#include "DivorCaptureEngine/FFmpegOwners.h"

#include "DivorCaptureEngine/VideoFrame.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

#include "DivorMacCore/Foundation/SecureFiles.h"

namespace {

constexpr AVRational microsecondTimeBase{1, 1000000};
constexpr int ioBufferSize = 1 << 20;

std::string ffmpegText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

struct FormatContextDeleter {
    void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};
struct IOContextDeleter {
    void operator()(AVIOContext* context) const
    {
        av_freep(&context->buffer);
        avio_context_free(&context);
    }
};

using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDeleter>;
using IOContextPtr = std::unique_ptr<AVIOContext, IOContextDeleter>;

// A frame waiting for the encoder.
struct QueuedFrame {
    FramePtr frame;
    // A copy in one of the writer's own frames, used again once encoded;
    // otherwise the producer's own planes, let go of once encoded.
    bool pooled = false;
};

// Names the calling thread for a while, and gives it its own name back.
class ThreadNameScope final {
public:
    explicit ThreadNameScope(const char* name)
    {
        if (::pthread_getname_np(::pthread_self(), previous, sizeof previous) == 0) {
            ::pthread_setname_np(::pthread_self(), name);
            renamed = true;
        }
    }
    ~ThreadNameScope()
    {
        if (renamed) {
            ::pthread_setname_np(::pthread_self(), previous);
        }
    }
    ThreadNameScope(const ThreadNameScope&) = delete;
    ThreadNameScope& operator=(const ThreadNameScope&) = delete;

private:
    char previous[16] = {};
    bool renamed = false;
};

// The container reaches its file through a plain descriptor, so that the
// video, a face recording, is created 0600 and can be fsynced when complete.
int writeToDescriptor(void* opaque, std::uint8_t* bytes, int count)
{
    const int fd = *static_cast<const int*>(opaque);
    int written = 0;
    while (written < count) {
        const ssize_t result = ::write(fd, bytes + written, static_cast<std::size_t>(count - written));
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            return AVERROR(errno);
        }
        written += static_cast<int>(result);
    }
    return written;
}

std::int64_t seekDescriptor(void* opaque, std::int64_t offset, int whence)
{
    const int fd = *static_cast<const int*>(opaque);
    if ((whence & AVSEEK_SIZE) != 0) {
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            return AVERROR(errno);
        }
        return status.st_size;
    }
    const off_t position = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(errno) : position;
}

// `descriptor` must outlive the context.
IOContextPtr descriptorIO(const int* descriptor)
{
    auto* buffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
    if (buffer == nullptr) {
        throw VideoWriterError("cannot allocate the video file buffer");
    }
    AVIOContext* context = avio_alloc_context(buffer, ioBufferSize, 1, const_cast<int*>(descriptor), nullptr,
                                              &writeToDescriptor, &seekDescriptor);
    if (context == nullptr) {
        av_free(buffer);
        throw VideoWriterError("cannot allocate the video file buffer");
    }
    return IOContextPtr(context);
}

class OutputFile final {
public:
    explicit OutputFile(const std::filesystem::path& path)
        : descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        if (!descriptor) {
            throw VideoWriterError("cannot create video file " + path.string() + ": " +
                                   std::generic_category().message(errno));
        }
        // An older file keeps its mode through O_TRUNC; a face video must not.
        if (::fchmod(descriptor.get(), 0600) != 0) {
            const int error = errno;
            throw VideoWriterError("cannot protect video file " + path.string() + ": " +
                                   std::generic_category().message(error));
        }
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The number the container's reads and writes go to; lives as long as
    // the file.
    const int* fd() const { return &number; }
    int sync() const { return ::fsync(descriptor.get()) == 0 ? 0 : errno; }

private:
    FileDescriptor descriptor;
    int number = descriptor.get();
};

// The muxer keeps the samples of the current fragment in memory and writes
// them out when the writer ends the fragment (about every second): a file cut
// off by a crash, a kill or a power cut stays readable up to its last
// complete fragment. Delaying the header until the first fragment lets it
// carry the edit list that keeps the encoder's timestamps (B-frames make the
// first decoding time negative).
AVDictionary* fragmentedMuxerOptions()
{
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "frag_custom+delay_moov+default_base_moof", 0);
    return options;
}

constexpr double fragmentSeconds = 1.0;

// Rewrites a complete fragmented file as an ordinary MPEG-4 file (one sample
// table, samples and timestamps copied unchanged) into `descriptor`. Readers
// that take the frame count from the sample table, as OpenCV and PyAV do, see
// the exact count only in this form. `nominalInterval` (in the stream's time
// base) is the duration of a sample that has none.
void writeStandardCopy(const std::filesystem::path& fragmented, int descriptor, std::int64_t nominalInterval)
{
    AVFormatContext* rawInput = nullptr;
    if (const int result = avformat_open_input(&rawInput, fragmented.c_str(), nullptr, nullptr); result < 0) {
        throw VideoWriterError("cannot read back the video file: " + ffmpegText(result));
    }
    const InputFormatPtr input(rawInput);
    if (input->nb_streams != 1 || input->streams[0]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
        throw VideoWriterError("cannot read back the video file: unexpected streams");
    }
    const AVStream* source = input->streams[0];

    AVFormatContext* rawOutput = nullptr;
    const int formatResult = avformat_alloc_output_context2(&rawOutput, nullptr, "mp4", nullptr);
    if (formatResult < 0 || rawOutput == nullptr) {
        throw VideoWriterError("cannot set up an MPEG-4 file: " + ffmpegText(formatResult));
    }
    const FormatContextPtr output(rawOutput);
    const IOContextPtr io = descriptorIO(&descriptor);
    output->pb = io.get();
    AVStream* copy = avformat_new_stream(output.get(), nullptr);
    if (copy == nullptr) {
        output->pb = nullptr;
        throw VideoWriterError("cannot add the video stream");
    }
    const auto complete = [&](int result, const char* what) {
        if (result < 0) {
            output->pb = nullptr;
            throw VideoWriterError(std::string(what) + ffmpegText(result));
        }
    };
    complete(avcodec_parameters_copy(copy->codecpar, source->codecpar), "cannot describe the video stream: ");
    copy->codecpar->codec_tag = 0;
    copy->time_base = source->time_base;
    complete(avformat_write_header(output.get(), nullptr), "cannot write the video header: ");

    const PacketPtr packet(av_packet_alloc());
    if (!packet) {
        output->pb = nullptr;
        throw VideoWriterError("cannot allocate a video packet");
    }
    for (;;) {
        const int readResult = av_read_frame(input.get(), packet.get());
        if (readResult == AVERROR_EOF) {
            break;
        }
        complete(readResult, "cannot read back the video file: ");
        av_packet_rescale_ts(packet.get(), source->time_base, copy->time_base);
        // The fragments' reader leaves durations open; without one the last
        // frame falls outside the edit list and players drop it.
        if (packet->duration <= 0) {
            packet->duration = av_rescale_q(nominalInterval, source->time_base, copy->time_base);
        }
        packet->stream_index = copy->index;
        packet->pos = -1;
        const int writeResult = av_write_frame(output.get(), packet.get());
        av_packet_unref(packet.get());
        complete(writeResult, "cannot write to the video file: ");
    }
    complete(av_write_trailer(output.get()), "cannot complete the video file: ");
    avio_flush(io.get());
    const int ioError = io->error;
    output->pb = nullptr;
    complete(ioError, "cannot write to the video file: ");
}

}  // namespace

struct VideoWriter::State {
    std::filesystem::path file;
    VideoWriterSettings settings;

    std::unique_ptr<OutputFile> output;
    FormatContextPtr format;
    IOContextPtr io;
    CodecContextPtr codec;
    AVStream* stream = nullptr;
    PacketPtr packet;

    // Owner-thread only.
    std::optional<double> firstCaptureTime;
    std::int64_t lastPTS = -1;
    std::size_t appended = 0;
    bool closed = false;

    std::mutex lock;
    std::condition_variable frameQueued;
    std::condition_variable frameTaken;
    std::deque<QueuedFrame> queue;
    std::vector<FramePtr> spareFrames;
    bool closing = false;
    std::optional<std::string> firstFailure;
    std::atomic<std::size_t> encoded{0};
    std::thread encoder;

    void fail(const std::string& text)
    {
        std::lock_guard guard(lock);
        if (!firstFailure) {
            firstFailure = text;
        }
    }
    bool failed()
    {
        std::lock_guard guard(lock);
        return firstFailure.has_value();
    }

    // Encoder thread only.
    std::int64_t fragmentStartDTS = AV_NOPTS_VALUE;
    std::int64_t newestPTS = AV_NOPTS_VALUE;
    // The newest packet from the encoder, written once the next one is known.
    PacketPtr held;
    bool holding = false;

    void open();
    void encodeLoop();
    // Ends the current fragment when `next` may start a new one and the
    // current one is long enough; false after a failure.
    bool endFragmentBefore(const AVPacket& next);
    // Sends one frame (or the end of the stream) and passes every packet
    // ready to hold().
    bool encode(const AVFrame* frame);
    // Writes the held packet with its duration up to `next`, ends the fragment
    // when due, and holds `next` in its place; false after a failure.
    bool hold(AVPacket& next);
    // Writes the held packet, if any, as it is; false after a failure.
    bool writeHeld();
    void complete();
    FramePtr takeSpareFrame();
    void close(bool discardQueued);
};

void VideoWriter::State::open()
{
    const AVCodec* encoderCodec = avcodec_find_encoder_by_name("libx264");
    if (encoderCodec == nullptr) {
        throw VideoWriterError("the H.264 encoder libx264 is not available");
    }

    AVFormatContext* rawFormat = nullptr;
    const int formatResult = avformat_alloc_output_context2(&rawFormat, nullptr, "mp4", nullptr);
    if (formatResult < 0 || rawFormat == nullptr) {
        throw VideoWriterError("cannot set up an MPEG-4 file: " + ffmpegText(formatResult));
    }
    format.reset(rawFormat);

    output = std::make_unique<OutputFile>(file);
    io = descriptorIO(output->fd());
    format->pb = io.get();

    codec.reset(avcodec_alloc_context3(encoderCodec));
    if (!codec) {
        throw VideoWriterError("cannot allocate the H.264 encoder");
    }
    codec->width = settings.width;
    codec->height = settings.height;
    codec->pix_fmt = AV_PIX_FMT_YUV420P;
    codec->time_base = microsecondTimeBase;
    codec->framerate = AVRational{settings.nominalFPS, 1};
    codec->thread_count = settings.encoderThreads;
    // What the pixels are, stated in the H.264 stream and the container alike,
    // so that players do not guess (they take HD for BT.709 and shift the
    // colours). Every producer hands over BT.601 video range; a webcam's
    // primaries and transfer are those of BT.709 (sRGB), the USB video class's
    // own default for a camera that describes none.
    codec->color_range = AVCOL_RANGE_MPEG;
    codec->colorspace = AVCOL_SPC_SMPTE170M;
    codec->color_primaries = AVCOL_PRI_BT709;
    codec->color_trc = AVCOL_TRC_BT709;
    if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
        codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", settings.preset.c_str(), 0);
    int openResult = 0;
    {
        // The encoder starts its threads here and they take the name of the
        // thread that starts them; they are named for what they do instead.
        const ThreadNameScope encoderThreads("divor-x264");
        openResult = avcodec_open2(codec.get(), encoderCodec, &options);
    }
    av_dict_free(&options);
    if (openResult < 0) {
        throw VideoWriterError("cannot open the H.264 encoder: " + ffmpegText(openResult));
    }

    stream = avformat_new_stream(format.get(), nullptr);
    if (stream == nullptr) {
        throw VideoWriterError("cannot add the video stream");
    }
    const int parameterResult = avcodec_parameters_from_context(stream->codecpar, codec.get());
    if (parameterResult < 0) {
        throw VideoWriterError("cannot describe the video stream: " + ffmpegText(parameterResult));
    }
    stream->time_base = microsecondTimeBase;
    AVDictionary* muxerOptions = fragmentedMuxerOptions();
    const int headerResult = avformat_write_header(format.get(), &muxerOptions);
    av_dict_free(&muxerOptions);
    if (headerResult < 0) {
        throw VideoWriterError("cannot write the video header: " + ffmpegText(headerResult));
    }

    packet.reset(av_packet_alloc());
    held.reset(av_packet_alloc());
    if (!packet || !held) {
        throw VideoWriterError("cannot allocate a video packet");
    }
}

bool VideoWriter::State::encode(const AVFrame* frame)
{
    const int sendResult = avcodec_send_frame(codec.get(), frame);
    if (sendResult < 0) {
        fail("the H.264 encoder refused a frame: " + ffmpegText(sendResult));
        return false;
    }
    for (;;) {
        const int receiveResult = avcodec_receive_packet(codec.get(), packet.get());
        if (receiveResult == AVERROR(EAGAIN) || receiveResult == AVERROR_EOF) {
            return true;
        }
        if (receiveResult < 0) {
            fail("the H.264 encoder failed: " + ffmpegText(receiveResult));
            return false;
        }
        // The encoder leaves durations open; the file's last frame needs one or
        // players cut it off, and the camera's nominal interval is the best
        // guess. Every other frame gets its own once the next one is known.
        if (packet->duration <= 0) {
            packet->duration = av_rescale_q(1, AVRational{1, settings.nominalFPS}, codec->time_base);
        }
        av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        if (!hold(*packet)) {
            av_packet_unref(packet.get());
            return false;
        }
    }
}

// A fragment's samples carry their own durations, and the muxer knows the
// last one's only from the packet: written before the next packet is known,
// a sample after which the camera dropped frames would keep the nominal
// interval, and a file cut later would show every following frame too early.
bool VideoWriter::State::hold(AVPacket& next)
{
    if (holding) {
        if (next.dts > held->dts) {
            held->duration = next.dts - held->dts;
        }
        if (!writeHeld()) {
            return false;
        }
    }
    if (!endFragmentBefore(next)) {
        return false;
    }
    av_packet_move_ref(held.get(), &next);
    holding = true;
    return true;
}

bool VideoWriter::State::writeHeld()
{
    if (!holding) {
        return true;
    }
    holding = false;
    // One stream, packets in decoding order: nothing to interleave.
    const int writeResult = av_write_frame(format.get(), held.get());
    av_packet_unref(held.get());
    if (writeResult < 0) {
        fail("cannot write to the video file: " + ffmpegText(writeResult));
        return false;
    }
    avio_flush(io.get());
    if (io->error < 0) {
        fail("cannot write to the video file: " + ffmpegText(io->error));
        return false;
    }
    return true;
}

bool VideoWriter::State::endFragmentBefore(const AVPacket& next)
{
    // A frame shown later than every frame before it is no B-frame: every
    // frame shown before it is already written, so a fragment ending here
    // holds a whole run of pictures and a file cut after it has no gap.
    const bool startsRun = newestPTS == AV_NOPTS_VALUE || next.pts > newestPTS;
    newestPTS = newestPTS == AV_NOPTS_VALUE ? next.pts : std::max(newestPTS, next.pts);
    if (fragmentStartDTS == AV_NOPTS_VALUE) {
        fragmentStartDTS = next.dts;
        return true;
    }
    const auto fragmentTicks = static_cast<std::int64_t>(fragmentSeconds / av_q2d(stream->time_base));
    if (!startsRun || next.dts - fragmentStartDTS < fragmentTicks) {
        return true;
    }
    const int result = av_write_frame(format.get(), nullptr);
    if (result < 0) {
        fail("cannot write to the video file: " + ffmpegText(result));
        return false;
    }
    // A finished fragment goes to the file now, not when the buffer fills.
    avio_flush(io.get());
    if (io->error < 0) {
        fail("cannot write to the video file: " + ffmpegText(io->error));
        return false;
    }
    fragmentStartDTS = next.dts;
    return true;
}

void VideoWriter::State::encodeLoop()
{
    bool healthy = true;
    for (;;) {
        QueuedFrame next;
        {
            std::unique_lock guard(lock);
            frameQueued.wait(guard, [this] { return !queue.empty() || closing; });
            if (queue.empty()) {
                break;
            }
            next = std::move(queue.front());
            queue.pop_front();
        }
        frameTaken.notify_one();
        // After a failure frames are still taken off the queue, so that a
        // producer waiting for room is never stranded.
        if (healthy) {
            try {
                healthy = encode(next.frame.get());
            } catch (const std::exception& error) {
                // A codec function that cannot be loaded: the recording's own
                // failure, never an exception leaving this thread.
                fail(error.what());
                healthy = false;
            }
            if (healthy) {
                encoded.fetch_add(1);
            }
        }
        if (next.pooled) {
            std::lock_guard guard(lock);
            spareFrames.push_back(std::move(next.frame));
        }
    }
    try {
        complete();
    } catch (const std::exception& error) {
        fail(error.what());
    }
}

void VideoWriter::State::complete()
{
    // The encoder is flushed and the index written even after a failure: what
    // reached the file before it should stay playable.
    if (!failed() && encode(nullptr)) {
        writeHeld();
    }
    const int trailerResult = av_write_trailer(format.get());
    if (trailerResult < 0) {
        fail("cannot complete the video file: " + ffmpegText(trailerResult));
    }
    avio_flush(io.get());
    if (io->error < 0) {
        fail("cannot write to the video file: " + ffmpegText(io->error));
    }
    if (const int syncError = output->sync(); syncError != 0) {
        fail("cannot flush the video file to disk: " + std::generic_category().message(syncError));
    }
    // A failed file is left as it is: its fragments up to the failure play.
    if (!failed()) {
        try {
            const std::int64_t interval = av_rescale_q(1, AVRational{1, settings.nominalFPS}, stream->time_base);
            SecureFiles::writeAtomically(file, [&](int fd) { writeStandardCopy(file, fd, interval); });
        } catch (const std::exception& error) {
            fail(*error.what() != 0 ? error.what() : "cannot complete the video file");
        }
    }
}

FramePtr VideoWriter::State::takeSpareFrame()
{
    FramePtr frame;
    {
        std::lock_guard guard(lock);
        if (!spareFrames.empty()) {
            frame = std::move(spareFrames.back());
            spareFrames.pop_back();
        }
    }
    if (!frame) {
        frame.reset(av_frame_alloc());
        if (!frame) {
            throw VideoWriterError("cannot allocate a video frame");
        }
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = settings.width;
        frame->height = settings.height;
        const int bufferResult = av_frame_get_buffer(frame.get(), 0);
        if (bufferResult < 0) {
            throw VideoWriterError("cannot allocate a video frame: " + ffmpegText(bufferResult));
        }
    }
    // The encoder may still hold a reference to the buffer of a recycled frame.
    const int writableResult = av_frame_make_writable(frame.get());
    if (writableResult < 0) {
        throw VideoWriterError("cannot allocate a video frame: " + ffmpegText(writableResult));
    }
    return frame;
}

void VideoWriter::State::close(bool discardQueued)
{
    if (closed) {
        return;
    }
    closed = true;
    // Borrowed frames go back to their producer outside the lock.
    std::deque<QueuedFrame> discarded;
    {
        std::lock_guard guard(lock);
        closing = true;
        if (discardQueued) {
            discarded.swap(queue);
        }
    }
    discarded.clear();
    frameQueued.notify_all();
    if (encoder.joinable()) {
        encoder.join();
    }
    format->pb = nullptr;
    io.reset();
    output.reset();
}

VideoWriterFrame VideoWriterFrame::of(const VideoFrame& frame)
{
    VideoWriterFrame view;
    view.width = frame.width;
    view.height = frame.height;
    view.captureTime = frame.hostTime;
    if (frame.width <= 0 || frame.height <= 0) {
        return view;
    }
    const auto lumaSize = static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height);
    const auto chromaSize =
        static_cast<std::size_t>(frame.chromaWidth()) * static_cast<std::size_t>(frame.chromaHeight());
    if (frame.y.size() >= lumaSize) {
        view.planes[0] = frame.y.data();
        view.strides[0] = frame.width;
    }
    if (frame.u.size() >= chromaSize) {
        view.planes[1] = frame.u.data();
        view.strides[1] = frame.chromaWidth();
    }
    if (frame.v.size() >= chromaSize) {
        view.planes[2] = frame.v.data();
        view.strides[2] = frame.chromaWidth();
    }
    return view;
}

VideoWriterFrame VideoWriterFrame::of(std::shared_ptr<const VideoFrame> frame)
{
    VideoWriterFrame view = of(*frame);
    view.owner = std::move(frame);
    return view;
}

VideoWriter::VideoWriter(const std::filesystem::path& file, const VideoWriterSettings& settings)
    : state(std::make_unique<State>())
{
    FFmpegMessages::route();
    state->file = file;
    state->settings = settings;
    if (settings.width <= 0 || settings.height <= 0 || settings.width % 2 != 0 || settings.height % 2 != 0) {
        throw VideoWriterError("video size must be positive and even, got " + std::to_string(settings.width) +
                               "x" + std::to_string(settings.height));
    }
    if (settings.nominalFPS <= 0) {
        throw VideoWriterError("video frame rate must be positive");
    }
    if (settings.queueCapacity == 0) {
        throw VideoWriterError("video queue must hold at least one frame");
    }
    try {
        state->open();
    } catch (...) {
        // A file without a header is no video; leave nothing that looks like one.
        const bool created = state->output != nullptr;
        state->format.reset();
        state->io.reset();
        state->output.reset();
        if (created) {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
        }
        throw;
    }
    state->encoder = std::thread([s = state.get()] { s->encodeLoop(); });
    ::pthread_setname_np(state->encoder.native_handle(), "divor-encoder");
}

VideoWriter::~VideoWriter()
{
    abort();
}

VideoWriter::AppendResult VideoWriter::append(VideoWriterFrame frame)
{
    State& s = *state;
    if (s.closed) {
        throw VideoWriterError("the video writer is already finished");
    }
    if (auto failure = this->failure()) {
        throw VideoWriterError(*failure);
    }
    if (frame.width != s.settings.width || frame.height != s.settings.height) {
        throw VideoWriterError("frame size " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                               " does not match the video size " + std::to_string(s.settings.width) + "x" +
                               std::to_string(s.settings.height));
    }
    const int chromaWidth = (frame.width + 1) / 2;
    const int planeWidths[3] = {frame.width, chromaWidth, chromaWidth};
    for (int plane = 0; plane < 3; ++plane) {
        if (frame.planes[plane] == nullptr || frame.strides[plane] < planeWidths[plane]) {
            throw VideoWriterError("frame plane " + std::to_string(plane) + " is missing or too narrow");
        }
    }
    if (!std::isfinite(frame.captureTime)) {
        throw VideoWriterError("frame capture time is not a finite number");
    }
    const double origin = s.firstCaptureTime.value_or(frame.captureTime);
    const double microseconds = (frame.captureTime - origin) * 1e6;
    const std::int64_t pts = std::fabs(microseconds) < 9.0e15 ? std::llround(microseconds) : -1;
    if (pts <= s.lastPTS) {
        throw VideoWriterError("frame capture time " + std::to_string(frame.captureTime) +
                               " does not come after the previous frame");
    }

    {
        std::unique_lock guard(s.lock);
        if (s.settings.realTime) {
            if (s.queue.size() >= s.settings.queueCapacity) {
                return AppendResult::backpressure;
            }
        } else {
            s.frameTaken.wait(guard, [&s] { return s.queue.size() < s.settings.queueCapacity; });
        }
    }

    QueuedFrame queued;
    if (frame.owner) {
        queued.frame = borrowedEncoderFrame(frame);
        // Otherwise whoever drops the last share, this view or the encoder,
        // decides on which thread the owner goes.
        frame.owner.reset();
    } else {
        queued.frame = s.takeSpareFrame();
        queued.pooled = true;
        const int chromaHeight = (frame.height + 1) / 2;
        const int planeHeights[3] = {frame.height, chromaHeight, chromaHeight};
        for (int plane = 0; plane < 3; ++plane) {
            av_image_copy_plane(queued.frame->data[plane], queued.frame->linesize[plane], frame.planes[plane],
                                frame.strides[plane], planeWidths[plane], planeHeights[plane]);
        }
    }
    queued.frame->pts = pts;
    {
        std::lock_guard guard(s.lock);
        s.queue.push_back(std::move(queued));
    }
    s.frameQueued.notify_one();
    s.firstCaptureTime = origin;
    s.lastPTS = pts;
    ++s.appended;
    return AppendResult::appended;
}

void VideoWriter::finish()
{
    if (state->closed) {
        throw VideoWriterError("the video writer is already finished");
    }
    state->close(false);
    // What the encoder had to say about this video, counted.
    FFmpegMessages::report();
    if (auto failure = this->failure()) {
        throw VideoWriterError(*failure);
    }
}

void VideoWriter::abort() noexcept
{
    state->close(true);
}

std::size_t VideoWriter::encodedFrames() const
{
    return state->encoded.load();
}

std::size_t VideoWriter::appendedFrames() const
{
    return state->appended;
}

std::optional<std::string> VideoWriter::failure() const
{
    std::lock_guard guard(state->lock);
    return state->firstFailure;
}

const std::filesystem::path& VideoWriter::file() const
{
    return state->file;
}
