// ToF depth confidence filter configuration: presets, link form and JSON form.
#include "zelvio/pipeline/datatype/ToFDepthConfidenceFilterConfig.hpp"

#include <nlohmann/json.hpp>

#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Maps a preset to a single confidence threshold, which is then carried in the byte form and is
// the sole key of the JSON form.
ToFDepthConfidenceFilterConfig::~ToFDepthConfidenceFilterConfig() = default;

void ToFDepthConfidenceFilterConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum ToFDepthConfidenceFilterConfig::getDatatype() const {
    return DatatypeEnum::ToFDepthConfidenceFilterConfig;
}

// The mode itself is not stored, so it cannot be read back later. A mode without a case leaves the
// threshold alone: after PRESET_1 it stays at 0.2.
void ToFDepthConfidenceFilterConfig::setProfilePreset(ImageFiltersPresetMode mode) {
    switch(mode) {
        case ImageFiltersPresetMode::PRESET_0:
            confidenceThreshold = 0.1f;
            break;
        case ImageFiltersPresetMode::PRESET_1:
            confidenceThreshold = 0.2f;
            break;
        case ImageFiltersPresetMode::PRESET_2:
            confidenceThreshold = 0.3f;
            break;
        default:
            break;
    }
}

void to_json(nlohmann::json& j, const ToFDepthConfidenceFilterConfig& config) {
    // The inner braces form one key-value pair, which makes this an object with one key.
    j = nlohmann::json{{"confidenceThreshold", config.confidenceThreshold}};
}

}  // namespace zel
