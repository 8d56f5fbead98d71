// Link form and re-mapping of ImgDetections.
#include "zelvio/pipeline/datatype/ImgDetections.hpp"

#include <stdexcept>

#include "pipeline/datatype/ImgDetectionsTImpl.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Instantiates the detection list template for ImgDetection, gives the message its link form and
// re-maps its detections. transformToInternal() throws unless a source transformation is set. It
// maps each detection first and stores the target last, so that coordinates and stored
// transformation match again.
template class ImgDetectionsT<ImgDetection>;

ImgDetections::~ImgDetections() = default;

void ImgDetections::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum ImgDetections::getDatatype() const {
    return DatatypeEnum::ImgDetections;
}

void ImgDetections::transformToInternal(const ImgTransformation& target) {
    if(!transformation) throw std::runtime_error("Source transformation is not set, cannot transform detections.");
    const ImgTransformation source = *transformation;
    for(auto& detection : detections) detection.transform(source, target);
    setTransformation(target);
}


}  // namespace zel
