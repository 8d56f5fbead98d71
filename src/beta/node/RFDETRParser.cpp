// The RFDETRParser node: configuration setters, head and model-input configuration.
#include "zelvio/beta/node/RFDETRParser.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "beta/BetaParserImpl.hpp"
#include "beta/decoding/HeadSupport.hpp"
#include "beta/engine/FamilyEngines.hpp"
#include "beta/node/HeadReading.hpp"

namespace zel {
namespace beta {

// Configures detection, optionally with segmentation masks, from an archive or through direct
// setters. Given a versioned configuration, it picks the matching head, applies it and then takes
// the input size from the model's first input. Thresholds and the detection limit go to
// currentConfig; labels, output names and input size go to properties.
template class BetaParser<node::RFDETRParser, RFDETRParserProperties, engine::RFDETREngine>;

namespace node {

RFDETRParser::RFDETRParser() : RFDETRParser(std::make_unique<RFDETRParserProperties>()) {}
RFDETRParser::RFDETRParser(std::unique_ptr<RFDETRParserProperties> props) : BetaConfigParser(std::move(props)) {}
RFDETRParser::~RFDETRParser() = default;

void RFDETRParser::setConfig(const NNArchiveVersionedConfig& config) {
    setConfig(detail::selectHead(config, NAME, HEAD_ARTICLE));
    const auto size = decoding::modelInputSizeOfFirstInput(config.getConfig<nn_archive::v1::Config>().model);
    // The size is optional: when the first input yields none, the input size already set is kept
    // and no error is raised.
    if(size) setInputSize(size->first, size->second);
}

// Thresholds, limit and labels are applied before the outputs are counted, so they stay changed if
// the count is then refused.
void RFDETRParser::setConfig(const nn_archive::v1::Head& head) {
    detail::checkHeadParser(head, NAME, HEAD_ARTICLE);
    const auto& metadata = head.metadata;
    if(metadata.confThreshold) setConfidenceThreshold(detail::toFloat(*metadata.confThreshold));
    if(metadata.maxDet) setMaxDetections(decoding::checkedInt32(*metadata.maxDet, "Maximum detections must be positive."));
    if(metadata.classes) setLabelNames(*metadata.classes);
    if(const auto confidence = detail::metadataFloat(head, "mask_conf", "mask_conf must be a number.")) setMaskConfidence(*confidence);
    const std::vector<std::string> outputs = head.outputs.value_or(std::vector<std::string>{});
    // No names at all is allowed, as are two for detection and three for segmentation. A head
    // listing only "dets" throws, and the message ends in "got 1 outputs: [dets]."
    if(outputs.size() != 0 && outputs.size() != 2 && outputs.size() != 3) {
        throw std::runtime_error(fmt::format("RFDETRParser expects 2 outputs for detection or 3 outputs for segmentation, got {} outputs: [{}].",
                                             outputs.size(),
                                             fmt::join(outputs, ", ")));
    }
    // An empty list is stored as well, so a head without outputs clears names set earlier.
    setOutputLayerNames(outputs);
}

void RFDETRParser::setConfidenceThreshold(float threshold) {
    currentConfig->setConfidenceThreshold(threshold);
}
float RFDETRParser::getConfidenceThreshold() const {
    return currentConfig->getConfidenceThreshold();
}
void RFDETRParser::setMaxDetections(int maxDetections) {
    currentConfig->setMaxDetections(maxDetections);
}
int RFDETRParser::getMaxDetections() const {
    return currentConfig->getMaxDetections();
}
void RFDETRParser::setMaskConfidence(float confidence) {
    currentConfig->setMaskConfidence(confidence);
}
float RFDETRParser::getMaskConfidence() const {
    return currentConfig->getMaskConfidence();
}
void RFDETRParser::setLabelNames(const std::vector<std::string>& names) {
    properties.labelNames = names;
}
std::vector<std::string> RFDETRParser::getLabelNames() const {
    return properties.labelNames;
}
// The count rule is applied in setConfig only; a direct call stores a list of any length.
void RFDETRParser::setOutputLayerNames(const std::vector<std::string>& names) {
    properties.outputLayerNames = names;
}
std::vector<std::string> RFDETRParser::getOutputLayerNames() const {
    return properties.outputLayerNames;
}
// Zero on either side is refused before storing, so an input size set through here has two
// positive sides.
void RFDETRParser::setInputSize(unsigned width, unsigned height) {
    if(width == 0 || height == 0) throw std::runtime_error("Input size must be greater than 0.");
    properties.inputSize = std::make_pair(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}
std::optional<std::pair<std::uint32_t, std::uint32_t>> RFDETRParser::getInputSize() const {
    return properties.inputSize;
}

}  // namespace node
}  // namespace beta
}  // namespace zel
