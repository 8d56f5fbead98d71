// One compressed picture from the device's encoder: a JPEG image or an H.264/H.265 access unit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <tuple>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/pipeline/datatype/ProtoSerializable.hpp"

namespace zel {

class EncodedFrame : public Buffer, public ProtoSerializable {
   public:
    enum class Profile : std::uint8_t { JPEG = 0, AVC = 1, HEVC = 2 };
    enum class FrameType : std::uint8_t { I = 0, P = 1, B = 2, UNKNOWN = 3 };

    EncodedFrame() = default;
    ~EncodedFrame() override;

    std::uint32_t getInstanceNum() const;
    std::uint32_t getWidth() const;
    std::uint32_t getHeight() const;
    std::uint32_t getQuality() const;
    std::uint32_t getBitrate() const;
    bool getLossless() const;
    Profile getProfile() const;
    std::chrono::microseconds getExposureTime() const;
    std::int32_t getSensitivity() const;
    std::int32_t getLensPosition() const;
    float getLensPositionRaw() const;
    std::int32_t getColorTemperature() const;
    std::int32_t getFsync() const;
    std::int32_t getSensorMode() const;
    float getFps() const;
    std::optional<float> getSensorTemperature() const;
    /// The stored type; UNKNOWN is worked out from the first slice of the payload and remembered.
    FrameType getFrameType();
    /// An image frame with this frame's metadata and no pixels.
    ImgFrame getImgFrameMeta() const;

    EncodedFrame& setInstanceNum(std::uint32_t instanceNum);
    EncodedFrame& setWidth(std::uint32_t width);
    EncodedFrame& setHeight(std::uint32_t height);
    EncodedFrame& setSize(std::uint32_t width, std::uint32_t height);
    EncodedFrame& setSize(std::tuple<std::uint32_t, std::uint32_t> size);
    EncodedFrame& setQuality(std::uint32_t quality);
    EncodedFrame& setBitrate(std::uint32_t bitrate);
    EncodedFrame& setLossless(bool lossless);
    EncodedFrame& setFrameType(FrameType type);
    EncodedFrame& setProfile(Profile profile);

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    std::vector<std::uint8_t> serializeProto(bool metadataOnly = false) const override;
    void deserializeProto(const std::vector<std::uint8_t>& data) override;
    SchemaPair serializeSchema() const override;

    ImgFrame::CameraSettings cam;
    std::uint32_t instanceNum = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t quality = 0;
    std::uint32_t bitrate = 0;
    Profile profile = Profile::JPEG;
    bool lossless = false;
    FrameType type = FrameType::I;
    std::uint32_t frameOffset = 0;
    std::uint32_t frameSize = 0;
    ImgTransformation transformation;

    // The device's form puts the base fields last.
    NOP_STRUCTURE(EncodedFrame,
                  cam,
                  instanceNum,
                  width,
                  height,
                  quality,
                  bitrate,
                  profile,
                  lossless,
                  type,
                  frameOffset,
                  frameSize,
                  transformation,
                  sequenceNum,
                  ts,
                  tsDevice,
                  tsSystem);
};

}  // namespace zel
