// Vpp configuration: link form and JSON form.
#include "zelvio/pipeline/datatype/VppConfig.hpp"

#include <nlohmann/json.hpp>

#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Offers the settings as tagged bytes and as JSON, where the injection parameters appear as a
// nested object under their own key. The two forms are built separately from the same fields.
VppConfig::~VppConfig() = default;

void VppConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum VppConfig::getDatatype() const {
    return DatatypeEnum::VppConfig;
}

// Must stay visible in the namespace of VppConfig, because the conversion of the whole
// configuration relies on it for the nested object.
void to_json(nlohmann::json& j, const VppConfig::InjectionParameters& parameters) {
    j = nlohmann::json{{"useInjection", parameters.useInjection},
                       {"kernelSize", parameters.kernelSize},
                       {"textureThreshold", parameters.textureThreshold},
                       {"confidenceThreshold", parameters.confidenceThreshold},
                       {"morphologyIterations", parameters.morphologyIterations},
                       {"useMorphology", parameters.useMorphology}};
}

void to_json(nlohmann::json& j, const VppConfig& config) {
    // Adding a field to the configuration does not add it here: each key is listed by hand and has
    // to be extended along with the struct.
    j = nlohmann::json{{"blending", config.blending},
                       {"distanceGamma", config.distanceGamma},
                       {"maxPatchSize", config.maxPatchSize},
                       {"patchColoringType", config.patchColoringType},
                       {"uniformPatch", config.uniformPatch},
                       {"injectionParameters", config.injectionParameters},
                       {"maxNumThreads", config.maxNumThreads},
                       {"maxFPS", config.maxFPS}};
}

}  // namespace zel
