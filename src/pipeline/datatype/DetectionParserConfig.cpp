// Detection parser configuration: setters and link form.
#include "zelvio/pipeline/datatype/DetectionParserConfig.hpp"

#include "zelvio/utility/Serialization.hpp"

namespace zel {

DetectionParserConfig::~DetectionParserConfig() = default;

// Replaces whatever metadata held. The tag must match the row in builtinDecoders that reads these
// bytes back with decodeConfigMetadata.
void DetectionParserConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum DetectionParserConfig::getDatatype() const {
    return DatatypeEnum::DetectionParserConfig;
}

// Stores the value as given, with no range check or clamping here, so a NaN or negative threshold
// is kept too.
void DetectionParserConfig::setConfidenceThreshold(float threshold) {
    confidenceThreshold = threshold;
}

float DetectionParserConfig::getConfidenceThreshold() const {
    return confidenceThreshold;
}

void DetectionParserConfig::setIouThreshold(float threshold) {
    iouThreshold = threshold;
}

float DetectionParserConfig::getIouThreshold() const {
    return iouThreshold;
}

}  // namespace zel
