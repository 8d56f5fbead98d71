// Link form of IMU batches.
#include "zelvio/pipeline/datatype/IMUData.hpp"

#include "pipeline/datatype/DataProto.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

IMUData::~IMUData() = default;

void IMUData::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum IMUData::getDatatype() const {
    return DatatypeEnum::IMUData;
}

std::vector<std::uint8_t> IMUData::serializeProto(bool) const {
    detail::protoUnavailable("IMUData");
}

void IMUData::deserializeProto(const std::vector<std::uint8_t>&) {
    detail::protoUnavailable("IMUData");
}

ProtoSerializable::SchemaPair IMUData::serializeSchema() const {
    detail::protoUnavailable("IMUData");
}

}  // namespace zel
