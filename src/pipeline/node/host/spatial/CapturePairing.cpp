// Pairing of depth frames and detections by their capture.
#include "pipeline/node/host/spatial/CapturePairing.hpp"

#include <utility>

namespace zel {
namespace utilities {
namespace SpatialUtils {

// The engine's first side holds depth frames and its second side detections, each limited by count
// and by bytes.
CapturePairing::CapturePairing(std::function<void()> onClocksApart)
    : engine_({MaxDepthsHeld, MaxDepthBytesHeld}, {MaxDetectionsHeld, MaxDetectionBytesHeld}, std::move(onClocksApart)) {}

void CapturePairing::holdDepth(std::shared_ptr<ImgFrame> depth) {
    // Time and size are read before the pointer is moved away; `depth` must not be null.
    const auto taken = depth->getTimestampDevice().time_since_epoch();
    const auto bytes = depth->getData().size();
    engine_.holdFirst(std::move(depth), taken, bytes);
}

void CapturePairing::holdDetections(std::shared_ptr<ImgDetections> detections) {
    const auto taken = detections->getTimestampDevice().time_since_epoch();
    const auto bytes = detections->getData().size();
    engine_.holdSecond(std::move(detections), taken, bytes);
}

// Returns nullopt when the engine has no pair to give; otherwise both messages are moved out,
// depth first, matching the sides used above.
std::optional<CapturePair> CapturePairing::next() {
    auto pair = engine_.next();
    if(!pair) return std::nullopt;
    return CapturePair{std::move(pair->first), std::move(pair->second)};
}

}  // namespace SpatialUtils
}  // namespace utilities
}  // namespace zel
