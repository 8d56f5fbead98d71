// The SCRFDParser node: settings, head and model-input configuration.
#include "zelvio/beta/node/SCRFDParser.hpp"

#include <fmt/format.h>

#include "beta/BetaParserImpl.hpp"
#include "beta/decoding/HeadSupport.hpp"
#include "beta/engine/FamilyEngines.hpp"
#include "beta/node/HeadReading.hpp"

namespace zel {
namespace beta {

// Instantiates the shared parser template for the SCRFD engine and keeps the node's settings in
// two places. Tensor names, strides, anchor count, labels and input size go to the properties,
// while the two thresholds and the detection limit go to currentConfig. A head passes its output
// names, strides and anchor count through the same setters a caller uses. They are applied one
// after another, so an exception partway leaves the earlier ones changed.
template class BetaParser<node::SCRFDParser, SCRFDParserProperties, engine::SCRFDEngine>;

namespace node {

SCRFDParser::SCRFDParser() : SCRFDParser(std::make_unique<SCRFDParserProperties>()) {}
SCRFDParser::SCRFDParser(std::unique_ptr<SCRFDParserProperties> props) : BetaConfigParser(std::move(props)) {}
SCRFDParser::~SCRFDParser() = default;

void SCRFDParser::setConfig(const NNArchiveVersionedConfig& config) {
    detail::setConfigWithOnlyInput(*this, config);
}

namespace {

// Counts names, not occurrences: a name that holds the part twice adds one. For "score_8",
// "score_16" and "bbox_8" the result is 2 for "score" and 1 for "bbox".
std::size_t countContaining(const std::vector<std::string>& names, const char* part) {
    std::size_t count = 0;
    for(const auto& name : names) count += name.find(part) != std::string::npos ? 1 : 0;
    return count;
}

}  // namespace

void SCRFDParser::setConfig(const nn_archive::v1::Head& head) {
    detail::applyDetectionHead(*this, head);
    // A missing output list is treated like an empty one: the count check is skipped and the names
    // set before are replaced by an empty list.
    const std::vector<std::string> outputs = head.outputs.value_or(std::vector<std::string>{});
    if(!outputs.empty()) {
        const auto scores = countContaining(outputs, "score");
        const auto boxes = countContaining(outputs, "bbox");
        const auto points = countContaining(outputs, "kps");
        // Three score, three bbox and three kps names pass, while 3, 3 and 2 throw before any name
        // is stored.
        if(scores != boxes || boxes != points) {
            throw std::runtime_error(
                fmt::format("Number of score, bbox, and kps layers should be equal, got {}, {}, and {} layers.", scores, boxes, points));
        }
    }
    setOutputLayerNames(outputs);
    // Without a value for this key the strides set before stay.
    if(const auto* strides = detail::metadataValue(head, "feat_stride_fpn")) {
        if(!strides->is_array()) throw std::runtime_error("feat_stride_fpn must be a list.");
        std::vector<std::int64_t> values;
        for(const auto& stride : *strides) {
            if(!stride.is_number_integer()) throw std::runtime_error("Feature stride must be a list of integers.");
            // JSON integers include unsigned values above the signed range. Without this test
            // 9223372036854775808 would turn negative in the conversion below, and the setter
            // would report a number the head does not contain.
            if(stride.is_number_unsigned() && stride.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
                throw std::runtime_error("Feature stride must be a list of integers.");
            }
            values.push_back(stride.get<std::int64_t>());
        }
        // The list is handed over whole after every element was read, so one bad element leaves
        // the old strides untouched.
        setFeatStrideFPN(values);
    }
    if(const auto anchors = detail::metadataInteger(head, "num_anchors", "Number of anchors must be an integer.")) setNumAnchors(*anchors);
}

void SCRFDParser::setOutputLayerNames(const std::vector<std::string>& names) {
    properties.outputLayerNames = names;
}
std::vector<std::string> SCRFDParser::getOutputLayerNames() const {
    return properties.outputLayerNames;
}
void SCRFDParser::setConfidenceThreshold(float threshold) {
    currentConfig->setConfidenceThreshold(threshold);
}
float SCRFDParser::getConfidenceThreshold() const {
    return currentConfig->getConfidenceThreshold();
}
void SCRFDParser::setIouThreshold(float threshold) {
    currentConfig->setIouThreshold(threshold);
}
float SCRFDParser::getIouThreshold() const {
    return currentConfig->getIouThreshold();
}
void SCRFDParser::setMaxDetections(int maxDetections) {
    currentConfig->setMaxDetections(maxDetections);
}
int SCRFDParser::getMaxDetections() const {
    return currentConfig->getMaxDetections();
}
void SCRFDParser::setInputSize(unsigned width, unsigned height) {
    if(width == 0 || height == 0) throw std::runtime_error("Input size must be greater than 0.");
    properties.inputSize = {width, height};
}
std::pair<std::uint32_t, std::uint32_t> SCRFDParser::getInputSize() const {
    return properties.inputSize;
}
// All strides are checked before the list is stored: 8, 16, 0 throws at the 0 and keeps the old
// list. An empty list passes and clears the strides.
void SCRFDParser::setFeatStrideFPN(const std::vector<std::int64_t>& strides) {
    for(const auto stride : strides) {
        if(stride < 1) throw std::runtime_error(fmt::format("Feature stride must be positive, got {}.", stride));
    }
    properties.featStrideFpn = strides;
}
std::vector<std::int64_t> SCRFDParser::getFeatStrideFPN() const {
    return properties.featStrideFpn;
}
void SCRFDParser::setNumAnchors(std::int64_t anchors) {
    properties.numAnchors = anchors;
}
std::int64_t SCRFDParser::getNumAnchors() const {
    return properties.numAnchors;
}
void SCRFDParser::setLabelNames(const std::vector<std::string>& names) {
    properties.labelNames = names;
}
std::vector<std::string> SCRFDParser::getLabelNames() const {
    return properties.labelNames;
}

}  // namespace node
}  // namespace beta
}  // namespace zel
