// The SuperAnimalParser node: settings and head configuration.
#include "zelvio/beta/node/SuperAnimalParser.hpp"

#include "beta/BetaParserImpl.hpp"
#include "beta/engine/FamilyEngines.hpp"
#include "beta/node/HeadReading.hpp"

namespace zel {
namespace beta {

// Instantiates the shared parser template for the SuperAnimal engine and turns a head into this
// node's settings. The score threshold lives in currentConfig and the other settings in the
// properties. Each optional head value overwrites its setting when present and otherwise leaves it
// alone, so values set by hand before setConfig() survive where the head is silent.
template class BetaParser<node::SuperAnimalParser, SuperAnimalParserProperties, engine::SuperAnimalEngine>;

namespace node {

SuperAnimalParser::SuperAnimalParser() : SuperAnimalParser(std::make_unique<SuperAnimalParserProperties>()) {}
SuperAnimalParser::SuperAnimalParser(std::unique_ptr<SuperAnimalParserProperties> props) : BetaConfigParser(std::move(props)) {}
SuperAnimalParser::~SuperAnimalParser() = default;

// Settings are applied in sequence with no rollback: if the score threshold is refused, the tensor
// name, scale factor and keypoint count from the same head are already in place.
void SuperAnimalParser::setConfig(const nn_archive::v1::Head& head) {
    detail::checkHeadParser(head, NAME, HEAD_ARTICLE);
    setOutputLayerName(detail::singleOutput(head, "Only one output layer supported for SuperAnimalParser, got {} layers."));
    if(const auto scale = detail::metadataFloat(head, "scale_factor", "scale_factor must be a number.")) setScaleFactor(*scale);
    if(head.metadata.nKeypoints) setNumKeypoints(*head.metadata.nKeypoints);
    if(const auto threshold = detail::metadataFloat(head, "score_threshold", "score_threshold must be a number.")) setScoreThreshold(*threshold);
    // Unlike the edges below, a label list is not tested for being empty here; whatever list the
    // helper returns replaces the old one.
    if(const auto labels = detail::keypointLabels(head)) setLabelNames(*labels);
    // An empty edge list keeps the edges set before.
    if(const auto edges = detail::skeletonEdges(head); edges && !edges->empty()) setEdges(*edges);
}

void SuperAnimalParser::setOutputLayerName(const std::string& name) {
    properties.outputLayerName = name;
}
std::string SuperAnimalParser::getOutputLayerName() const {
    return properties.outputLayerName;
}
void SuperAnimalParser::setScaleFactor(float scaleFactor) {
    // Written as a negated comparison so that NaN is refused too: NaN > 0 is false, whereas a test
    // for scaleFactor <= 0 would let it through.
    if(!(scaleFactor > 0.0f)) throw std::runtime_error("Scale factor must be greater than 0.");
    properties.scaleFactor = scaleFactor;
}
float SuperAnimalParser::getScaleFactor() const {
    return properties.scaleFactor;
}
void SuperAnimalParser::setNumKeypoints(std::int64_t count) {
    if(count <= 0) throw std::runtime_error("Number of keypoints must be greater than 0.");
    properties.nKeypoints = count;
}
std::int64_t SuperAnimalParser::getNumKeypoints() const {
    return properties.nKeypoints;
}
void SuperAnimalParser::setScoreThreshold(float threshold) {
    currentConfig->setScoreThreshold(threshold);
}
float SuperAnimalParser::getScoreThreshold() const {
    return currentConfig->getScoreThreshold();
}
void SuperAnimalParser::setLabelNames(const std::vector<std::string>& names) {
    properties.labelNames = names;
}
std::vector<std::string> SuperAnimalParser::getLabelNames() const {
    return properties.labelNames;
}
// Replaces the whole list. An empty list passed here directly clears the edges, which an empty
// list in a head does not do.
void SuperAnimalParser::setEdges(const std::vector<std::array<std::uint32_t, 2>>& edges) {
    properties.edges = edges;
}
std::vector<std::array<std::uint32_t, 2>> SuperAnimalParser::getEdges() const {
    return properties.edges;
}

}  // namespace node
}  // namespace beta
}  // namespace zel
