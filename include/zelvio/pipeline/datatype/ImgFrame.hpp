// The image message: pixels as payload, their layout, the camera settings and the source geometry.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <opencv2/core.hpp>

#include "zelvio/common/Point2f.hpp"
#include "zelvio/common/Rect.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/pipeline/datatype/ProtoSerializable.hpp"

namespace zel {

/// The point of the exposure a corrected timestamp refers to; stored timestamps mark its end.
enum class CameraExposureOffset : std::int32_t {
    START = 0,
    MIDDLE = 1,
    END = 2,
};

/// One image with what is known about it: pixel type, size and layout, the camera settings it was taken with,
/// its timestamps and sequence number, and the transformation from the sensor's image to this one (so points
/// and boxes can be mapped between frames). getCvFrame() turns it into an OpenCV matrix, setCvFrame() makes
/// one from a matrix.
class ImgFrame : public Buffer, public ProtoSerializable {
   public:
    /// Pixel formats: planar (p), interleaved (i), semi-planar (NV12/NV21), raw sensor data (RAW*), half
    /// floats (F16), and BITSTREAM for encoded data.
    enum class Type : std::int32_t {
        YUV422i = 0,
        YUV444p,
        YUV420p,
        YUV422p,
        YUV400p,
        RGBA8888,
        RGB161616,
        RGB888p,
        BGR888p,
        RGB888i,
        BGR888i,
        LUT2,
        LUT4,
        LUT16,
        RAW16,
        RAW14,
        RAW12,
        RAW10,
        RAW8,
        PACK10,
        PACK12,
        YUV444i,
        NV12,
        NV21,
        BITSTREAM,
        HDR,
        RGBF16F16F16p,
        BGRF16F16F16p,
        RGBF16F16F16i,
        BGRF16F16F16i,
        GRAY8,
        GRAYF16,
        RAW32,
        NONE,
    };

    /// Layout of a payload: pixel format, size, first-plane row step (0 = unset), plane offsets.
    struct Specs {
        /// The pixel format.
        Type type = Type::NONE;
        /// Width in pixels.
        std::uint32_t width = 0;
        /// Height in pixels.
        std::uint32_t height = 0;
        /// Bytes from the start of one row of the first plane to the next.
        std::uint32_t stride = 0;
        /// Bytes per pixel of the first plane.
        std::uint32_t bytesPP = 0;
        /// Offset in bytes of the first plane.
        std::uint32_t p1Offset = 0;
        /// Offset in bytes of the second plane.
        std::uint32_t p2Offset = 0;
        /// Offset in bytes of the third plane.
        std::uint32_t p3Offset = 0;

        NOP_STRUCTURE(Specs, type, width, height, stride, bytesPP, p1Offset, p2Offset, p3Offset);
    };

    /// What the camera used for this frame.
    struct CameraSettings {
        /// Exposure time in microseconds.
        std::int32_t exposureTimeUs = 0;
        /// Sensitivity (ISO).
        std::int32_t sensitivityIso = 0;
        /// Lens position of the focus motor, 0-255.
        std::int32_t lensPosition = 0;
        /// White-balance colour temperature in kelvin.
        std::int32_t wbColorTemp = 0;
        /// Lens position as the motor's raw value, 0 to 1.
        float lensPositionRaw = 0.0f;
        /// The frame-sync counter of the sensor.
        std::int32_t fsync = 0;
        /// The sensor mode the frame was captured in; -1 when unknown.
        std::int32_t sensorMode = -1;
        /// The sensor's frame rate at capture; -1 when unknown.
        float fps = -1.0f;
        /// The sensor's temperature in degrees Celsius, when the sensor reports one.
        std::optional<float> sensorTemperatureC;

        NOP_STRUCTURE(CameraSettings,
                      exposureTimeUs,
                      sensitivityIso,
                      lensPosition,
                      wbColorTemp,
                      lensPositionRaw,
                      fsync,
                      sensorMode,
                      fps,
                      sensorTemperatureC);
    };

    /// The host timestamp is the steady clock's present time.
    ImgFrame();
    /// A frame with a payload of `size` zero bytes.
    explicit ImgFrame(std::size_t size);
    /// A frame whose payload lives in the shared-memory descriptor `fd`, which the frame takes.
    explicit ImgFrame(long fd);
    /// A frame whose payload is the first `size` bytes of the shared-memory descriptor `fd`, which the frame
    /// takes.
    ImgFrame(long fd, std::size_t size);
    /// Releases the payload (the last owner of shared memory closes it).
    ~ImgFrame() override;

