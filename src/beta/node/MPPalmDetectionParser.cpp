// The MPPalmDetectionParser node: thresholds on the current configuration, scale and names.
#include "zelvio/beta/node/MPPalmDetectionParser.hpp"

#include <fmt/format.h>

#include "beta/BetaParserImpl.hpp"
#include "beta/decoding/HeadSupport.hpp"
#include "beta/engine/MPPalmDetectionEngine.hpp"
#include "beta/node/HeadReading.hpp"

namespace zel {
namespace beta {

// Configures palm detection from an archive head or through direct setters. The shared detection
// helper applies the thresholds, detection limit and class names by calling back into this node's
// setters, after which setConfig adds the output layers and the scale. Thresholds and the limit
// live in currentConfig; names and scale live in properties.
template class BetaParser<node::MPPalmDetectionParser, MPPalmDetectionParserProperties, engine::MPPalmDetectionEngine>;

namespace node {

MPPalmDetectionParser::MPPalmDetectionParser() : MPPalmDetectionParser(std::make_unique<MPPalmDetectionParserProperties>()) {}
MPPalmDetectionParser::MPPalmDetectionParser(std::unique_ptr<MPPalmDetectionParserProperties> props) : BetaConfigParser(std::move(props)) {}
MPPalmDetectionParser::~MPPalmDetectionParser() = default;

void MPPalmDetectionParser::setConfig(const nn_archive::v1::Head& head) {
    detail::applyDetectionHead(*this, head);
    // A head without an output list is turned into an empty one, so the setter refuses it with a
    // count of 0 instead of an absent optional being read.
    setOutputLayerNames(head.outputs.value_or(std::vector<std::string>{}));
    if(const auto* scale = detail::metadataValue(head, "scale")) {
        // The type is tested before the conversion, so 192.5 and true are refused rather than
        // converted. An absent or null scale keeps the current one.
        if(!scale->is_number_integer()) throw std::runtime_error("Scale must be an integer.");
        setScale(decoding::checkedInt32(*scale, "Scale must be an integer."));
    }
}

void MPPalmDetectionParser::setLabelNames(const std::vector<std::string>& names) {
    properties.labelNames = names;
}

// The count is checked here and not in setConfig, so direct callers are held to exactly two names
// as well. On a throw the old names remain.
void MPPalmDetectionParser::setOutputLayerNames(const std::vector<std::string>& names) {
    if(names.size() != 2) throw std::runtime_error(fmt::format("Only two output layers are supported for MPPalmDetectionParser, got {} layers.", names.size()));
    properties.outputLayerNames = names;
}

// applyDetectionHead calls this by name, as it does the IoU, maximum and label setters, so
// renaming one of them breaks that template.
void MPPalmDetectionParser::setConfidenceThreshold(float threshold) {
    currentConfig->setConfidenceThreshold(threshold);
}
float MPPalmDetectionParser::getConfidenceThreshold() const {
    return currentConfig->getConfidenceThreshold();
}
void MPPalmDetectionParser::setIouThreshold(float threshold) {
    currentConfig->setIouThreshold(threshold);
}
float MPPalmDetectionParser::getIouThreshold() const {
    return currentConfig->getIouThreshold();
}
void MPPalmDetectionParser::setMaxDetections(int maxDetections) {
    currentConfig->setMaxDetections(maxDetections);
}
int MPPalmDetectionParser::getMaxDetections() const {
    return currentConfig->getMaxDetections();
}
void MPPalmDetectionParser::setScale(int scale) {
    properties.scale = scale;
}
int MPPalmDetectionParser::getScale() const {
    return properties.scale;
}
std::vector<std::string> MPPalmDetectionParser::getOutputLayerNames() const {
    return properties.outputLayerNames;
}
std::vector<std::string> MPPalmDetectionParser::getLabelNames() const {
    return properties.labelNames;
}

}  // namespace node
}  // namespace beta
}  // namespace zel
