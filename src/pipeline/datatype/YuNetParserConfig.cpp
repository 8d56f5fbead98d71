// Run-time settings of the YuNet face detection parser: validation, checked setters and link form.
#include "zelvio/pipeline/datatype/YuNetParserConfig.hpp"

#include "pipeline/datatype/BetaMessageSupport.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace beta {

// Groups two thresholds and a detection limit, which the setters change through
// detail::setChecked(), each with its own error text. The byte form carries the object together
// with its type tag.
YuNetParserConfig::~YuNetParserConfig() = default;

void YuNetParserConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum YuNetParserConfig::getDatatype() const {
    return DatatypeEnum::YuNetParserConfig;
}

// Both thresholds must pass: 0.6 with 0.3 is valid, 0.6 with 1.3 is not. The detection limit plays
// no part in the result.
bool YuNetParserConfig::validate() const {
    return detail::inUnitRange(confidenceThreshold) && detail::inUnitRange(iouThreshold);
}

float YuNetParserConfig::getConfidenceThreshold() const {
    return confidenceThreshold;
}

void YuNetParserConfig::setConfidenceThreshold(float value) {
    detail::setChecked(*this, [value](YuNetParserConfig& config) { config.confidenceThreshold = value; }, "Confidence threshold must be between 0 and 1.");
}

float YuNetParserConfig::getIouThreshold() const {
    return iouThreshold;
}

// The check covers the whole object, so the message describes the value being set here, not the
// other threshold.
void YuNetParserConfig::setIouThreshold(float value) {
    detail::setChecked(*this, [value](YuNetParserConfig& config) { config.iouThreshold = value; }, "IoU threshold must be between 0 and 1.");
}

int YuNetParserConfig::getMaxDetections() const {
    return maxDetections;
}

void YuNetParserConfig::setMaxDetections(int value) {
    detail::setChecked(*this, [value](YuNetParserConfig& config) { config.maxDetections = value; }, "Invalid YuNet parser configuration.");
}

}  // namespace beta
}  // namespace zel