    /// Bytes per pixel of a frame type (a sample size for some types); 0 outside the table.
    static float typeBytesPerPixel(Type type);
    /// The type's enumerator name, "NONE" for values outside the enumeration.
    static std::string typeToString(Type type);
    /// Looks a type up by its exact name.
    static std::optional<Type> typeFromString(const std::string& name);

    /// The pixel format.
    Type getType() const;
    /// Width in pixels.
    std::uint32_t getWidth() const;
    /// Height in pixels.
    std::uint32_t getHeight() const;
    /// The stored stride, or width times bytes per pixel when none is set.
    std::uint32_t getStride() const;
    /// Bytes per pixel of the frame's type.
    float getBytesPerPixel() const;
    /// Bytes from a plane to the next: the offset difference when positive, else stride * height.
    std::uint32_t getPlaneStride(int plane = 0) const;
    /// Rows per plane: the first plane's stride divided by the row stride (0 without a stride).
    std::uint32_t getPlaneHeight() const;
    /// Width of the sensor image this frame was made from (before crops and scales).
    std::uint32_t getSourceWidth() const;
    /// Height of the sensor image this frame was made from.
    std::uint32_t getSourceHeight() const;
    /// How long the sensor was exposed.
    std::chrono::microseconds getExposureTime() const;
    /// The sensor's sensitivity (ISO).
    std::int32_t getSensitivity() const;
    /// Lens position of the focus motor, 0-255.
    std::int32_t getLensPosition() const;
    /// Lens position as the motor's raw value, 0 to 1.
    float getLensPositionRaw() const;
    /// White-balance colour temperature in kelvin.
    std::int32_t getColorTemperature() const;
    /// The sensor mode the frame was captured in; -1 when unknown.
    std::int32_t getSensorMode() const;
    /// The frame-sync counter of the sensor.
    std::int32_t getFsync() const;
    /// The sensor's frame rate at capture; -1 when unknown.
    float getFps() const;
    /// The sensor's temperature in degrees Celsius, when it reports one.
    std::optional<float> getSensorTemperature() const;
    /// The board socket number of the camera that took the frame.
    std::uint32_t getInstanceNum() const;
    /// A tag the producing node gives the frame (0 unless set).
    std::uint32_t getCategory() const;

    /// The host-clock time of the frame, at the end of exposure.
    using Buffer::getTimestamp;
    /// The device-clock time of the frame, at the end of exposure.
    using Buffer::getTimestampDevice;
    /// The frame's time on the system clock, when the device gave one.
    using Buffer::getTimestampSystem;
    /// The host-clock time of the frame at the start, middle or end of exposure.
    SteadyTimePoint getTimestamp(CameraExposureOffset offset) const;
    /// The device-clock time of the frame at the start, middle or end of exposure.
    SteadyTimePoint getTimestampDevice(CameraExposureOffset offset) const;
    /// The system-clock time of the frame at the start, middle or end of exposure.
    std::optional<SystemTimePoint> getTimestampSystem(CameraExposureOffset offset) const;

    /// Sets the pixel format (the payload is not converted).
    ImgFrame& setType(Type type);
    /// Sets the width in pixels.
    ImgFrame& setWidth(std::uint32_t width);
    /// Sets the height in pixels.
    ImgFrame& setHeight(std::uint32_t height);
    /// Sets width and height in pixels.
    ImgFrame& setSize(std::uint32_t width, std::uint32_t height);
    /// Sets width and height in pixels.
    ImgFrame& setSize(std::tuple<std::uint32_t, std::uint32_t> size);
    /// Sets the bytes from one row to the next.
    ImgFrame& setStride(std::uint32_t stride);
    /// Source specs of width x height and a fresh identity transformation of that size.
    ImgFrame& setSourceSize(std::uint32_t width, std::uint32_t height);
    /// Sets the source size, as the other overload does.
    ImgFrame& setSourceSize(std::tuple<std::uint32_t, std::uint32_t> size);
    /// Sets the board socket number the frame is said to come from.
    ImgFrame& setInstanceNum(std::uint32_t instanceNum);
    /// Sets the frame's tag.
    ImgFrame& setCategory(std::uint32_t category);

