/*
 * Decodes camera images on several threads and still hands them to the sinks in capture order.
 * enqueue numbers each item under the mutex, the workers decode outside it and store results in
 * finished_ by number, and one worker at a time, marked by delivering_, hands on consecutive
 * results until one is missing. ended_ closes only the intake, while stopping_ also ends the
 * workers and the delivery. The mutex is not held during a sink call, so a sink can call silence
 * without a deadlock.
 */
#include "DivorCaptureEngine/CameraDecodePipeline.h"

#include <pthread.h>

#include <string>

#include "DivorMacCore/Foundation/Log.h"

CameraDecodePipeline::CameraDecodePipeline(CameraSinks& sinks, Decode decode, unsigned workers, std::size_t capacity)
    : sinks_(sinks), decode_(std::move(decode)), capacity_(std::max<std::size_t>(capacity, 1)) {
    // Holds new workers at their first lock until running_ is complete; otherwise a worker that
    // failed at once could erase its id before it was added.
    const std::lock_guard lock(mutex_);
    for (unsigned i = 0; i < std::max(workers, 1U); ++i) {
        workers_.emplace_back([this] { work(); });
        // Linux allows 15 characters in a thread name. The prefix takes 13, so numbers 0 to 99
        // fit; a longer name is refused and the thread keeps the one it inherited.
        pthread_setname_np(workers_.back().native_handle(), ("divor-camdec-" + std::to_string(i)).c_str());
        running_.push_back(workers_.back().get_id());
    }
}

CameraDecodePipeline::~CameraDecodePipeline() {
    // No worker is left after this, so the counters below can be read without the mutex.
    join();
    // What the readers counted as dropped, and apart from it what never
    // reached them: the log says what a recording's count says.
    if (overflowedHandedOn_ > 0) {
        Log::app(std::to_string(overflowedHandedOn_) +
                 " camera frames waited too long for decoding and were counted as dropped");
    }
    if (letGo_ > 0) {
        Log::app(std::to_string(letGo_) + " camera frames were still on their way to the readers when the stream "
                 "stopped, and were let go uncounted");
    }
}

void CameraDecodePipeline::silence() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex so that a worker between testing its wait condition and falling
        // asleep cannot miss the wake-up.
        stopping_ = true;
    }
    wake_.notify_all();
}

bool CameraDecodePipeline::isSilenced() {
    const std::lock_guard lock(mutex_);
    return stopping_;
}

void CameraDecodePipeline::join() {
    silence();
    // The destructor calls join again after an explicit one; joining a thread twice would throw.
    if (joined_) return;
    joined_ = true;
    for (std::thread& worker : workers_) worker.join();
    const std::lock_guard lock(mutex_);
    for (const Item& item : waiting_) if (!item.ending) ++letGo_;
    for (const auto& [number, result] : finished_) if (!result.ending) ++letGo_;
}

bool CameraDecodePipeline::isWorkerThread() const {
    const std::lock_guard lock(mutex_);
    return std::find(running_.begin(), running_.end(), std::this_thread::get_id()) != running_.end();
}

std::vector<std::uint8_t> CameraDecodePipeline::spareBytes() {
    const std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::vector<std::uint8_t> bytes = std::move(spare_.back());
    spare_.pop_back();
    bytes.clear();
    return bytes;
}

void CameraDecodePipeline::push(Capture capture) {
    Item item;
    item.capture = std::move(capture);
    enqueue(std::move(item));
}

void CameraDecodePipeline::end(CameraSessionEnd ending) {
    Item item;
    item.capture.holdsFrame = false;
    item.ending = std::move(ending);
    enqueue(std::move(item));
}

void CameraDecodePipeline::enqueue(Item item) {
    bool firstOverflow = false;
    {
        const std::lock_guard lock(mutex_);
        // Refused before a number is taken: a number without a result would stop deliverInTurn at
        // the gap for good.
        if (ended_ || stopping_) return;
        if (item.ending) ended_ = true;
        // Memory stays bounded when the workers cannot keep up for long; the
        // frame is counted as lost, in its place, like any other.
        if (!item.ending && item.capture.holdsFrame && inFlight_ >= capacity_) {
            // True for the first overflow only, so the message below is logged once per pipeline,
            // after the mutex is released.
            firstOverflow = overflowed_++ == 0;
            item.overflowed = true;
            item.capture.holdsFrame = false;
            spare_.push_back(std::move(item.capture.bytes));
            item.capture.bytes = {};
        }
        // An overflowed item also takes a number and counts as in flight. With capacity 4 and 4 in
        // flight, a fifth capture raises the count to 5 but holds no image; images are accepted
        // again once the count is below 4.
        item.number = nextNumber_++;
        ++inFlight_;
        waiting_.push_back(std::move(item));
    }
    wake_.notify_one();
    if (firstOverflow) Log::app("camera frames waited too long for decoding; the excess is counted as dropped");
}

