// Decoding step of the MPPalmDetectionParser: the run's palm decoder on the node's scale and labels.
#include "beta/engine/MPPalmDetectionEngine.hpp"

#include <fmt/format.h>

namespace zel {
namespace beta {
namespace engine {

std::shared_ptr<ImgDetections> MPPalmDetectionEngine::process(
    const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext&, RunState& state) {
    return state.decode(*input, config, properties.scale, properties.labelNames);
}

std::string MPPalmDetectionEngine::created(const Result& result) {
    return fmt::format("MPPalmDetectionParser created message with {} detections", result.detections.size());
}

}  // namespace engine
}  // namespace beta
}  // namespace zel
