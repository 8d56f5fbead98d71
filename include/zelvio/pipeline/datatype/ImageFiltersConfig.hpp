// Run-time configuration of the ImageFilters node: either a whole new filter chain or in-place
// updates of filters of the node's current chain.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/FilterParams.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

/// Either `filterIndices` is empty (a new chain of the filters in `filterParams`) or both lists have
/// the same length (an update of those positions). The editing operations keep the two forms apart.
class ImageFiltersConfig : public Buffer {
   public:
    ImageFiltersConfig() = default;
    ~ImageFiltersConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    /// Appends a filter to a new chain; throws std::runtime_error on an update-form message.
    ImageFiltersConfig& insertFilter(const filters::FilterParams& filter);
    /// Adds an update of position `index`; throws std::runtime_error on a new-chain message.
    ImageFiltersConfig& updateFilterAtIndex(std::int32_t index, const filters::FilterParams& filter);
    /// Replaces the message by the preset chain (temporal, speckle, spatial, median); a value outside
    /// the enumeration leaves it unchanged.
    void setProfilePreset(ImageFiltersPresetMode mode);

    std::vector<std::int32_t> filterIndices;
    std::vector<filters::FilterParams> filterParams;

    NOP_STRUCTURE(ImageFiltersConfig, filterIndices, filterParams);
};

void to_json(nlohmann::json& j, const ImageFiltersConfig& config);

}  // namespace zel
