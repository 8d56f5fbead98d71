// Link form of the device resource report.
#include "zelvio/pipeline/datatype/SystemInformationQEL4.hpp"

#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Turns this report into bytes plus its own tag, distinct from the SystemInformation tag, so the
// two report types can be told apart after serialization.
SystemInformationQEL4::~SystemInformationQEL4() = default;

void SystemInformationQEL4::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum SystemInformationQEL4::getDatatype() const {
    return DatatypeEnum::SystemInformationQEL4;
}

}  // namespace zel
