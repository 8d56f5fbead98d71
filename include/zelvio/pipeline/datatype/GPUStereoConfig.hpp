// Run-time setting of the GPU stereo node: one confidence threshold.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

class GPUStereoConfig : public Buffer {
   public:
    GPUStereoConfig() = default;
    ~GPUStereoConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    /// Clamps to 0..255.
    GPUStereoConfig& setConfidenceThreshold(int threshold);
    std::uint8_t getConfidenceThreshold() const;

    // Starts at 10. Assigning an int here directly wraps modulo 256 (300 becomes 44), whereas
    // setConfidenceThreshold clamps 300 to 255.
    std::uint8_t confidenceThreshold = 10;

    // Only the threshold is listed, so this structure's encoding carries none of the fields
    // inherited from Buffer.
    NOP_STRUCTURE(GPUStereoConfig, confidenceThreshold);
};

void to_json(nlohmann::json& j, const GPUStereoConfig& config);

}  // namespace zel
