// The recorder's camera-frame intake: the camera session's sink admits each
// frame to the capture queue or counts it as refused, and there each frame
// delivered or lost becomes a labelled video frame, a counted drop, or the
// recording's end. The rest of the recorder is in VideoRecorder.cpp.
#include "DivorCaptureEngine/VideoRecorder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "DivorCaptureEngine/SerialWorkQueue.h"
#include "DivorCaptureEngine/SessionFolder.h"
#include "DivorCaptureEngine/VideoFrame.h"
#include "DivorCaptureEngine/VideoWriter.h"
#include "DivorMacCore/Foundation/Log.h"

namespace {

constexpr const char* cameraLagFailure = "Camera frames arrived more than 2 seconds after they were exposed";

}  // namespace

CameraSink VideoRecorder::frameSink() {
    CameraSink sink;
    sink.onFrame = [this](const std::shared_ptr<const VideoFrame>& frame) {
        // A frame that finds the queue full is lost like any other dropped
        // frame: memory stays bounded whatever the encoder or the disk does,
        // and the thread delivering frames never waits.
        bool admitted = false;
        bool firstRefused = false;
        bool fellBehind = false;
        double lateness = 0;
        {
            const std::lock_guard guard(stateLock_);
            const double now = clocks_.now();
            lastDeliveryHostTime_ = now;
            lateness = now - frame->hostTime;
            const bool ofTheRecording =
                phase_ == RecorderPhase::recording &&
                RecorderTiming::exposedWhileRecording(frame->hostTime, recordingStartHostTime_,
                                                      plan_.durationSeconds());
            if (ofTheRecording && RecorderTiming::arrivedTooLate(lateness)) {
                // Frames ever later are the camera path's doing, not the
                // display's: the recording ends for its camera before a frame
                // outlives the history of what was shown.
                if (cameraLagReported_) return;
                cameraLagReported_ = true;
                fellBehind = true;
            } else if (framesWaiting_ < frameQueueCapacity_) {
                admitted = true;
                ++framesWaiting_;
                mostFramesWaiting_ = std::max(mostFramesWaiting_, framesWaiting_);
            } else {
                // Only a frame exposed while recording is a loss of the recording.
                if (ofTheRecording) firstRefused = refusedFrames_++ == 0;
                ++allRefusedFrames_;
            }
        }
        if (fellBehind) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.3f", lateness);
            Log::app(std::string("camera frame reached the recording ") + seconds +
                     " s after it was exposed: the camera path fell behind");
            fail(cameraLagFailure, CollectionFailureReason::cameraInterrupted);
        } else if (admitted) {
            captureQueue_->post([this, frame, lateness] {
                {
                    const std::lock_guard guard(stateLock_);
                    --framesWaiting_;
                }
                handleFrame(frame, lateness);
            });
        } else if (firstRefused) {
            // One task counts a whole run of refused frames, after the frames
            // that were waiting ahead of them.
            captureQueue_->post([this] { handleRefusedFrames(); });
        }
    };
    sink.onDroppedFrame = [this](double hostTime) {
        captureQueue_->post([this, hostTime] { handleDroppedFrame(hostTime); });
    };
    sink.onEnded = [this](const CameraSessionEnd& end) {
        if (end.cause == CameraSessionEnd::Cause::deviceRemoved) {
            Log::app("selected camera was disconnected");
            fail("Selected camera was disconnected", CollectionFailureReason::cameraInterrupted);
        } else if (end.cause == CameraSessionEnd::Cause::offHostClock) {
            // As a frame whose time cannot be placed on the host clock.
            Log::app(std::string("capture session error: ") + CameraSession::hostClockFailure);
            fail(CameraSession::hostClockFailure, CollectionFailureReason::targetDisplayUnstable);
        } else {
            Log::app("capture session error: " + Log::escaped(end.description));
            const std::string description = end.description.empty() ? "unknown" : end.description;
            fail("Capture session error: " + description, CollectionFailureReason::cameraInterrupted);
        }
    };
    return sink;
}

void VideoRecorder::handleDroppedFrame(double hostTime) {
    // A loss counts when its frame was exposed, not when the news of it
    // arrives: frames of the preflight may still be on their way.
    bool ours = false;
    {
        const std::lock_guard guard(stateLock_);
        ours = phase_ == RecorderPhase::recording &&
               RecorderTiming::exposedWhileRecording(hostTime, recordingStartHostTime_, plan_.durationSeconds());
    }
    if (ours) recordDroppedFrame(DropSite::cameraStream);
}

