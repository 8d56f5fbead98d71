// Thermal configuration: link form and JSON form (an empty setting is null).
#include "zelvio/pipeline/datatype/ThermalConfig.hpp"

#include <nlohmann/json.hpp>

#include "pipeline/datatype/ConfigJson.hpp"
#include "zelvio/utility/JsonHelpers.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Produces two independent forms of the same settings: bytes with a type tag, and a JSON object
// with three nested groups. The JSON is assembled from the bottom up, with one conversion per
// group and a last one that joins them.
ThermalConfig::~ThermalConfig() = default;

void ThermalConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    // Assignment replaces the buffer's former content, so a caller can reuse one vector for
    // several messages.
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum ThermalConfig::getDatatype() const {
    return DatatypeEnum::ThermalConfig;
}

void to_json(nlohmann::json& j, const ThermalConfig::ThermalAmbientParams& params) {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
    // each key must stay a string literal in first place. The gain mode is an enum and goes
    // through detail::underlying() first.
    j = nlohmann::json{{"distance", params.distance},
                       {"reflectionTemperature", params.reflectionTemperature},
                       {"atmosphericTemperature", params.atmosphericTemperature},
                       {"targetEmissivity", params.targetEmissivity},
                       {"atmosphericTransmittance", params.atmosphericTransmittance},
                       {"gainMode", detail::underlying(params.gainMode)}};
}

void to_json(nlohmann::json& j, const ThermalConfig::ThermalFFCParams& params) {
    // Keys repeat the field names exactly. Renaming a field here means deciding separately whether
    // the key, which readers of the JSON depend on, changes too.
    j = nlohmann::json{{"autoFFC", params.autoFFC},
                       {"minFFCInterval", params.minFFCInterval},
                       {"maxFFCInterval", params.maxFFCInterval},
                       {"autoFFCTempThreshold", params.autoFFCTempThreshold},
                       {"fallProtection", params.fallProtection},
                       {"minShutterInterval", params.minShutterInterval},
                       {"closeManualShutter", params.closeManualShutter},
                       {"antiFallProtectionThresholdHighGainMode", params.antiFallProtectionThresholdHighGainMode},
                       {"antiFallProtectionThresholdLowGainMode", params.antiFallProtectionThresholdLowGainMode}};
}

void to_json(nlohmann::json& j, const ThermalConfig::ThermalImageParams& params) {
    // The orientation takes the same route through detail::underlying() as the gain mode; the
    // remaining levels are written directly.
    j = nlohmann::json{{"timeNoiseFilterLevel", params.timeNoiseFilterLevel},
                       {"spatialNoiseFilterLevel", params.spatialNoiseFilterLevel},
                       {"digitalDetailEnhanceLevel", params.digitalDetailEnhanceLevel},
                       {"brightnessLevel", params.brightnessLevel},
                       {"contrastLevel", params.contrastLevel},
                       {"orientation", detail::underlying(params.orientation)}};
}

void to_json(nlohmann::json& j, const ThermalConfig& config) {
    // Each group is converted by its own to_json() overload above, which nlohmann::json finds by
    // argument-dependent lookup in the namespace of ThermalConfig. Those overloads must therefore
    // stay in namespace zel.
    j = nlohmann::json{{"ambientParams", config.ambientParams}, {"ffcParams", config.ffcParams}, {"imageParams", config.imageParams}};
}

}  // namespace zel
