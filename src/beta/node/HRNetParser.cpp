// The HRNetParser node: settings and head configuration.
#include "zelvio/beta/node/HRNetParser.hpp"

#include "beta/BetaParserImpl.hpp"
#include "beta/engine/ParserEngines.hpp"
#include "beta/node/HeadReading.hpp"

namespace zel {
namespace beta {

// Moves the settings of a model archive's head into the state that the HRNet engine is
// instantiated with here. The output layer name, label names and edges go to properties, while the
// score threshold goes through currentConfig. Each setting can also be set directly, and setConfig
// uses those same setters.
template class BetaParser<node::HRNetParser, HRNetParserProperties, engine::HRNetEngine>;

namespace node {

HRNetParser::HRNetParser() : HRNetParser(std::make_unique<HRNetParserProperties>()) {}
HRNetParser::HRNetParser(std::unique_ptr<HRNetParserProperties> props) : BetaConfigParser(std::move(props)) {}
HRNetParser::~HRNetParser() = default;

void HRNetParser::setConfig(const nn_archive::v1::Head& head) {
    detail::checkHeadParser(head, NAME, HEAD_ARTICLE);
    setOutputLayerName(detail::singleOutput(head, "Only one output layer supported for HRNetParser, got {} layers."));
    // An absent or null key keeps the current threshold. An integer such as 1 is accepted and
    // becomes 1.0f, while a string throws.
    if(const auto threshold = detail::metadataFloat(head, "score_threshold", "score_threshold must be a number.")) setScoreThreshold(*threshold);
    if(const auto labels = detail::keypointLabels(head)) setLabelNames(*labels);
    // An empty edge list keeps the edges set before, whereas an empty label list above replaces
    // the earlier labels.
    if(const auto edges = detail::skeletonEdges(head); edges && !edges->empty()) setEdges(*edges);
}

void HRNetParser::setOutputLayerName(const std::string& name) {
    properties.outputLayerName = name;
}
std::string HRNetParser::getOutputLayerName() const {
    return properties.outputLayerName;
}
void HRNetParser::setScoreThreshold(float threshold) {
    currentConfig->setScoreThreshold(threshold);
}
float HRNetParser::getScoreThreshold() const {
    return currentConfig->getScoreThreshold();
}
void HRNetParser::setLabelNames(const std::vector<std::string>& names) {
    properties.labelNames = names;
}
std::vector<std::string> HRNetParser::getLabelNames() const {
    return properties.labelNames;
}
void HRNetParser::setEdges(const std::vector<Edge>& edges) {
    properties.edges = edges;
}
std::vector<Edge> HRNetParser::getEdges() const {
    return properties.edges;
}

}  // namespace node
}  // namespace beta
}  // namespace zel
