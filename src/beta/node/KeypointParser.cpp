// The KeypointParser node: checked settings and head configuration.
#include "zelvio/beta/node/KeypointParser.hpp"

#include <cmath>

#include "beta/BetaParserImpl.hpp"
#include "beta/engine/ParserEngines.hpp"
#include "beta/node/HeadReading.hpp"

namespace zel {
namespace beta {

// Checks keypoint settings and stores them in properties. Values from an archive head pass two
// gates: the metadata readers check the JSON type, then the setters check the range. Direct
// callers meet only the setters, so the range rules live there.
template class BetaParser<node::KeypointParser, KeypointParserProperties, engine::KeypointEngine>;

namespace node {

KeypointParser::KeypointParser() : KeypointParser(std::make_unique<KeypointParserProperties>()) {}
KeypointParser::KeypointParser(std::unique_ptr<KeypointParserProperties> props) : BetaParser(std::move(props)) {}
KeypointParser::~KeypointParser() = default;

// Settings are applied one after another, so if a later key throws, the earlier ones stay changed.
// Optional settings that the head lacks keep their current values.
void KeypointParser::setConfig(const nn_archive::v1::Head& head) {
    detail::checkHeadParser(head, NAME, HEAD_ARTICLE);
    setOutputLayerName(detail::singleOutput(head, "Only one output layer supported for KeypointParser, got {} layers."));
    if(const auto scale = detail::metadataFloat(head, "scale_factor", "scale_factor must be a number.")) setScaleFactor(*scale);
    if(head.metadata.nKeypoints) setNumKeypoints(*head.metadata.nKeypoints);
    // A score_threshold of 1.5 passes the type check here and is then refused by the setter; the
    // string "0.5" already fails here.
    if(const auto threshold = detail::metadataFloat(head, "score_threshold", "score_threshold must be a number.")) setScoreThreshold(*threshold);
    if(const auto labels = detail::keypointLabels(head)) setLabelNames(*labels);
    if(const auto edges = detail::skeletonEdges(head); edges && !edges->empty()) setEdges(*edges);
}

void KeypointParser::setOutputLayerName(const std::string& name) {
    properties.outputLayerName = name;
}
std::string KeypointParser::getOutputLayerName() const {
    return properties.outputLayerName;
}
// The test is negated so that NaN, for which every comparison is false, is refused along with zero
// and negative factors.
void KeypointParser::setScaleFactor(float scaleFactor) {
    if(!(scaleFactor > 0.0f)) throw std::runtime_error("Scale factor must be greater than 0.");
    properties.scaleFactor = scaleFactor;
}
float KeypointParser::getScaleFactor() const {
    return properties.scaleFactor;
}
void KeypointParser::setNumKeypoints(std::int64_t numKeypoints) {
    if(numKeypoints <= 0) throw std::runtime_error("Number of keypoints must be greater than 0.");
    properties.nKeypoints = numKeypoints;
}
std::optional<std::int64_t> KeypointParser::getNumKeypoints() const {
    return properties.nKeypoints;
}
// Both bounds are allowed, so 0 and 1 are valid. NaN fails the comparisons, and a metadata value
// such as 1e300 arrives as infinity and is refused as well.
void KeypointParser::setScoreThreshold(float threshold) {
    if(!(threshold >= 0.0f && threshold <= 1.0f)) throw std::runtime_error("Confidence threshold must be between 0 and 1.");
    properties.scoreThreshold = threshold;
}
std::optional<float> KeypointParser::getScoreThreshold() const {
    return properties.scoreThreshold;
}
void KeypointParser::setLabelNames(const std::vector<std::string>& names) {
    properties.labelNames = names;
}
std::vector<std::string> KeypointParser::getLabelNames() const {
    return properties.labelNames;
}
// An empty list is accepted here and clears the edges; only setConfig skips empty lists.
void KeypointParser::setEdges(const std::vector<Edge>& edges) {
    properties.edges = edges;
}
std::vector<Edge> KeypointParser::getEdges() const {
    return properties.edges;
}

}  // namespace node
}  // namespace beta
}  // namespace zel
