// ToF configuration: profile preset, link form and JSON form.
#include "zelvio/pipeline/datatype/ToFConfig.hpp"

#include <nlohmann/json.hpp>

#include "pipeline/datatype/ConfigJson.hpp"
#include "zelvio/utility/JsonHelpers.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Holds depth-sensor settings in which one choice, the profile, also drives another field, the
// phase unwrap error threshold. Setters change the fields in place, and the byte form and the JSON
// form both read whatever the fields hold at that moment.
ToFConfig::~ToFConfig() = default;

void ToFConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum ToFConfig::getDatatype() const {
    return DatatypeEnum::ToFConfig;
}

// Returns the object itself so that calls can be chained.
ToFConfig& ToFConfig::setMedianFilter(filters::params::MedianFilter value) {
    median = value;
    return *this;
}

// The threshold is overwritten on a listed profile, so a custom threshold has to be set after this
// call to survive.
void ToFConfig::setProfilePreset(Profile value) {
    profile = value;
    switch(value) {
        case Profile::PROFILE_0:
            phaseUnwrapErrorThreshold = 50;
            break;
        case Profile::PROFILE_1:
            phaseUnwrapErrorThreshold = 75;
            break;
        case Profile::PROFILE_2:
            phaseUnwrapErrorThreshold = 130;
            break;
        // An unlisted profile is still stored but keeps the previous threshold: PROFILE_1 followed
        // by such a value leaves 75 in place.
        default:
            break;
    }
}

void to_json(nlohmann::json& j, const ToFConfig& config) {
    // The profile and the threshold are written as separate keys, so a threshold changed after the
    // preset shows up in the JSON as it is.
    j = nlohmann::json{{"profile", detail::underlying(config.profile)},
                       {"median", config.median},
                       {"phaseUnwrappingLevel", config.phaseUnwrappingLevel},
                       {"phaseUnwrapErrorThreshold", config.phaseUnwrapErrorThreshold},
                       {"enablePhaseShuffleTemporalFilter", config.enablePhaseShuffleTemporalFilter},
                       {"enableBurstMode", config.enableBurstMode},
                       {"enableDistortionCorrection", config.enableDistortionCorrection},
                       {"enableFPPNCorrection", config.enableFPPNCorrection},
                       {"enableOpticalCorrection", config.enableOpticalCorrection},
                       {"enableTemperatureCorrection", config.enableTemperatureCorrection},
                       {"enableWiggleCorrection", config.enableWiggleCorrection},
                       {"enablePhaseUnwrapping", config.enablePhaseUnwrapping}};
}

}  // namespace zel
