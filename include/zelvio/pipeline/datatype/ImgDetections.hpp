// Detection results of one image, with that image's transformation and an optional mask.
#pragma once

#include "zelvio/pipeline/datatype/ImgDetection.hpp"
#include "zelvio/pipeline/datatype/ImgDetectionsT.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/pipeline/datatype/ProtoSerializable.hpp"
#include "zelvio/pipeline/datatype/Transformable.hpp"

namespace zel {

class ImgDetections : public ImgDetectionsT<ImgDetection>, public ProtoSerializable, public TransformableCRTP<ImgDetections> {
   public:
    ImgDetections() = default;
    ~ImgDetections() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    /// Re-maps every detection from the message's transformation into `target`, then stores `target`.
    void transformToInternal(const ImgTransformation& target) override;

    std::vector<std::uint8_t> serializeProto(bool metadataOnly = false) const override;
    void deserializeProto(const std::vector<std::uint8_t>& data) override;
    ProtoSerializable::SchemaPair serializeSchema() const override;

    NOP_STRUCTURE(ImgDetections, sequenceNum, ts, tsDevice, tsSystem, detections, transformation, segmentationMaskWidth, segmentationMaskHeight);
};

}  // namespace zel
