// The YuNetParser node: settings, head and model-input configuration.
#include "zelvio/beta/node/YuNetParser.hpp"

#include <fmt/format.h>

#include "beta/BetaParserImpl.hpp"
#include "beta/decoding/HeadSupport.hpp"
#include "beta/engine/FamilyEngines.hpp"
#include "beta/node/HeadReading.hpp"

namespace zel {
namespace beta {

// Holds the settings of the YuNetParser node and fills them from a model archive. Layer names,
// input size and label names are stored in the node's properties, while the confidence, IoU and
// maximum-detections settings pass straight through to currentConfig. The head overload of
// setConfig applies the shared detection settings and then sorts the head's output names into the
// loc, conf and iou slots through the node's own setters. The explicit instantiation here emits
// the BetaParser code for this node, its properties and YuNetEngine.
template class BetaParser<node::YuNetParser, YuNetParserProperties, engine::YuNetEngine>;

namespace node {

YuNetParser::YuNetParser() : YuNetParser(std::make_unique<YuNetParserProperties>()) {}
YuNetParser::YuNetParser(std::unique_ptr<YuNetParserProperties> props) : BetaConfigParser(std::move(props)) {}
YuNetParser::~YuNetParser() = default;

void YuNetParser::setConfig(const NNArchiveVersionedConfig& config) {
    detail::setConfigWithOnlyInput(*this, config);
}

// A head without an outputs list still has its detection settings applied, but the three layer
// names stay as they were.
void YuNetParser::setConfig(const nn_archive::v1::Head& head) {
    detail::applyDetectionHead(*this, head);
    if(!head.outputs) return;
    for(const auto& name : *head.outputs) {
        // The words are tried in the order loc, conf, iou, and the first hit decides: "loc_conf"
        // sets the loc layer. If several names match the same word, the last one stays.
        if(name.find("loc") != std::string::npos) {
            setOutputLayerLoc(name);
        } else if(name.find("conf") != std::string::npos) {
            setOutputLayerConf(name);
        } else if(name.find("iou") != std::string::npos) {
            setOutputLayerIou(name);
        } else {
            // Names ahead of the unknown one have been stored by the time this throws.
            throw std::runtime_error(fmt::format("Unexpected output layer {}. Only loc, conf, and iou output layers are supported.", name));
        }
    }
}

void YuNetParser::setOutputLayerLoc(const std::string& name) {
    properties.locOutputLayerName = name;
}
std::string YuNetParser::getOutputLayerLoc() const {
    return properties.locOutputLayerName;
}
void YuNetParser::setOutputLayerConf(const std::string& name) {
    properties.confOutputLayerName = name;
}
std::string YuNetParser::getOutputLayerConf() const {
    return properties.confOutputLayerName;
}
void YuNetParser::setOutputLayerIou(const std::string& name) {
    properties.iouOutputLayerName = name;
}
std::string YuNetParser::getOutputLayerIou() const {
    return properties.iouOutputLayerName;
}
void YuNetParser::setConfidenceThreshold(float threshold) {
    currentConfig->setConfidenceThreshold(threshold);
}
float YuNetParser::getConfidenceThreshold() const {
    return currentConfig->getConfidenceThreshold();
}
void YuNetParser::setIouThreshold(float threshold) {
    currentConfig->setIouThreshold(threshold);
}
float YuNetParser::getIouThreshold() const {
    return currentConfig->getIouThreshold();
}
void YuNetParser::setMaxDetections(int maxDetections) {
    currentConfig->setMaxDetections(maxDetections);
}
int YuNetParser::getMaxDetections() const {
    return currentConfig->getMaxDetections();
}
void YuNetParser::setInputSize(unsigned width, unsigned height) {
    // Checked before the property is written, so a refused call keeps the earlier size.
    if(width == 0 || height == 0) throw std::runtime_error("Input size must be greater than 0.");
    properties.inputSize = std::make_pair(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}
std::optional<std::pair<std::uint32_t, std::uint32_t>> YuNetParser::getInputSize() const {
    return properties.inputSize;
}
void YuNetParser::setLabelNames(const std::vector<std::string>& names) {
    properties.labelNames = names;
}
std::vector<std::string> YuNetParser::getLabelNames() const {
    return properties.labelNames;
}

}  // namespace node
}  // namespace beta
}  // namespace zel
