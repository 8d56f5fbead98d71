// The message root.
#include "zelvio/pipeline/datatype/ADatatype.hpp"

#include "zelvio/utility/VectorMemory.hpp"

namespace zel {

// Gives every new message a VectorMemory, so data starts non-null; the base serialize reports only
// the type and leaves metadata untouched.
ADatatype::ADatatype() : data(std::make_shared<VectorMemory>()) {}

void ADatatype::serialize(std::vector<std::uint8_t>& /*metadata*/, DatatypeEnum& datatype) const {
    datatype = getDatatype();
}

DatatypeEnum ADatatype::getDatatype() const {
    return DatatypeEnum::ADatatype;
}

}  // namespace zel
