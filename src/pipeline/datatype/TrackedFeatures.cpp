// Link form of tracked features.
#include "zelvio/pipeline/datatype/TrackedFeatures.hpp"

#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Writes the message into the caller's buffer and reports its type tag through the second output,
// so both outputs are always set together.
TrackedFeatures::~TrackedFeatures() = default;

void TrackedFeatures::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum TrackedFeatures::getDatatype() const {
    return DatatypeEnum::TrackedFeatures;
}

}  // namespace zel
