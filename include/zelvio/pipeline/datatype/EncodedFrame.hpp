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

/// One frame of coded video (an H.264 or H.265 access unit, or a JPEG picture) from the VideoEncoder, with
/// its frame type, coding settings, the camera settings and timestamps of the image it was made from. Write
/// the payloads in order to a file to get a playable stream, or hand them to a recorder.
class EncodedFrame : public Buffer, public ProtoSerializable {
   public:
    /// The codec the frame is coded with.
    enum class Profile : std::uint8_t { JPEG = 0, AVC = 1, HEVC = 2 };
    /// The kind of video frame: a keyframe (I) or one predicted from others (P, B).
    enum class FrameType : std::uint8_t { I = 0, P = 1, B = 2, UNKNOWN = 3 };

    /// An empty frame.
    EncodedFrame() = default;
    /// Ends the message.
    ~EncodedFrame() override;

    /// The board socket number of the camera the image came from.
    std::uint32_t getInstanceNum() const;
    /// Width of the coded picture in pixels.
    std::uint32_t getWidth() const;
    /// Height of the coded picture in pixels.
    std::uint32_t getHeight() const;
    /// The quality (1 to 100) the frame was coded with.
    std::uint32_t getQuality() const;
    /// The bitrate in bits per second the stream was coded for.
    std::uint32_t getBitrate() const;
    /// Whether the frame was coded without loss.
    bool getLossless() const;
    /// The codec the frame is coded with.
    Profile getProfile() const;
    /// How long the sensor was exposed for the image.
    std::chrono::microseconds getExposureTime() const;
    /// The sensor's sensitivity (ISO).
    std::int32_t getSensitivity() const;
    /// Lens position of the focus motor, 0-255.
    std::int32_t getLensPosition() const;
    /// Lens position as the motor's raw value, 0 to 1.
    float getLensPositionRaw() const;
    /// White-balance colour temperature in kelvin.
    std::int32_t getColorTemperature() const;
    /// The frame-sync counter of the sensor.
    std::int32_t getFsync() const;
    /// The sensor mode of the capture; -1 when unknown.
    std::int32_t getSensorMode() const;
    /// The sensor's frame rate at capture; -1 when unknown.
    float getFps() const;
    /// The sensor's temperature in degrees Celsius, when it reports one.
    std::optional<float> getSensorTemperature() const;
    /// The stored type; UNKNOWN is worked out from the first slice of the payload and remembered.
    FrameType getFrameType();
    /// An image frame with this frame's metadata and no pixels.
    ImgFrame getImgFrameMeta() const;

    /// Sets the board socket number.
    EncodedFrame& setInstanceNum(std::uint32_t instanceNum);
    /// Sets the picture width.
    EncodedFrame& setWidth(std::uint32_t width);
    /// Sets the picture height.
    EncodedFrame& setHeight(std::uint32_t height);
    /// Sets the picture size.
    EncodedFrame& setSize(std::uint32_t width, std::uint32_t height);
    /// Sets the picture size.
    EncodedFrame& setSize(std::tuple<std::uint32_t, std::uint32_t> size);
    /// Sets the coding quality.
    EncodedFrame& setQuality(std::uint32_t quality);
    /// Sets the bitrate.
    EncodedFrame& setBitrate(std::uint32_t bitrate);
    /// Marks the frame as coded without loss.
    EncodedFrame& setLossless(bool lossless);
    /// Sets the frame type.
    EncodedFrame& setFrameType(FrameType type);
    /// Sets the codec.
    EncodedFrame& setProfile(Profile profile);

    /// The message's metadata in the wire form the device and link use.
    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    /// The message's type tag (EncodedFrame).
    DatatypeEnum getDatatype() const override;
    /// The message as protobuf bytes (as recordings and the visualizer store it), or its metadata only.
    std::vector<std::uint8_t> serializeProto(bool metadataOnly = false) const override;
    /// Fills the message from protobuf bytes.
    void deserializeProto(const std::vector<std::uint8_t>& data) override;
    /// The protobuf schema of the message, for recordings.
    SchemaPair serializeSchema() const override;

    /// The camera settings of the image the frame was made from.
    ImgFrame::CameraSettings cam;
    /// The board socket number of the camera.
    std::uint32_t instanceNum = 0;
    /// Picture width in pixels.
    std::uint32_t width = 0;
    /// Picture height in pixels.
    std::uint32_t height = 0;
    /// Coding quality, 1 to 100.
    std::uint32_t quality = 0;
    /// Bitrate in bits per second.
    std::uint32_t bitrate = 0;
    /// The codec.
    Profile profile = Profile::JPEG;
    /// Whether coded without loss.
    bool lossless = false;
    /// The frame type.
    FrameType type = FrameType::I;
    /// Where the frame's coded bytes start in the payload.
    std::uint32_t frameOffset = 0;
    /// How many coded bytes the frame has.
    std::uint32_t frameSize = 0;
    /// The transformation of the image the frame was made from.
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
