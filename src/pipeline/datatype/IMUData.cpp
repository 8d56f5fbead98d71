// Link form of IMU batches.
#include "zelvio/pipeline/datatype/IMUData.hpp"

#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Encodes a batch of IMU data into bytes for the link and pairs them with the datatype tag from
// getDatatype().
IMUData::~IMUData() = default;

void IMUData::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum IMUData::getDatatype() const {
    return DatatypeEnum::IMUData;
}


}  // namespace zel
