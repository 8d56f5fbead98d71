// The PPTextDetectionParser node: thresholds on the current configuration and head configuration.
#include "zelvio/beta/node/PPTextDetectionParser.hpp"

#include "beta/BetaParserImpl.hpp"
#include "beta/decoding/HeadSupport.hpp"
#include "beta/engine/FamilyEngines.hpp"
#include "beta/node/HeadReading.hpp"

namespace zel {
namespace beta {

// Configures text detection with a confidence threshold, a mask threshold and a detection limit,
// all held by currentConfig. The head overload checks the family and then passes on only the
// values that are present. The output layer name is kept apart in properties and has its own
// setter.
template class BetaParser<node::PPTextDetectionParser, PPTextDetectionParserProperties, engine::PPTextDetectionEngine>;

namespace node {

PPTextDetectionParser::PPTextDetectionParser() : PPTextDetectionParser(std::make_unique<PPTextDetectionParserProperties>()) {}
PPTextDetectionParser::PPTextDetectionParser(std::unique_ptr<PPTextDetectionParserProperties> props) : BetaConfigParser(std::move(props)) {}
PPTextDetectionParser::~PPTextDetectionParser() = default;

// The head's output names are not read here, so a particular layer has to be chosen through
// setOutputLayerName.
void PPTextDetectionParser::setConfig(const nn_archive::v1::Head& head) {
    detail::checkHeadParser(head, NAME, HEAD_ARTICLE);
    const auto& metadata = head.metadata;
    // toFloat keeps the narrowing defined: a double such as 1e300 becomes infinity before it
    // reaches the setter.
    if(metadata.confThreshold) setConfidenceThreshold(detail::toFloat(*metadata.confThreshold));
    // A limit of 3000000000 does not fit 32 bits and is refused, not wrapped to a negative number.
    if(metadata.maxDet) setMaxDetections(decoding::checkedInt32(*metadata.maxDet, "Maximum detections must be positive."));
    // This threshold is looked up by key in the extra metadata, unlike the two typed fields above,
    // so its JSON type has to be checked on reading.
    if(const auto threshold = detail::metadataFloat(head, "mask_threshold", "Mask threshold must be a float.")) setMaskThreshold(*threshold);
}

void PPTextDetectionParser::setOutputLayerName(const std::string& name) {
    properties.outputLayerName = name;
}
std::string PPTextDetectionParser::getOutputLayerName() const {
    return properties.outputLayerName;
}
void PPTextDetectionParser::setConfidenceThreshold(float threshold) {
    currentConfig->setConfidenceThreshold(threshold);
}
float PPTextDetectionParser::getConfidenceThreshold() const {
    return currentConfig->getConfidenceThreshold();
}
void PPTextDetectionParser::setMaskThreshold(float threshold) {
    currentConfig->setMaskThreshold(threshold);
}
float PPTextDetectionParser::getMaskThreshold() const {
    return currentConfig->getMaskThreshold();
}
void PPTextDetectionParser::setMaxDetections(int maxDetections) {
    currentConfig->setMaxDetections(maxDetections);
}
int PPTextDetectionParser::getMaxDetections() const {
    return currentConfig->getMaxDetections();
}

}  // namespace node
}  // namespace beta
}  // namespace zel
