// Link form of the device resource report.
#include "zelvio/pipeline/datatype/SystemInformation.hpp"

#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Packs the whole report into the caller's byte buffer, replacing what the buffer held, and sets
// the matching type tag beside it.
SystemInformation::~SystemInformation() = default;

void SystemInformation::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum SystemInformation::getDatatype() const {
    return DatatypeEnum::SystemInformation;
}

}  // namespace zel
