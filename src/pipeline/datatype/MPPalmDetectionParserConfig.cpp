// Run-time settings of the palm detection parser: validation, checked setters and link form.
#include "zelvio/pipeline/datatype/MPPalmDetectionParserConfig.hpp"

#include "pipeline/datatype/BetaMessageSupport.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace beta {

MPPalmDetectionParserConfig::~MPPalmDetectionParserConfig() = default;

void MPPalmDetectionParserConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    // Asks getDatatype rather than naming the value again, so the tag sent with the metadata has a
    // single source.
    datatype = getDatatype();
}

DatatypeEnum MPPalmDetectionParserConfig::getDatatype() const {
    return DatatypeEnum::MPPalmDetectionParserConfig;
}

// Both thresholds must lie in the unit range and at least one detection must be allowed. The test
// stops at the first rule broken and returns only a bool, so it does not tell which one failed;
// the setters carry a message for each field.
bool MPPalmDetectionParserConfig::validate() const {
    return detail::inUnitRange(confidenceThreshold) && detail::inUnitRange(iouThreshold) && maxDetections > 0;
}

float MPPalmDetectionParserConfig::getConfidenceThreshold() const {
    return confidenceThreshold;
}

void MPPalmDetectionParserConfig::setConfidenceThreshold(float value) {
    // The lambda captures the value by copy and writes just this field, leaving the other two as
    // they were.
    detail::setChecked(*this, [value](MPPalmDetectionParserConfig& config) { config.confidenceThreshold = value; }, "Confidence threshold must be between 0 and 1.");
}

float MPPalmDetectionParserConfig::getIouThreshold() const {
    return iouThreshold;
}

void MPPalmDetectionParserConfig::setIouThreshold(float value) {
    detail::setChecked(*this, [value](MPPalmDetectionParserConfig& config) { config.iouThreshold = value; }, "IoU threshold must be between 0 and 1.");
}

int MPPalmDetectionParserConfig::getMaxDetections() const {
    return maxDetections;
}

void MPPalmDetectionParserConfig::setMaxDetections(int value) {
    // The limit is a signed int, so negative values can arrive and must be refused as well as
    // zero: 1 is the smallest valid limit.
    detail::setChecked(*this, [value](MPPalmDetectionParserConfig& config) { config.maxDetections = value; }, "Maximum detections must be positive.");
}

}  // namespace beta
}  // namespace zel
