// Run-time settings of the SCRFD face detection parser: validation, checked setters and link form.
#include "zelvio/pipeline/datatype/SCRFDParserConfig.hpp"

#include "pipeline/datatype/BetaMessageSupport.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace beta {

// Holds the score, overlap and count limits of a face detection parser. The setters describe a
// change to one field and leave applying it to setChecked, and validate gives the rule for the
// three values taken together.
SCRFDParserConfig::~SCRFDParserConfig() = default;

void SCRFDParserConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum SCRFDParserConfig::getDatatype() const {
    return DatatypeEnum::SCRFDParserConfig;
}

// Both thresholds must lie in the unit range and the count must be at least 1; one bad field makes
// the whole configuration invalid.
bool SCRFDParserConfig::validate() const {
    return detail::inUnitRange(confidenceThreshold) && detail::inUnitRange(iouThreshold) && maxDetections > 0;
}

float SCRFDParserConfig::getConfidenceThreshold() const {
    return confidenceThreshold;
}

void SCRFDParserConfig::setConfidenceThreshold(float value) {
    detail::setChecked(*this, [value](SCRFDParserConfig& config) { config.confidenceThreshold = value; }, "Confidence threshold must be between 0 and 1.");
}

float SCRFDParserConfig::getIouThreshold() const {
    return iouThreshold;
}

void SCRFDParserConfig::setIouThreshold(float value) {
    // Only iouThreshold is touched by the edit; the text is what the caller gets to see when the
    // value is refused.
    detail::setChecked(*this, [value](SCRFDParserConfig& config) { config.iouThreshold = value; }, "IoU threshold must be between 0 and 1.");
}

int SCRFDParserConfig::getMaxDetections() const {
    return maxDetections;
}

void SCRFDParserConfig::setMaxDetections(int value) {
    detail::setChecked(*this, [value](SCRFDParserConfig& config) { config.maxDetections = value; }, "Maximum detections must be positive.");
}

}  // namespace beta
}  // namespace zel
