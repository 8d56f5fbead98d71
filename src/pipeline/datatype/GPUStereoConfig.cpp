// GPU stereo configuration: the clamping setter, link form and JSON form.
#include "zelvio/pipeline/datatype/GPUStereoConfig.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Holds the stereo confidence threshold as a single byte and writes it in link and JSON form.
GPUStereoConfig::~GPUStereoConfig() = default;

void GPUStereoConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum GPUStereoConfig::getDatatype() const {
    return DatatypeEnum::GPUStereoConfig;
}

GPUStereoConfig& GPUStereoConfig::setConfidenceThreshold(int threshold) {
    // Clamping comes before the narrowing cast: 300 becomes 255 and -5 becomes 0, whereas a bare
    // cast would wrap 300 to 44.
    confidenceThreshold = static_cast<std::uint8_t>(std::clamp(threshold, 0, 255));
    return *this;
}

std::uint8_t GPUStereoConfig::getConfidenceThreshold() const {
    return confidenceThreshold;
}

void to_json(nlohmann::json& j, const GPUStereoConfig& config) {
    // The inner braces form a key and value pair, so this yields an object, not an array.
    j = nlohmann::json{{"confidenceThreshold", config.confidenceThreshold}};
}

}  // namespace zel
