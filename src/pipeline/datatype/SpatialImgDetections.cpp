// Link form and re-mapping of SpatialImgDetections.
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"

#include <stdexcept>

#include "pipeline/datatype/ImgDetectionsTImpl.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Instantiates the shared detection template for SpatialImgDetection, so its members are compiled
// here, and gives the message its serialized form and its move into another image frame.
template class ImgDetectionsT<SpatialImgDetection>;

SpatialImgDetections::~SpatialImgDetections() = default;

void SpatialImgDetections::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum SpatialImgDetections::getDatatype() const {
    return DatatypeEnum::SpatialImgDetections;
}

void SpatialImgDetections::transformToInternal(const ImgTransformation& target) {
    if(!transformation) throw std::runtime_error("Source transformation is not set, cannot transform spatial image detections.");
    const ImgTransformation source = *transformation;
    for(auto& detection : detections) detection.transform(source, target, unit);
    // Recorded only after the loop: the detections now lie in the target frame, and a later call
    // takes this as its source.
    setTransformation(target);
}


}  // namespace zel
