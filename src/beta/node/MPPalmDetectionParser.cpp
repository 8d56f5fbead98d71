// The MPPalmDetectionParser node: thresholds on the current configuration, scale and names.
#include "zelvio/beta/node/MPPalmDetectionParser.hpp"

#include "beta/BetaParserImpl.hpp"
#include "beta/engine/MPPalmDetectionEngine.hpp"
#include "beta/node/HeadReading.hpp"

namespace zel {
namespace beta {

template class BetaParser<node::MPPalmDetectionParser, MPPalmDetectionParserProperties, engine::MPPalmDetectionEngine>;

namespace node {

MPPalmDetectionParser::MPPalmDetectionParser() : MPPalmDetectionParser(std::make_unique<MPPalmDetectionParserProperties>()) {}
MPPalmDetectionParser::MPPalmDetectionParser(std::unique_ptr<MPPalmDetectionParserProperties> props) : BetaConfigParser(std::move(props)) {}
MPPalmDetectionParser::~MPPalmDetectionParser() = default;

// The palm head's keys are read by the decoding side; here the parser name and outputs are taken.
void MPPalmDetectionParser::setConfig(const nn_archive::v1::Head& head) {
    detail::checkHeadParser(head, NAME, HEAD_ARTICLE);
    if(head.outputs) properties.outputLayerNames = *head.outputs;
}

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
