// A colour frame and a depth frame taken together, each raw or encoded, shared by pointer.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/ProtoSerializable.hpp"
#include "zelvio/pipeline/datatype/detail/NilMessageEncoding.hpp"

namespace zel {

class RGBDData : public Buffer, public ProtoSerializable {
   public:
    using FrameVariant = std::variant<std::shared_ptr<ImgFrame>, std::shared_ptr<EncodedFrame>>;

    RGBDData() = default;
    ~RGBDData() override;

    void setRGBFrame(const FrameVariant& frame);
    void setDepthFrame(const FrameVariant& frame);
    /// Empty when no frame is set; otherwise typed by the frame's own datatype.
    std::optional<FrameVariant> getRGBFrame() const;
    std::optional<FrameVariant> getDepthFrame() const;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    std::vector<std::uint8_t> serializeProto(bool metadataOnly = false) const override;
    void deserializeProto(const std::vector<std::uint8_t>& data) override;
    ProtoSerializable::SchemaPair serializeSchema() const override;

    std::shared_ptr<ADatatype> rgbFrame;
    std::shared_ptr<ADatatype> depthFrame;

    // The frames never travel in the metadata: each stands as a nil placeholder.
    NOP_STRUCTURE(RGBDData, rgbFrame, depthFrame, ts, tsDevice, tsSystem, sequenceNum);
};

}  // namespace zel
