// Loop steps of the palm-free detection, text, regression and keypoint parsers.
#include "beta/engine/FamilyEngines.hpp"

#include <fmt/format.h>

namespace zel {
namespace beta {
namespace engine {

// Connects the parser loop to the run decoders. For the engines with a run state, process creates
// the decoder on the first message and then reuses it, so whatever its constructor takes from the
// properties is fixed for the run, while the configuration is passed anew with each message.
// RF-DETR keeps no decoder and calls a free function instead. The created functions only format
// the debug line from the finished message.
std::shared_ptr<ImgDetections> PPTextDetectionEngine::process(
    const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext&, RunState& state) {
    if(!state) state.emplace(properties.outputLayerName);
    return state->decode(*input, config);
}
std::string PPTextDetectionEngine::created(const Result& result) {
    return fmt::format("PPTextDetectionParser created message with {} detections", result.detections.size());
}

std::shared_ptr<Predictions> RegressionEngine::process(
    const Properties& properties, const Config&, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext&, RunState& state) {
    // The decoder takes nothing but the tensor name, and decode below gets only the message, so
    // later changes to the properties do not reach a running decoder.
    if(!state) state.emplace(properties.outputLayerName);
    return state->decode(*input);
}
std::string RegressionEngine::created(const Result& result) {
    return fmt::format("RegressionParser created message with {} values", result.predictions.size());
}

std::shared_ptr<ImgDetections> RFDETREngine::process(
    const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext& context) {
    auto decoded = decoding::decodeRfDetr(*input, config, properties);
    // No flag is kept between messages, so the warning repeats for each message that drops
    // instances.
    if(decoded.ignoredInstances > 0) {
        context.log().warn("RFDETRParser can encode at most 255 instances in SegmentationMask; ignoring {} lowest-scoring instances.", decoded.ignoredInstances);
    }
    return decoded.detections;
}
std::string RFDETREngine::created(const Result& result) {
    return fmt::format("RFDETRParser created message with {} detections", result.detections.size());
}

std::shared_ptr<ImgDetections> SCRFDEngine::process(
    const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext&, RunState& state) {
    // This decoder is built from a collection of tensor names rather than a single one; the
    // remaining properties reach it with each decode call.
    if(!state) state.emplace(properties.outputLayerNames);
    return state->decode(*input, config, properties);
}
std::string SCRFDEngine::created(const Result& result) {
    return fmt::format("SCRFDParser created message with {} detections", result.detections.size());
}

std::shared_ptr<Keypoints> SuperAnimalEngine::process(
    const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext&, RunState& state) {
    if(!state) state.emplace(properties.outputLayerName);
    return state->decode(*input, config, properties);
}
std::string SuperAnimalEngine::created(const Result& result) {
    return fmt::format("SuperAnimalParser created message with {} keypoints", result.getKeypoints().size());
}

std::shared_ptr<ImgDetections> YuNetEngine::process(
    const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext&, RunState& state) {
    // The whole properties object goes in because the decoder copies three tensor names from it.
    // The input size is not copied: decode reads it from the properties on each message, so a
    // changed size takes effect within the run.
    if(!state) state.emplace(properties);
    return state->decode(*input, config, properties);
}
std::string YuNetEngine::created(const Result& result) {
    return fmt::format("YuNetParser created message with {} detections", result.detections.size());
}

}  // namespace engine
}  // namespace beta
}  // namespace zel