void CameraDecodePipeline::work() {
    try {
        decodeUntilStopped();
    } catch (const std::exception& error) {
        // Thrown by a sink: the stream cannot go on with a reader that failed
        // half-way, and an exception leaving this thread would end the process.
        fail(std::string("Camera frames cannot be handed on: ") + error.what());
    }
}

void CameraDecodePipeline::fail(const std::string& description) {
    {
        const std::lock_guard lock(mutex_);
        // The exception skipped the erase in decodeUntilStopped, so the id is taken off here.
        std::erase(running_, std::this_thread::get_id());
    }
    silence();
    sinks_.deliverFailure(description);
}

void CameraDecodePipeline::decodeUntilStopped() {
    CameraFrameDecoder decoder(recycler_);
    for (;;) {
        Item item;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
            // A stop wins over waiting work: queued items stay in waiting_, where join counts
            // them.
            if (stopping_) {
                std::erase(running_, std::this_thread::get_id());
                return;
            }
            item = std::move(waiting_.front());
            waiting_.pop_front();
        }
        Result result;
        result.overflowed = item.overflowed;
        result.lostBefore = item.capture.lostBefore;
        result.lostSince = item.capture.lostSince;
        result.hostTime = item.capture.hostTime;
        result.ending = std::move(item.ending);
        if (item.capture.holdsFrame) {
            try {
                // An empty answer leaves result.frame null, which deliverInTurn reports as a
                // dropped frame at this time.
                if (auto frame = decode_(decoder, item.capture.bytes, item.capture.hostTime)) {
                    result.frame = decoder.share(std::move(*frame));
                }
            } catch (const std::exception& error) {
                // A decoder that cannot run (a library that cannot be loaded)
                // fails every frame alike: the stream ends here, saying why.
                result.ending =
                    CameraSessionEnd{CameraSessionEnd::Cause::failed,
                                     std::string("Camera frames cannot be decoded: ") + error.what()};
            }
        }
        {
            const std::lock_guard lock(mutex_);
            if (item.capture.bytes.capacity() > 0 && spare_.size() < capacity_) {
                spare_.push_back(std::move(item.capture.bytes));
            }
            finished_.emplace(item.number, std::move(result));
            // The result is stored and the flag tested under one lock, so no result is stranded:
            // either the delivering worker still finds it on its next lookup, or it has already
            // cleared the flag and this worker takes over.
            if (delivering_) continue;
            delivering_ = true;
        }
        deliverInTurn();
    }
}

void CameraDecodePipeline::deliverInTurn() {
    for (;;) {
        Result result;
        {
            const std::lock_guard lock(mutex_);
            // If 7 is finished while 6 is still decoding, the lookup for 6 fails and 7 stays in
            // the map; the worker that finishes 6 then hands on both.
            const auto next = finished_.find(nextInTurn_);
            if (stopping_ || next == finished_.end()) {
                delivering_ = false;
                return;
            }
            result = std::move(next->second);
            finished_.erase(next);
            ++nextInTurn_;
            --inFlight_;
        }
        // A sink may silence the pipeline from inside its call; nothing more
        // of this result reaches the sinks after that.
        const double lostSpacing =
            (result.hostTime - result.lostSince) / static_cast<double>(result.lostBefore + 1);
        // With lostSince 10.0, hostTime 10.3 and lostBefore 2 the spacing is 0.1, so the lost
        // frames are reported at 10.1 and 10.2, ahead of this result.
        for (std::uint64_t i = 1; i <= result.lostBefore && !isSilenced(); ++i) {
            sinks_.deliverDroppedFrame(result.lostSince + static_cast<double>(i) * lostSpacing);
        }
        // Back to the top rather than out: the stopping_ branch there clears delivering_ before
        // returning.
        if (isSilenced()) continue;
        if (result.ending) {
            sinks_.deliverEnd(*result.ending);
            // An ending that a failure put in a frame's place has frames
            // behind it; none of them follows it.
            silence();
        } else if (result.frame) {
            sinks_.deliverFrame(result.frame);
        } else {
            sinks_.deliverDroppedFrame(result.hostTime);
            if (result.overflowed) {
                const std::lock_guard lock(mutex_);
                ++overflowedHandedOn_;
            }
        }
    }
}
