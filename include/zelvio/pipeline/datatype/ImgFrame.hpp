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

class ImgFrame : public Buffer, public ProtoSerializable {
   public:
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
        Type type = Type::NONE;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t stride = 0;
        std::uint32_t bytesPP = 0;
        std::uint32_t p1Offset = 0;
        std::uint32_t p2Offset = 0;
        std::uint32_t p3Offset = 0;

        NOP_STRUCTURE(Specs, type, width, height, stride, bytesPP, p1Offset, p2Offset, p3Offset);
    };

    struct CameraSettings {
        std::int32_t exposureTimeUs = 0;
        std::int32_t sensitivityIso = 0;
        std::int32_t lensPosition = 0;
        std::int32_t wbColorTemp = 0;
        float lensPositionRaw = 0.0f;
        std::int32_t fsync = 0;
        std::int32_t sensorMode = -1;
        float fps = -1.0f;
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
    explicit ImgFrame(std::size_t size);
    explicit ImgFrame(long fd);
    ImgFrame(long fd, std::size_t size);
    ~ImgFrame() override;

    /// Bytes per pixel of a frame type (a sample size for some types); 0 outside the table.
    static float typeBytesPerPixel(Type type);
    /// The type's enumerator name, "NONE" for values outside the enumeration.
    static std::string typeToString(Type type);
    /// Looks a type up by its exact name.
    static std::optional<Type> typeFromString(const std::string& name);

    Type getType() const;
    std::uint32_t getWidth() const;
    std::uint32_t getHeight() const;
    /// The stored stride, or width times bytes per pixel when none is set.
    std::uint32_t getStride() const;
    float getBytesPerPixel() const;
    /// Bytes from a plane to the next: the offset difference when positive, else stride * height.
    std::uint32_t getPlaneStride(int plane = 0) const;
    std::uint32_t getPlaneHeight() const;
    std::uint32_t getSourceWidth() const;
    std::uint32_t getSourceHeight() const;
    std::chrono::microseconds getExposureTime() const;
    std::int32_t getSensitivity() const;
    std::int32_t getLensPosition() const;
    float getLensPositionRaw() const;
    std::int32_t getColorTemperature() const;
    std::int32_t getSensorMode() const;
    std::int32_t getFsync() const;
    float getFps() const;
    std::optional<float> getSensorTemperature() const;
    std::uint32_t getInstanceNum() const;
    std::uint32_t getCategory() const;

    using Buffer::getTimestamp;
    using Buffer::getTimestampDevice;
    using Buffer::getTimestampSystem;
    SteadyTimePoint getTimestamp(CameraExposureOffset offset) const;
    SteadyTimePoint getTimestampDevice(CameraExposureOffset offset) const;
    std::optional<SystemTimePoint> getTimestampSystem(CameraExposureOffset offset) const;

    ImgFrame& setType(Type type);
    ImgFrame& setWidth(std::uint32_t width);
    ImgFrame& setHeight(std::uint32_t height);
    ImgFrame& setSize(std::uint32_t width, std::uint32_t height);
    ImgFrame& setSize(std::tuple<std::uint32_t, std::uint32_t> size);
    ImgFrame& setStride(std::uint32_t stride);
    /// Source specs of width x height and a fresh identity transformation of that size.
    ImgFrame& setSourceSize(std::uint32_t width, std::uint32_t height);
    ImgFrame& setSourceSize(std::tuple<std::uint32_t, std::uint32_t> size);
    ImgFrame& setInstanceNum(std::uint32_t instanceNum);
    ImgFrame& setCategory(std::uint32_t category);

    ImgTransformation& getTransformation();
    ImgFrame& setTransformation(const ImgTransformation& transformation);

    /// Everything but the payload, which stays shared as it was.
    ImgFrame& setMetadata(const ImgFrame& source);
    ImgFrame& setMetadata(const std::shared_ptr<ImgFrame>& source);
    /// A private in-process copy of the source's payload bytes; no metadata changes.
    ImgFrame& copyDataFrom(const ImgFrame& source);
    ImgFrame& copyDataFrom(const std::shared_ptr<ImgFrame>& source);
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
    Point2f remapPointFromSource(const Point2f& point) const;
    Point2f remapPointToSource(const Point2f& point) const;
    Rect remapRectFromSource(const Rect& rect) const;
    Rect remapRectToSource(const Rect& rect) const;
    float getSourceHFov() const;
    float getSourceDFov() const;
    float getSourceVFov() const;
    static Point2f remapPointBetweenFrames(const Point2f& point, const ImgFrame& originFrame, const ImgFrame& destFrame);
    static Rect remapRectBetweenFrames(const Rect& rect, const ImgFrame& originFrame, const ImgFrame& destFrame);

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    std::vector<std::uint8_t> serializeProto(bool metadataOnly = false) const override;
    void deserializeProto(const std::vector<std::uint8_t>& data) override;
    SchemaPair serializeSchema() const override;

    Specs fb;
    Specs sourceFb;
    CameraSettings cam;
    std::uint32_t category = 0;
    std::uint32_t instanceNum = 0;
    ImgTransformation transformation;

    // The device's form puts the timestamps first and the sequence number fourth.
    NOP_STRUCTURE(ImgFrame, ts, tsDevice, tsSystem, sequenceNum, fb, sourceFb, cam, category, instanceNum, transformation);
};

}  // namespace zel
