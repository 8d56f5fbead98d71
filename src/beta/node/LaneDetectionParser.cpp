// The LaneDetectionParser node: checked settings, head configuration and the model input size.
#include "zelvio/beta/node/LaneDetectionParser.hpp"

#include "beta/BetaParserImpl.hpp"
#include "beta/engine/ParserEngines.hpp"
#include "beta/node/HeadReading.hpp"

namespace zel {
namespace beta {

// Gathers what lane decoding is set up with: output layer, row anchors, griding number, points per
// lane and model input size. A versioned archive configuration goes through the shared helper,
// which calls the head overload and then setInputSize. A bare head sets everything except the
// input size, which the caller must then supply. The setters hold the range checks, so both paths
// and direct calls obey the same limits.
template class BetaParser<node::LaneDetectionParser, LaneDetectionParserProperties, engine::LaneDetectionEngine>;

namespace node {

LaneDetectionParser::LaneDetectionParser() : LaneDetectionParser(std::make_unique<LaneDetectionParserProperties>()) {}
LaneDetectionParser::LaneDetectionParser(std::unique_ptr<LaneDetectionParserProperties> props) : BetaParser(std::move(props)) {}
LaneDetectionParser::~LaneDetectionParser() = default;

// The input size is set last, so a head that is refused leaves the previous size in place.
void LaneDetectionParser::setConfig(const NNArchiveVersionedConfig& config) {
    detail::setConfigWithOnlyInput(*this, config);
}

void LaneDetectionParser::setConfig(const nn_archive::v1::Head& head) {
    detail::checkHeadParser(head, NAME, HEAD_ARTICLE);
    setOutputLayerName(detail::singleOutput(head, "Only one output layer supported for LaneDetectionParser, got {} layers."));
    if(const auto* value = detail::metadataValue(head, "row_anchors")) {
        if(!value->is_array()) throw std::runtime_error("row_anchors must be a list.");
        std::vector<std::int64_t> anchors;
        for(const auto& element : *value) {
            // The unsigned case is tested first because is_number_integer is also true for
            // unsigned numbers. 121 and -1 pass, 121.0 is a floating number and fails, and
            // 18446744073709551615 fails because it would turn into -1 as a signed 64-bit value.
            const bool integer = element.is_number_unsigned() ? element.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) : element.is_number_integer();
            if(!integer) throw std::runtime_error("Row anchors must be a list of integers.");
            anchors.push_back(element.get<std::int64_t>());
        }
        // Runs only after the whole list has been read, so a bad element leaves the old anchors
        // untouched. An empty list gets this far and is refused by the setter.
        setRowAnchors(anchors);
    }
    if(const auto griding = detail::metadataInteger(head, "griding_num", "Griding number must be an integer.")) setGridingNum(*griding);
    if(const auto points = detail::metadataInteger(head, "cls_num_per_lane", "Number of points per lane must be an integer.")) setClsNumPerLane(*points);
}

void LaneDetectionParser::setOutputLayerName(const std::string& name) {
    properties.outputLayerName = name;
}
std::string LaneDetectionParser::getOutputLayerName() const {
    return properties.outputLayerName;
}
void LaneDetectionParser::setRowAnchors(const std::vector<std::int64_t>& rowAnchors) {
    if(rowAnchors.empty()) throw std::runtime_error("Row anchors must not be empty.");
    properties.rowAnchors = rowAnchors;
}
std::vector<std::int64_t> LaneDetectionParser::getRowAnchors() const {
    return properties.rowAnchors;
}
// The smallest accepted value is 2; 1, 0 and negative numbers throw before the stored value
// changes.
void LaneDetectionParser::setGridingNum(std::int64_t gridingNum) {
    if(gridingNum < 2) throw std::runtime_error("Griding number must be greater than 1.");
    properties.gridingNum = gridingNum;
}
std::optional<std::int64_t> LaneDetectionParser::getGridingNum() const {
    return properties.gridingNum;
}
void LaneDetectionParser::setClsNumPerLane(std::int64_t clsNumPerLane) {
    if(clsNumPerLane <= 0) throw std::runtime_error("Number of points per lane must be greater than 0.");
    properties.clsNumPerLane = clsNumPerLane;
}
std::optional<std::int64_t> LaneDetectionParser::getClsNumPerLane() const {
    return properties.clsNumPerLane;
}
// One zero side is enough to refuse the size, so 800 by 0 throws and the earlier size stays.
void LaneDetectionParser::setInputSize(std::uint32_t width, std::uint32_t height) {
    if(width == 0 || height == 0) throw std::runtime_error("Input size must be greater than 0.");
    properties.inputSize = std::make_pair(width, height);
}
std::optional<std::pair<std::uint32_t, std::uint32_t>> LaneDetectionParser::getInputSize() const {
    return properties.inputSize;
}

}  // namespace node
}  // namespace beta
}  // namespace zel
