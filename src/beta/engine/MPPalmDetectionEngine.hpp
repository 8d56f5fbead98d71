// Decoding step of the MPPalmDetectionParser: box and score tensors to rotated palm detections, with
// the anchors of one input scale kept for the run.
#pragma once

#include "beta/decoding/PalmDecoding.hpp"
#include "beta/engine/BetaEngine.hpp"
#include "zelvio/beta/properties/MPPalmDetectionParserProperties.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"

namespace zel {
namespace beta {
namespace engine {

struct MPPalmDetectionEngine {
    using Properties = MPPalmDetectionParserProperties;
    using Config = MPPalmDetectionParserConfig;
    using Result = ImgDetections;
    static constexpr const char* NAME = "MPPalmDetectionParser";
    static constexpr const char* INVALID_CONFIG = "MPPalmDetectionParser ignored an invalid runtime configuration.";
    static constexpr bool NamedOutput = false;

    /// The run's decoder, which keeps the anchors made for one scale.
    using RunState = decoding::PalmDecoding;

    static Config initialConfig(const Properties& properties) {
        return properties.initialConfig;
    }
    static void checkStart(const Properties&) {}
    static std::shared_ptr<Result> process(
        const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext&, RunState& state);
    static std::string created(const Result& result);
};

}  // namespace engine
}  // namespace beta
}  // namespace zel
