// Run-time setting of the Align node: the static depth plane the alignment assumes.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

class AlignConfig : public Buffer {
   public:
    AlignConfig() = default;
    ~AlignConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    /// Distance of a fixed depth plane; 0 means none.
    std::uint16_t staticDepthPlane = 0;

    NOP_STRUCTURE(AlignConfig, staticDepthPlane);
};

void to_json(nlohmann::json& j, const AlignConfig& config);

}  // namespace zel
