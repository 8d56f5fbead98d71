// The image message: specs, camera settings, exposure-corrected timestamps, copies and link form.
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

#include <cmath>
#include <stdexcept>

namespace zel {
namespace {

struct TypeEntry {
    const char* name;
    float bytesPerPixel;
};

// Indexed by the type's value; NONE (33) is outside the table.
constexpr TypeEntry kTypeTable[] = {
    {"YUV422i", 1},   {"YUV444p", 1}, {"YUV420p", 1},       {"YUV422p", 1},       {"YUV400p", 1},       {"RGBA8888", 1},
    {"RGB161616", 2}, {"RGB888p", 1}, {"BGR888p", 1},       {"RGB888i", 3},       {"BGR888i", 3},       {"LUT2", 1},
    {"LUT4", 1},      {"LUT16", 1},   {"RAW16", 2},         {"RAW14", 2},         {"RAW12", 2},         {"RAW10", 2},
    {"RAW8", 1},      {"PACK10", 2},  {"PACK12", 2},        {"YUV444i", 1},       {"NV12", 1},          {"NV21", 1},
    {"BITSTREAM", 1}, {"HDR", 1},     {"RGBF16F16F16p", 2}, {"BGRF16F16F16p", 2}, {"RGBF16F16F16i", 2}, {"BGRF16F16F16i", 2},
    {"GRAY8", 1},     {"GRAYF16", 2}, {"RAW32", 4},
};
constexpr std::uint32_t kTableSize = sizeof(kTypeTable) / sizeof(kTypeTable[0]);

// The stored timestamps mark the end of the exposure; START and MIDDLE move them back.
template <typename TimePoint>
TimePoint corrected(TimePoint t, std::int32_t exposureUs, CameraExposureOffset offset) {
    const std::int64_t e = exposureUs;
    switch(offset) {
        case CameraExposureOffset::START:
            return t - std::chrono::microseconds(e);
        case CameraExposureOffset::MIDDLE:
            return t - std::chrono::microseconds(e / 2);
        default:
            return t;
    }
}

}  // namespace

ImgFrame::ImgFrame() {
    setTimestamp(std::chrono::steady_clock::now());
}

ImgFrame::ImgFrame(std::size_t size) : ImgFrame() {
    data = Buffer(size).data;
}

ImgFrame::ImgFrame(long fd) : ImgFrame() {
    setData(fd);
}

ImgFrame::ImgFrame(long fd, std::size_t size) : ImgFrame() {
    data = Buffer(fd, size).data;
}

ImgFrame::~ImgFrame() = default;

float ImgFrame::typeBytesPerPixel(Type type) {
    const auto index = static_cast<std::uint32_t>(type);
    return index < kTableSize ? kTypeTable[index].bytesPerPixel : 0.0f;
}

std::string ImgFrame::typeToString(Type type) {
    const auto index = static_cast<std::uint32_t>(type);
    return index < kTableSize ? kTypeTable[index].name : "NONE";
}

std::optional<ImgFrame::Type> ImgFrame::typeFromString(const std::string& name) {
    for(std::uint32_t i = 0; i < kTableSize; ++i)
        if(name == kTypeTable[i].name) return static_cast<Type>(i);
    if(name == "NONE") return Type::NONE;
    return std::nullopt;
}

ImgFrame::Type ImgFrame::getType() const {
    return fb.type;
}

std::uint32_t ImgFrame::getWidth() const {
    return fb.width;
}

std::uint32_t ImgFrame::getHeight() const {
    return fb.height;
}

std::uint32_t ImgFrame::getStride() const {
    if(fb.stride != 0) return fb.stride;
    return static_cast<std::uint32_t>(std::lround(static_cast<float>(fb.width) * getBytesPerPixel()));
}

float ImgFrame::getBytesPerPixel() const {
    return typeBytesPerPixel(fb.type);
}

std::uint32_t ImgFrame::getPlaneStride(int plane) const {
    std::int32_t difference = 0;
    if(plane == 0) difference = static_cast<std::int32_t>(fb.p2Offset - fb.p1Offset);
    if(plane == 1) difference = static_cast<std::int32_t>(fb.p3Offset - fb.p2Offset);
    if(difference > 0) return static_cast<std::uint32_t>(difference);
    return getStride() * getHeight();
}

std::uint32_t ImgFrame::getPlaneHeight() const {
    const std::uint32_t stride = getStride();
    return stride == 0 ? 0 : getPlaneStride(0) / stride;
}

std::uint32_t ImgFrame::getSourceWidth() const {
    return sourceFb.width;
}

std::uint32_t ImgFrame::getSourceHeight() const {
    return sourceFb.height;
}

std::chrono::microseconds ImgFrame::getExposureTime() const {
    return std::chrono::microseconds(cam.exposureTimeUs);
}

std::int32_t ImgFrame::getSensitivity() const {
    return cam.sensitivityIso;
}

std::int32_t ImgFrame::getLensPosition() const {
    return cam.lensPosition;
}

float ImgFrame::getLensPositionRaw() const {
    return cam.lensPositionRaw;
}

std::int32_t ImgFrame::getColorTemperature() const {
    return cam.wbColorTemp;
}

std::int32_t ImgFrame::getSensorMode() const {
    return cam.sensorMode;
}

std::int32_t ImgFrame::getFsync() const {
    return cam.fsync;
}

float ImgFrame::getFps() const {
    return cam.fps;
}

std::optional<float> ImgFrame::getSensorTemperature() const {
    return cam.sensorTemperatureC;
}

std::uint32_t ImgFrame::getInstanceNum() const {
    return instanceNum;
}

std::uint32_t ImgFrame::getCategory() const {
    return category;
}

Buffer::SteadyTimePoint ImgFrame::getTimestamp(CameraExposureOffset offset) const {
    return corrected(getTimestamp(), cam.exposureTimeUs, offset);
}

Buffer::SteadyTimePoint ImgFrame::getTimestampDevice(CameraExposureOffset offset) const {
    return corrected(getTimestampDevice(), cam.exposureTimeUs, offset);
}

std::optional<Buffer::SystemTimePoint> ImgFrame::getTimestampSystem(CameraExposureOffset offset) const {
    const auto stored = getTimestampSystem();
    if(!stored) return std::nullopt;
    return corrected(*stored, cam.exposureTimeUs, offset);
}

ImgFrame& ImgFrame::setType(Type type) {
    fb.type = type;
    fb.bytesPP = static_cast<std::uint32_t>(typeBytesPerPixel(type));
    return *this;
}

ImgFrame& ImgFrame::setWidth(std::uint32_t width) {
    fb.width = width;
    return *this;
}

ImgFrame& ImgFrame::setHeight(std::uint32_t height) {
    fb.height = height;
    return *this;
}

ImgFrame& ImgFrame::setSize(std::uint32_t width, std::uint32_t height) {
    setWidth(width);
    return setHeight(height);
}

ImgFrame& ImgFrame::setSize(std::tuple<std::uint32_t, std::uint32_t> size) {
    return setSize(std::get<0>(size), std::get<1>(size));
}

ImgFrame& ImgFrame::setStride(std::uint32_t stride) {
    fb.stride = stride;
    return *this;
}

ImgFrame& ImgFrame::setSourceSize(std::uint32_t width, std::uint32_t height) {
    sourceFb.width = width;
    sourceFb.stride = width;
    sourceFb.height = height;
    transformation = ImgTransformation();
    transformation.setSourceSize(width, height).setSize(width, height);
    return *this;
}

ImgFrame& ImgFrame::setSourceSize(std::tuple<std::uint32_t, std::uint32_t> size) {
    return setSourceSize(std::get<0>(size), std::get<1>(size));
}

ImgFrame& ImgFrame::setInstanceNum(std::uint32_t value) {
    instanceNum = value;
    return *this;
}

ImgFrame& ImgFrame::setCategory(std::uint32_t value) {
    category = value;
    return *this;
}

ImgTransformation& ImgFrame::getTransformation() {
    return transformation;
}

ImgFrame& ImgFrame::setTransformation(const ImgTransformation& value) {
    transformation = value;
    return *this;
}

ImgFrame& ImgFrame::setMetadata(const ImgFrame& source) {
    if(&source == this) return *this;
    setBufferMetadataFrom(&source);
    fb = source.fb;
    sourceFb = source.sourceFb;
    cam = source.cam;
    category = source.category;
    instanceNum = source.instanceNum;
    transformation = source.transformation;
    return *this;
}

ImgFrame& ImgFrame::setMetadata(const std::shared_ptr<ImgFrame>& source) {
    if(!source) throw std::invalid_argument("Source frame is null");
    return setMetadata(*source);
}

ImgFrame& ImgFrame::copyDataFrom(const ImgFrame& source) {
    const auto view = source.getData();
    setData(std::vector<std::uint8_t>(view.begin(), view.end()));
    return *this;
}

ImgFrame& ImgFrame::copyDataFrom(const std::shared_ptr<ImgFrame>& source) {
    if(!source) throw std::invalid_argument("Source frame is null");
    return copyDataFrom(*source);
}

std::shared_ptr<ImgFrame> ImgFrame::clone() const {
    auto copy = std::make_shared<ImgFrame>();
    copy->setMetadata(*this);
    copy->copyDataFrom(*this);
    return copy;
}

void ImgFrame::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = DatatypeEnum::ImgFrame;
}

DatatypeEnum ImgFrame::getDatatype() const {
    return DatatypeEnum::ImgFrame;
}

}  // namespace zel
