// Run-time settings of the RF-DETR detection parser: validation, checked setters and link form.
#include "zelvio/pipeline/datatype/RFDETRParserConfig.hpp"

#include "pipeline/datatype/BetaMessageSupport.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace beta {

// Holds the detection limits of a parser and guards changes to them. Each setter hands setChecked
// a small edit of one field together with the error text for a refused value, while validate
// states the ranges for the configuration as a whole.
RFDETRParserConfig::~RFDETRParserConfig() = default;

void RFDETRParserConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum RFDETRParserConfig::getDatatype() const {
    return DatatypeEnum::RFDETRParserConfig;
}

// All three settings must pass together. The detection limit has to be strictly positive, so 0 is
// refused and does not mean unlimited.
bool RFDETRParserConfig::validate() const {
    return detail::inUnitRange(confidenceThreshold) && maxDetections > 0 && detail::inUnitRange(maskConfidence);
}

float RFDETRParserConfig::getConfidenceThreshold() const {
    return confidenceThreshold;
}

void RFDETRParserConfig::setConfidenceThreshold(float value) {
    // The lambda captures the value by copy and edits whichever configuration it is given, which
    // leaves it to setChecked where the edit is applied.
    detail::setChecked(*this, [value](RFDETRParserConfig& config) { config.confidenceThreshold = value; }, "Confidence threshold must be between 0 and 1.");
}

int RFDETRParserConfig::getMaxDetections() const {
    return maxDetections;
}

void RFDETRParserConfig::setMaxDetections(int value) {
    detail::setChecked(*this, [value](RFDETRParserConfig& config) { config.maxDetections = value; }, "Maximum detections must be positive.");
}

float RFDETRParserConfig::getMaskConfidence() const {
    return maskConfidence;
}

void RFDETRParserConfig::setMaskConfidence(float value) {
    detail::setChecked(*this, [value](RFDETRParserConfig& config) { config.maskConfidence = value; }, "Mask confidence must be between 0 and 1.");
}

}  // namespace beta
}  // namespace zel
