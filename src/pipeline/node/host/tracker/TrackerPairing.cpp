// Pairing of tracker frames and detections by their capture.
#include "pipeline/node/host/tracker/TrackerPairing.hpp"

#include <algorithm>
#include <utility>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"

namespace zel {
namespace impl {

namespace {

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

TrackerPairing::TrackerPairing(std::function<void()> onClocksApart) : onClocksApart_(std::move(onClocksApart)) {}

void TrackerPairing::holdTrackerFrame(std::shared_ptr<ImgFrame> frame) {
    frameBytes_ += frame->getData().size();
    frames_.push_back(std::move(frame));
    while(frames_.size() > MaxFramesHeld || (frameBytes_ > MaxFrameBytesHeld && frames_.size() > 1)) dropOldestFrame();
}

void TrackerPairing::dropOldestFrame() {
    frameBytes_ -= std::min(frameBytes_, frames_.front()->getData().size());
    frames_.pop_front();
}

void TrackerPairing::holdDetections(std::shared_ptr<ADatatype> detections, std::shared_ptr<ImgFrame> detectionFrame) {
    const auto taken = captureTime(*detections);
    detections_.push_back({std::move(detections), std::move(detectionFrame), taken});
    while(detections_.size() > MaxDetectionsHeld) detections_.pop_front();
}

void TrackerPairing::countUnpaired() {
    if(++unpaired_ < MaxUnpaired || unrelatedClocks_) return;
    unrelatedClocks_ = true;
    if(onClocksApart_) onClocksApart_();
}

std::optional<TrackerRound> TrackerPairing::next() {
    while(!frames_.empty() && !detections_.empty()) {
        const auto frameTaken = frames_.front()->getTimestampDevice().time_since_epoch();
        const auto detectionsTaken = detections_.front().taken;
        const auto apart = detectionsTaken - frameTaken;
        // A message never stamped with a capture time (made by the application) has no moment to
        // meet: it pairs with what the other input holds first.
        const bool unstamped = frameTaken.count() == 0 || detectionsTaken.count() == 0;
        if(unrelatedClocks_ || unstamped || (apart < SameMoment && apart > -SameMoment)) {
            TrackerRound round{frames_.front(), std::move(detections_.front().detections), std::move(detections_.front().detectionFrame)};
            dropOldestFrame();
            detections_.pop_front();
            unpaired_ = 0;
            return round;
        }
        if(apart > apart.zero()) {
            dropOldestFrame();
        } else {
            detections_.pop_front();
        }
        countUnpaired();
    }
    return std::nullopt;
}

}  // namespace impl
}  // namespace zel
