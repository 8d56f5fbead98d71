// Detection results with 3D positions, in the length unit the message states.
#pragma once

#include "zelvio/common/LengthUnit.hpp"
#include "zelvio/pipeline/datatype/ImgDetectionsT.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/pipeline/datatype/ProtoSerializable.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetection.hpp"
#include "zelvio/pipeline/datatype/Transformable.hpp"

namespace zel {

/// Detections with a position in space each: as ImgDetections, plus the X, Y and Z of each object in the
/// depth camera's coordinates (Z the distance along its optical axis), measured from the depth inside the
/// box.
class SpatialImgDetections : public ImgDetectionsT<SpatialImgDetection>,
                             public ProtoSerializable,
                             public TransformableCRTP<SpatialImgDetections> {
   public:
    /// A message without detections.
    SpatialImgDetections() = default;
    /// Ends the message.
    ~SpatialImgDetections() override;

    /// The message's metadata in the wire form the device and link use.
    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    /// The message's type tag (SpatialImgDetections).
    DatatypeEnum getDatatype() const override;

    /// Re-maps every detection (with `unit`) from the message's transformation into `target`.
    void transformToInternal(const ImgTransformation& target) override;

    /// The message as protobuf bytes (as recordings and the visualizer store it), or its metadata only.
    std::vector<std::uint8_t> serializeProto(bool metadataOnly = false) const override;
    /// Fills the message from protobuf bytes.
    void deserializeProto(const std::vector<std::uint8_t>& data) override;
    /// The protobuf schema of the message, for recordings.
    ProtoSerializable::SchemaPair serializeSchema() const override;

    /// The unit of the detections' coordinates (millimetres unless converted).
    LengthUnit unit = LengthUnit::MILLIMETER;

    NOP_STRUCTURE(
        SpatialImgDetections, sequenceNum, ts, tsDevice, tsSystem, detections, transformation, segmentationMaskWidth, segmentationMaskHeight, unit);
};

}  // namespace zel
