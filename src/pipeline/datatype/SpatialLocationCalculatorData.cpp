// Link form of spatial location results.
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorData.hpp"

#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Carries spatial location results and writes them as metadata bytes with the matching datatype
// tag.
SpatialLocationCalculatorData::~SpatialLocationCalculatorData() = default;

// Returns a copy, so changes to it leave the message as it was, and each call copies the whole
// list.
std::vector<SpatialLocations> SpatialLocationCalculatorData::getSpatialLocations() const {
    return spatialLocations;
}

void SpatialLocationCalculatorData::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum SpatialLocationCalculatorData::getDatatype() const {
    return DatatypeEnum::SpatialLocationCalculatorData;
}

}  // namespace zel
