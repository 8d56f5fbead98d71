// Link form of map messages.
#include "zelvio/pipeline/datatype/MapData.hpp"

#include "zelvio/utility/Serialization.hpp"

namespace zel {

MapData::~MapData() = default;

void MapData::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum MapData::getDatatype() const {
    return DatatypeEnum::MapData;
}

}  // namespace zel
