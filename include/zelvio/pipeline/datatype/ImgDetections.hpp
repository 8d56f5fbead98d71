// Detection results of one image, with that image's transformation and an optional mask.
#pragma once

#include "zelvio/pipeline/datatype/ImgDetection.hpp"
#include "zelvio/pipeline/datatype/ImgDetectionsT.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/pipeline/datatype/ProtoSerializable.hpp"
#include "zelvio/pipeline/datatype/Transformable.hpp"

namespace zel {

/// The objects a detection network found in one frame: each ImgDetection has a label, a confidence and a box
/// in coordinates normalised to the frame (0 to 1), with the frame's transformation so boxes can be mapped
/// onto other frames.
class ImgDetections : public ImgDetectionsT<ImgDetection>, public ProtoSerializable, public TransformableCRTP<ImgDetections> {
   public:
    /// A message without detections.
    ImgDetections() = default;
    /// Ends the message.
    ~ImgDetections() override;

    /// The message's metadata in the wire form the device and link use.
    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    /// The message's type tag (ImgDetections).
    DatatypeEnum getDatatype() const override;

    /// Re-maps every detection from the message's transformation into `target`, then stores `target`.
    void transformToInternal(const ImgTransformation& target) override;

    /// The message as protobuf bytes (as recordings and the visualizer store it), or its metadata only.
    std::vector<std::uint8_t> serializeProto(bool metadataOnly = false) const override;
    /// Fills the message from protobuf bytes.
    void deserializeProto(const std::vector<std::uint8_t>& data) override;
    /// The protobuf schema of the message, for recordings.
    ProtoSerializable::SchemaPair serializeSchema() const override;

    NOP_STRUCTURE(ImgDetections, sequenceNum, ts, tsDevice, tsSystem, detections, transformation, segmentationMaskWidth, segmentationMaskHeight);
};

}  // namespace zel
