// Pairing of depth frames and detections by their capture.
#include "pipeline/node/host/spatial/CapturePairing.hpp"

#include <algorithm>
#include <utility>

namespace zel {
namespace utilities {
namespace SpatialUtils {

CapturePairing::CapturePairing(std::function<void()> onClocksApart) : onClocksApart_(std::move(onClocksApart)) {}

void CapturePairing::holdDepth(std::shared_ptr<ImgFrame> depth) {
    depthBytes_ += depth->getData().size();
    depths_.push_back(std::move(depth));
    while(depths_.size() > MaxDepthsHeld || (depthBytes_ > MaxDepthBytesHeld && depths_.size() > 1)) dropOldestDepth();
}

void CapturePairing::dropOldestDepth() {
    depthBytes_ -= std::min(depthBytes_, depths_.front()->getData().size());
    depths_.pop_front();
}

void CapturePairing::holdDetections(std::shared_ptr<ImgDetections> detections) {
    detectionBytes_ += detections->getData().size();
    detections_.push_back(std::move(detections));
    while(detections_.size() > MaxDetectionsHeld || (detectionBytes_ > MaxDetectionBytesHeld && detections_.size() > 1)) dropOldestDetections();
}

void CapturePairing::dropOldestDetections() {
    detectionBytes_ -= std::min(detectionBytes_, detections_.front()->getData().size());
    detections_.pop_front();
}

std::optional<CapturePair> CapturePairing::next() {
    while(!depths_.empty() && !detections_.empty()) {
        const auto detectionsTaken = detections_.front()->getTimestampDevice();
        const auto depthTaken = depths_.front()->getTimestampDevice();
        const auto apart = detectionsTaken - depthTaken;
        // A message never stamped with a capture time (made by the application) has no moment to
        // meet: it pairs with what the other input holds first.
        const bool unstamped = detectionsTaken.time_since_epoch().count() == 0 || depthTaken.time_since_epoch().count() == 0;
        if(unrelatedClocks_ || unstamped || (apart < SameMoment && apart > -SameMoment)) {
            CapturePair pair{depths_.front(), detections_.front()};
            dropOldestDepth();
            dropOldestDetections();
            unpaired_ = 0;
            return pair;
        }
        if(apart > apart.zero()) {
            dropOldestDepth();
        } else {
            dropOldestDetections();
        }
        if(++unpaired_ >= MaxUnpaired) {
            unrelatedClocks_ = true;
            if(onClocksApart_) onClocksApart_();
        }
    }
    return std::nullopt;
}

}  // namespace SpatialUtils
}  // namespace utilities
}  // namespace zel