    /// The transformation from the sensor image to this frame, for editing.
    ImgTransformation& getTransformation();
    /// Replaces the transformation from the sensor image to this frame.
    ImgFrame& setTransformation(const ImgTransformation& transformation);

    /// Everything but the payload, which stays shared as it was.
    ImgFrame& setMetadata(const ImgFrame& source);
    /// Copies everything but the payload from `source`.
    ImgFrame& setMetadata(const std::shared_ptr<ImgFrame>& source);
    /// A private in-process copy of the source's payload bytes; no metadata changes.
    ImgFrame& copyDataFrom(const ImgFrame& source);
    /// A private copy of `source`'s payload bytes; no metadata changes.
    ImgFrame& copyDataFrom(const std::shared_ptr<ImgFrame>& source);
    /// A deep copy: metadata and a private copy of the payload.
    std::shared_ptr<ImgFrame> clone() const;

    // OpenCV conversions. Every view is checked against the payload before it is made.
    /// Stores the matrix's element bytes, rows without padding.
    ImgFrame& setFrame(cv::Mat frame);
    /// The payload in the frame's own layout: a view, or an owning packed copy.
    cv::Mat getFrame(bool copy = false);
    /// Converts a BGR (or grey) matrix into `type` and sets type, size, stride, offsets and payload.
    ImgFrame& setCvFrame(cv::Mat frame, Type type);
    /// A new matrix OpenCV can display: interleaved BGR for colour types, the raw layout otherwise.
    cv::Mat getCvFrame(cv::MatAllocator* allocator = nullptr);

    // Geometry between the frame, its source and other frames.
    /// The transformation is valid and matches the frame's size and source size.
    bool validateTransformations() const;
    /// Maps a point of the sensor's image to this frame's pixels.
    Point2f remapPointFromSource(const Point2f& point) const;
    /// Maps a point of this frame to the sensor's image.
    Point2f remapPointToSource(const Point2f& point) const;
    /// Maps a rectangle of the sensor's image to this frame's pixels (the box around the mapped corners).
    Rect remapRectFromSource(const Rect& rect) const;
    /// Maps a rectangle of this frame to the sensor's image.
    Rect remapRectToSource(const Rect& rect) const;
    /// The horizontal field of view of the sensor image, in degrees.
    float getSourceHFov() const;
    /// The diagonal field of view of the sensor image, in degrees.
    float getSourceDFov() const;
    /// The vertical field of view of the sensor image, in degrees.
    float getSourceVFov() const;
    /// Maps a point of `originFrame` to the same scene point in `destFrame` (through both transformations,
    /// also across cameras of one device).
    static Point2f remapPointBetweenFrames(const Point2f& point, const ImgFrame& originFrame, const ImgFrame& destFrame);
    /// Maps a rectangle of `originFrame` to `destFrame`.
    static Rect remapRectBetweenFrames(const Rect& rect, const ImgFrame& originFrame, const ImgFrame& destFrame);

    /// The frame's metadata in the wire form the device and link use.
    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    /// The message's type tag (ImgFrame).
    DatatypeEnum getDatatype() const override;
    /// The frame as protobuf bytes (as recordings and the visualizer store it), or its metadata only.
    std::vector<std::uint8_t> serializeProto(bool metadataOnly = false) const override;
    /// Fills the frame from protobuf bytes.
    void deserializeProto(const std::vector<std::uint8_t>& data) override;
    /// The protobuf schema of the message, for recordings.
    SchemaPair serializeSchema() const override;

    /// The layout of the payload.
    Specs fb;
    /// The layout of the sensor image the frame was made from.
    Specs sourceFb;
    /// The camera settings the frame was taken with.
    CameraSettings cam;
    /// A tag the producing node gives the frame.
    std::uint32_t category = 0;
    /// The board socket number of the camera that took the frame.
    std::uint32_t instanceNum = 0;
    /// The transformation from the sensor image to this frame.
    ImgTransformation transformation;

    // The device's form puts the timestamps first and the sequence number fourth.
    NOP_STRUCTURE(ImgFrame, ts, tsDevice, tsSystem, sequenceNum, fb, sourceFb, cam, category, instanceNum, transformation);
};

}  // namespace zel
