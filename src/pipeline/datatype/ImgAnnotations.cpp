// The image annotations message.
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"

namespace zel {

// Turns the annotations message into link bytes with a datatype tag. serialize() names the tag
// itself, so it must stay equal to getDatatype().
ImgAnnotations::~ImgAnnotations() = default;

void ImgAnnotations::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = DatatypeEnum::ImgAnnotations;
}

DatatypeEnum ImgAnnotations::getDatatype() const {
    return DatatypeEnum::ImgAnnotations;
}

}  // namespace zel
