// Run-time setting of the ToF depth confidence filter: the confidence below which a depth pixel goes.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/FilterParams.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

class ToFDepthConfidenceFilterConfig : public Buffer {
   public:
    ToFDepthConfidenceFilterConfig() = default;
    ~ToFDepthConfidenceFilterConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    /// 0.1, 0.2 or 0.3 for the three presets; any other value leaves the threshold unchanged.
    void setProfilePreset(ImageFiltersPresetMode mode);

    float confidenceThreshold = 0.1f;

    NOP_STRUCTURE(ToFDepthConfidenceFilterConfig, confidenceThreshold);
};

void to_json(nlohmann::json& j, const ToFDepthConfidenceFilterConfig& config);

}  // namespace zel