void VideoRecorder::handleRefusedFrames() {
    int refused = 0;
    RecorderPhase phase = RecorderPhase::preflight;
    {
        const std::lock_guard guard(stateLock_);
        refused = refusedFrames_;
        refusedFrames_ = 0;
        phase = phase_;
    }
    if (phase != RecorderPhase::recording) return;
    for (int i = 0; i < refused; ++i) recordDroppedFrame(DropSite::captureQueueFull);
}

void VideoRecorder::handleFrame(const std::shared_ptr<const VideoFrame>& frame, double lateness) {
    if (!frame || frame->width <= 0 || frame->height <= 0) return;
    const RecorderPhase phase = currentPhase();
    if (phase == RecorderPhase::preflight) {
        if (notePreflightFrame(*frame, lateness)) publishPreflight();
        return;
    }
    if (phase != RecorderPhase::recording) return;

    const double hostTime = frame->hostTime;
    if (!std::isfinite(hostTime)) {
        requestFinish(SessionStatus::failed, CaptureFinishReason::failure(CameraSession::hostClockFailure),
                      CollectionFailureReason::targetDisplayUnstable);
        return;
    }
    std::optional<double> start;
    {
        const std::lock_guard guard(stateLock_);
        start = recordingStartHostTime_;
    }
    if (!start || *start > hostTime) return;
    if (hostTime >= *start + plan_.durationSeconds()) {
        requestFinish(SessionStatus::complete, CaptureFinishReason::sequenceComplete(), std::nullopt);
        return;
    }
    const std::optional<TimedPresentation<PresentedTarget>> label = presentations_.latestAtOrBefore(hostTime);
    if (!label) {
        if (frameID_ > 0) {
            requestFinish(SessionStatus::failed,
                          CaptureFinishReason::failure("No displayed target matches camera frame " +
                                                       std::to_string(frameID_)),
                          CollectionFailureReason::targetDisplayUnstable);
        } else {
            // The first target enters the history before recording begins,
            // so only a history that let it go leaves a frame without one;
            // the frame was exposed all the same.
            recordDroppedFrame(DropSite::labelLookup);
        }
        return;
    }
    try {
        ensureWriter();
    } catch (const std::exception& error) {
        Log::app("video writer could not start: " + Log::escaped(error.what()));
        requestFinish(SessionStatus::failed,
                      CaptureFinishReason::failure(std::string("Video writer could not start: ") + error.what()),
                      CollectionFailureReason::videoNotSaved);
        return;
    }
    try {
        if (writer_->append(VideoWriterFrame::of(frame)) == VideoWriter::AppendResult::backpressure) {
            recordDroppedFrame(DropSite::writerBackpressure);
            return;
        }
        if (writer_->appendedFrames() == 1) {
            Log::app("Video: " + Log::escaped(writer_->file().string()));
            Log::app("Camera frames: " + std::to_string(frame->width) + "x" + std::to_string(frame->height));
        }
    } catch (const VideoWriterError& error) {
        const std::string text = *error.what() ? std::string(error.what())
                                               : "Video writer rejected frame " + std::to_string(frameID_);
        requestFinish(SessionStatus::failed, CaptureFinishReason::failure(text), CollectionFailureReason::videoNotSaved);
        return;
    }
    const double labelAge = (hostTime - label->effectiveHostTime) * 1000;
    try {
        if (labelWriteHook_) labelWriteHook_();
        writeLabel(*label, *frame, hostTime, labelAge);
    } catch (const std::exception& error) {
        Log::app("label write failed: " + Log::escaped(error.what()));
        requestFinish(SessionStatus::failed,
                      CaptureFinishReason::failure(std::string("Label write failed: ") + error.what()),
                      CollectionFailureReason::dataIncomplete);
        return;
    }
    captureHostTimes_.push_back(hostTime);
    targetPresentationHostTimes_.push_back(label->effectiveHostTime);
    labelAgeMilliseconds_.push_back(labelAge);
    ++frameID_;
    consecutiveDroppedFrameCount_ = 0;
    updateLiveMetrics();
}

