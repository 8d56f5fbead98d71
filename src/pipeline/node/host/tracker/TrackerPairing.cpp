// Pairing of tracker frames and detections by their capture.
#include "pipeline/node/host/tracker/TrackerPairing.hpp"

#include <utility>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"

namespace zel {
namespace impl {

namespace {

// The capture time; zero for a message that is no buffer or was never stamped.
std::chrono::steady_clock::duration captureTime(const ADatatype& message) {
    const auto* buffer = dynamic_cast<const Buffer*>(&message);
    return buffer != nullptr ? buffer->getTimestampDevice().time_since_epoch() : std::chrono::steady_clock::duration::zero();
}

}  // namespace

bool needsDetectionFrame(const ADatatype& detections) {
    if(const auto* spatial = dynamic_cast<const SpatialImgDetections*>(&detections)) return !spatial->transformation;
    if(const auto* plain = dynamic_cast<const ImgDetections*>(&detections)) return !plain->transformation;
    return false;
}

DetectionFrame DetectionFrames::frameFor(const ADatatype& detections, const std::function<std::shared_ptr<ImgFrame>()>& read) {
    const auto taken = captureTime(detections);
    while(true) {
        auto frame = held_ ? std::move(held_) : read();
        held_.reset();
        if(!frame || taken == std::chrono::steady_clock::duration::zero()) return {std::move(frame), true};
        const auto frameTaken = frame->getTimestampDevice().time_since_epoch();
        // One moment as the pairing with tracker frames sees it: a detection frame the pairing
        // takes for the detections' capture is never let go here as another capture's.
        if(frameTaken == std::chrono::steady_clock::duration::zero() || sameMoment(frameTaken, taken)) return {std::move(frame), true};
        // A frame captured before the detections belongs to detections that were lost.
        if(frameTaken < taken) continue;
        // The frame of this capture was lost: the next one still tells how these detections were
        // made, and it waits for its own detections.
        held_ = frame;
        return {std::move(frame), false};
    }
}

TrackerPairing::TrackerPairing(std::function<void()> onClocksApart)
    : engine_({MaxFramesHeld, MaxFrameBytesHeld}, {MaxDetectionsHeld, MaxDetectionBytesHeld}, std::move(onClocksApart)) {}

void TrackerPairing::holdTrackerFrame(std::shared_ptr<ImgFrame> frame) {
    const auto taken = frame->getTimestampDevice().time_since_epoch();
    const auto bytes = frame->getData().size();
    engine_.holdFirst(std::move(frame), taken, bytes);
}

void TrackerPairing::holdDetections(std::shared_ptr<ADatatype> detections, std::shared_ptr<ImgFrame> detectionFrame, bool passDetectionFrame) {
    const auto taken = captureTime(*detections);
    // What detections weigh is the pixels of the frame read with them; the detections themselves
    // are small beside it and held by their count.
    const auto bytes = detectionFrame ? detectionFrame->getData().size() : 0;
    engine_.holdSecond({std::move(detections), std::move(detectionFrame), passDetectionFrame}, taken, bytes);
}

std::optional<TrackerRound> TrackerPairing::next() {
    auto pair = engine_.next();
    if(!pair) return std::nullopt;
    return TrackerRound{std::move(pair->first), std::move(pair->second.detections), std::move(pair->second.detectionFrame), pair->second.passDetectionFrame};
}

}  // namespace impl
}  // namespace zel
