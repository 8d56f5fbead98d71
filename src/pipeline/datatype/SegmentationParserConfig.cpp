// Segmentation parser configuration: setters, the step check and link form.
#include "zelvio/pipeline/datatype/SegmentationParserConfig.hpp"

#include <stdexcept>
#include <string>

#include "zelvio/utility/Serialization.hpp"

namespace zel {

SegmentationParserConfig::~SegmentationParserConfig() = default;

void SegmentationParserConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum SegmentationParserConfig::getDatatype() const {
    return DatatypeEnum::SegmentationParserConfig;
}

void SegmentationParserConfig::setConfidenceThreshold(float threshold) {
    confidenceThreshold = threshold;
}

float SegmentationParserConfig::getConfidenceThreshold() const {
    return confidenceThreshold;
}

void SegmentationParserConfig::setStepSize(unsigned int value) {
    stepSize = value;
}

unsigned int SegmentationParserConfig::getStepSize() const {
    return stepSize;
}

void SegmentationParserConfig::validate() const {
    // A step written as a negative signed number below -1 is a sender's mistake, not a huge stride.
    if(stepSize == 0 || static_cast<std::int32_t>(stepSize) < -1) {
        throw std::invalid_argument("Segmentation step size must be at least 1, got " + std::to_string(stepSize) + ".");
    }
}

}  // namespace zel
