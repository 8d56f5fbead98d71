// Run-time settings of the text detection parser: validation, checked setters and link form.
#include "zelvio/pipeline/datatype/PPTextDetectionParserConfig.hpp"

#include "pipeline/datatype/BetaMessageSupport.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace beta {

PPTextDetectionParserConfig::~PPTextDetectionParserConfig() = default;

void PPTextDetectionParserConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum PPTextDetectionParserConfig::getDatatype() const {
    return DatatypeEnum::PPTextDetectionParserConfig;
}

bool PPTextDetectionParserConfig::validate() const {
    return detail::inUnitRange(confidenceThreshold) && detail::inUnitRange(maskThreshold) && maxDetections > 0;
}

float PPTextDetectionParserConfig::getConfidenceThreshold() const {
    return confidenceThreshold;
}

void PPTextDetectionParserConfig::setConfidenceThreshold(float value) {
    detail::setChecked(*this, [value](PPTextDetectionParserConfig& config) { config.confidenceThreshold = value; }, "Confidence threshold must be between 0 and 1.");
}

float PPTextDetectionParserConfig::getMaskThreshold() const {
    return maskThreshold;
}

void PPTextDetectionParserConfig::setMaskThreshold(float value) {
    detail::setChecked(*this, [value](PPTextDetectionParserConfig& config) { config.maskThreshold = value; }, "Mask threshold must be between 0 and 1.");
}

int PPTextDetectionParserConfig::getMaxDetections() const {
    return maxDetections;
}

void PPTextDetectionParserConfig::setMaxDetections(int value) {
    detail::setChecked(*this, [value](PPTextDetectionParserConfig& config) { config.maxDetections = value; }, "Maximum detections must be positive.");
}

}  // namespace beta
}  // namespace zel
