/*
 * Hands frames, losses and the end of a stream to the registered readers, in the order they were
 * added, as IDs only grow and the map is sorted by them. The deliver calls go through forEach,
 * which holds the recursive lock during the callbacks: other threads wait to add or remove, while
 * a callback may do so itself.
 */
#include "DivorCaptureEngine/CameraSinks.h"

#include <exception>
#include <vector>

#include "DivorMacCore/Foundation/Log.h"

CameraSinks::ID CameraSinks::add(CameraSink sink) {
    std::lock_guard lock(mutex_);
    const ID id = nextID_++;
    sinks_.emplace(id, std::make_shared<const CameraSink>(std::move(sink)));
    return id;
}

void CameraSinks::remove(ID id) {
    std::lock_guard lock(mutex_);
    sinks_.erase(id);
}

bool CameraSinks::empty() const {
    std::lock_guard lock(mutex_);
    return sinks_.empty();
}

template <typename Call>
void CameraSinks::forEach(Call call) {
    std::lock_guard lock(mutex_);
    // The IDs are copied first because a callback may erase the very entry a map iterator stands
    // on. A sink added during the round is first called in the next one.
    std::vector<ID> ids;
    ids.reserve(sinks_.size());
    for (const auto& entry : sinks_) ids.push_back(entry.first);
    for (const ID id : ids) {
        const auto found = sinks_.find(id);
        if (found == sinks_.end()) continue;  // removed by an earlier callback
        const std::shared_ptr<const CameraSink> sink = found->second;  // survives its own removal
        call(*sink);
    }
}

void CameraSinks::deliverFrame(const std::shared_ptr<const VideoFrame>& frame) {
    forEach([&](const CameraSink& sink) {
        // A reader may leave callbacks unset, and calling an empty std::function throws.
        if (sink.onFrame) sink.onFrame(frame);
    });
}

void CameraSinks::deliverDroppedFrame(double hostTime) {
    forEach([hostTime](const CameraSink& sink) {
        if (sink.onDroppedFrame) sink.onDroppedFrame(hostTime);
    });
}

void CameraSinks::deliverEnd(const CameraSessionEnd& end) {
    forEach([&](const CameraSink& sink) {
        if (sink.onEnded) sink.onEnded(end);
    });
}

void CameraSinks::deliverFailure(const std::string& description) {
    Log::app(Log::escaped(description));
    try {
        deliverEnd({CameraSessionEnd::Cause::failed, description});
    } catch (const std::exception& error) {
        Log::app("a camera reader failed at the end of the stream: " + Log::escaped(error.what()));
    }
}
