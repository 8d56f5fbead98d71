// Corner re-mapping and link form of AprilTag detections.
#include "zelvio/pipeline/datatype/AprilTags.hpp"

#include <stdexcept>

#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Packs detections for the link and moves their corners from one image frame into another.
AprilTags::~AprilTags() = default;

void AprilTags::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum AprilTags::getDatatype() const {
    return DatatypeEnum::AprilTags;
}

void AprilTags::transformToInternal(const ImgTransformation& target) {
    if(!transformation) throw std::runtime_error("Source transformation is not set, cannot transform AprilTags.");
    // A copy, because setTransformation below replaces the member it is read from.
    const ImgTransformation source = *transformation;
    for(auto& tag : aprilTags) {
        for(Point2f* corner : {&tag.topLeft, &tag.topRight, &tag.bottomRight, &tag.bottomLeft}) *corner = source.remapPointTo(target, *corner);
    }
    // Records the frame the corners are now in, so a second call starts from `target` rather than
    // mapping from the old frame again.
    setTransformation(target);
}

}  // namespace zel
