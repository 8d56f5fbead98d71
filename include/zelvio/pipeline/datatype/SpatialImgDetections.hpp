// Detection results with 3D positions, in the length unit the message states.
#pragma once

#include "zelvio/common/LengthUnit.hpp"
#include "zelvio/pipeline/datatype/ImgDetectionsT.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/pipeline/datatype/ProtoSerializable.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetection.hpp"
#include "zelvio/pipeline/datatype/Transformable.hpp"

namespace zel {

class SpatialImgDetections : public ImgDetectionsT<SpatialImgDetection>,
                             public ProtoSerializable,
                             public TransformableCRTP<SpatialImgDetections> {
   public:
    SpatialImgDetections() = default;
    ~SpatialImgDetections() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    /// Re-maps every detection (with `unit`) from the message's transformation into `target`.
    void transformToInternal(const ImgTransformation& target) override;

    std::vector<std::uint8_t> serializeProto(bool metadataOnly = false) const override;
    void deserializeProto(const std::vector<std::uint8_t>& data) override;
    ProtoSerializable::SchemaPair serializeSchema() const override;

    LengthUnit unit = LengthUnit::MILLIMETER;

    NOP_STRUCTURE(
        SpatialImgDetections, sequenceNum, ts, tsDevice, tsSystem, detections, transformation, segmentationMaskWidth, segmentationMaskHeight, unit);
};

}  // namespace zel
