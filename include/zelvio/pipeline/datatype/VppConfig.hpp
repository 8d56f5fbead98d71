// Run-time settings of the Vpp node, which projects a virtual pattern onto a stereo pair.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Groups the pattern settings with a nested block of injection settings; both levels have a member
// list for the binary form and a JSON overload, so a new field has to be added to each form.
class VppConfig : public Buffer {
   public:
    struct InjectionParameters {
        bool useInjection = true;
        std::int32_t kernelSize = 3;
        float textureThreshold = 0.5f;
        float confidenceThreshold = 0.5f;
        std::int32_t morphologyIterations = 5;
        bool useMorphology = true;

        NOP_STRUCTURE(InjectionParameters, useInjection, kernelSize, textureThreshold, confidenceThreshold, morphologyIterations, useMorphology);
    };

    VppConfig() = default;
    ~VppConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    float blending = 0.5f;
    float distanceGamma = 0.3f;
    // Eight bits wide: assigning 256 wraps to 0, so check a wider value's range before storing it.
    std::uint8_t maxPatchSize = 3;
    /// Patch colouring; the values are the device's.
    std::int32_t patchColoringType = 0;
    bool uniformPatch = true;
    InjectionParameters injectionParameters;
    std::int32_t maxNumThreads = 1;
    std::int32_t maxFPS = 0;

    // Positional like the nested list, which is encoded in place as the sixth member; the
    // inherited sequence number and timestamps are not part of it.
    NOP_STRUCTURE(VppConfig, blending, distanceGamma, maxPatchSize, patchColoringType, uniformPatch, injectionParameters, maxNumThreads, maxFPS);
};

// Found by argument-dependent lookup, which lets the nested block be assigned straight into a JSON
// value.
void to_json(nlohmann::json& j, const VppConfig::InjectionParameters& parameters);
void to_json(nlohmann::json& j, const VppConfig& config);

}  // namespace zel