bool VideoRecorder::notePreflightFrame(const VideoFrame& frame, double lateness) {
    preflightCameraRate_.add(frame.hostTime);
    const std::optional<double> rate = preflightCameraRate_.rateOverLastSecond();
    const bool rateOff = rate && !cameraRateWithinTolerance(*rate);
    // Judged as the recording judges its frames, so that a camera path that
    // would end the recording at once is never reported ready.
    const bool late = RecorderTiming::arrivedTooLate(lateness);
    const std::lock_guard guard(stateLock_);
    if (phase_ != RecorderPhase::preflight) return false;
    const bool wasOff = measuredCameraRate_ && !cameraRateWithinTolerance(*measuredCameraRate_);
    const bool wasLate = preflightLateness_ && RecorderTiming::arrivedTooLate(*preflightLateness_);
    bool changed = !cameraReady_ || frame.width != actualWidth_ || frame.height != actualHeight_ ||
                   rate.has_value() != measuredCameraRate_.has_value() || rateOff != wasOff || late != wasLate;
    // While the rate is off or the frames late, the figures on screen follow
    // the camera once a second; a steady camera's report stays as it is.
    if ((rateOff || late) && (changed || frame.hostTime - cameraFiguresShownAt_ >= 1.0)) {
        changed = true;
        cameraFiguresShownAt_ = frame.hostTime;
    }
    cameraReady_ = true;
    actualWidth_ = frame.width;
    actualHeight_ = frame.height;
    measuredCameraRate_ = rate;
    preflightLateness_ = lateness;
    return changed;
}

void VideoRecorder::ensureWriter() {
    if (writer_) return;
    if (!sessionFolder_) {
        throw CaptureEngineError("Session directory is not ready.", CaptureErrorReason::unspecified, {}, std::nullopt);
    }
    // The video is as large as the camera's format, whatever size a frame
    // claims; a frame of another size is the writer's to refuse.
    const CameraStreamFormat format = captureSession_->format();
    {
        const std::lock_guard guard(stateLock_);
        actualWidth_ = format.width;
        actualHeight_ = format.height;
    }
    VideoWriterSettings settings;
    settings.width = format.width;
    settings.height = format.height;
    settings.nominalFPS = config_.cameraFPS;
    settings.realTime = true;
    // A second of frames rides out a busy moment of the encoder (a key frame,
    // another process taking the cores) without dropping any.
    settings.queueCapacity = static_cast<std::size_t>(std::max(config_.cameraFPS, 8));
    writer_ = std::make_unique<VideoWriter>(sessionFolder_->videoPath(), settings);
}

void VideoRecorder::writeLabel(const TimedPresentation<PresentedTarget>& label, const VideoFrame& frame,
                               double captureHostTime, double labelAgeMilliseconds) {
    double epochMinusHost = 0;
    {
        const std::lock_guard guard(stateLock_);
        epochMinusHost = epochMinusHostTime_;
    }
    const TargetFrame& target = label.value.sample.frame;
    LabelRow row;
    row.frameID = frameID_;
    row.timestamp = epochMinusHost + captureHostTime;
    row.targetX = target.targetX;
    row.targetY = target.targetY;
    row.mode = target.mode;
    row.headBucket = config_.headBucket;
    row.isValid = target.isValid;
    row.backgroundType = label.value.background.type;
    std::optional<TimingRow> timing;
    if (sessionFolder_->hasTimingFile()) {
        timing = TimingRow{frameID_,
                           frame.hostTime,
                           captureHostTime,
                           label.scheduledHostTime,
                           label.effectiveHostTime,
                           labelAgeMilliseconds,
                           label.callbackHostTime};
    }
    sessionFolder_->writeRows(row, timing);
}

const char* VideoRecorder::dropSiteText(DropSite site) {
    switch (site) {
        case DropSite::cameraStream: return "camera stream";
        case DropSite::captureQueueFull: return "capture queue full";
        case DropSite::labelLookup: return "label lookup";
        case DropSite::writerBackpressure: return "video writer backpressure";
    }
    return "unknown";
}

void VideoRecorder::recordDroppedFrame(DropSite site) {
    ++droppedFrameCount_;
    ++consecutiveDroppedFrameCount_;
    longestDroppedFrameStreak_ = std::max(longestDroppedFrameStreak_, consecutiveDroppedFrameCount_);
    // A camera that damages every frame would otherwise log each one.
    if (droppedFramesBySite_[static_cast<std::size_t>(site)]++ != 0) return;
    Log::app(std::string(dropSiteText(site)) + " dropped camera frame #" + std::to_string(droppedFrameCount_) +
             "; more of this kind are counted when the recording stops");
}

void VideoRecorder::reportDroppedFrames() {
    std::string summary;
    for (std::size_t i = 0; i < droppedFramesBySite_.size(); ++i) {
        if (droppedFramesBySite_[i] == 0) continue;
        summary += summary.empty() ? "" : "; ";
        summary += std::to_string(droppedFramesBySite_[i]) + " by " + dropSiteText(static_cast<DropSite>(i));
        droppedFramesBySite_[i] = 0;
    }
    if (!summary.empty()) Log::app("camera frames the recording dropped: " + summary);
}

void VideoRecorder::updateLiveMetrics() {
    const double fps = RecorderTiming::liveFPS(captureHostTimes_);
    const std::lock_guard guard(stateLock_);
    liveMetrics_.fps = fps;
}
