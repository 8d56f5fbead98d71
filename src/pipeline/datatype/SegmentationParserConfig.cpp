// Segmentation parser configuration: setters, the step check and link form.
#include "zelvio/pipeline/datatype/SegmentationParserConfig.hpp"

#include <stdexcept>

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
    if(stepSize == 0) throw std::invalid_argument("Segmentation step size must be at least 1, got 0.");
}

}  // namespace zel
