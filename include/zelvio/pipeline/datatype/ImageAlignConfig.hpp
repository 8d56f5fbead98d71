// Run-time setting of the ImageAlign node: the static depth plane the alignment assumes.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

class ImageAlignConfig : public Buffer {
   public:
    ImageAlignConfig() = default;
    ~ImageAlignConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    /// Distance of a fixed depth plane; 0 means none.
    std::uint16_t staticDepthPlane = 0;

    NOP_STRUCTURE(ImageAlignConfig, staticDepthPlane);
};

void to_json(nlohmann::json& j, const ImageAlignConfig& config);

}  // namespace zel
