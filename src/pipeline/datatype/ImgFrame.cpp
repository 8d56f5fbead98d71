// The image message: specs, camera settings, exposure-corrected timestamps, copies and link form.
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "pipeline/datatype/DatatypeDecoders.hpp"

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

namespace {
// libnop's bounded reader (an empty read copies nothing) with every read forced inline: a frame's
// metadata is about a hundred small fields, and a call per field was most of a small frame's parse.
class InlineReader {
   public:
    InlineReader(const std::uint8_t* data, std::size_t size) : next_(data), left_(size) {}

    [[gnu::always_inline]] nop::Status<void> Ensure(std::size_t size) const {
        if(left_ < size) return nop::ErrorStatus::ReadLimitReached;
        return {};
    }
    [[gnu::always_inline]] nop::Status<void> Read(std::uint8_t* byte) {
        if(left_ == 0) return nop::ErrorStatus::ReadLimitReached;
        *byte = *next_++;
        --left_;
        return {};
    }
    template <typename T, typename Enable = nop::EnableIfArithmetic<T>>
    [[gnu::always_inline]] nop::Status<void> Read(T* begin, T* end) {
        const auto bytes = static_cast<std::size_t>(end - begin) * sizeof(T);
        if(bytes > left_) return nop::ErrorStatus::ReadLimitReached;
        if(bytes == 0) return {};
        std::memcpy(begin, next_, bytes);
        next_ += bytes;
        left_ -= bytes;
        return {};
    }
    [[gnu::always_inline]] nop::Status<void> Skip(std::size_t bytes) {
        if(bytes > left_) return nop::ErrorStatus::ReadLimitReached;
        next_ += bytes;
        left_ -= bytes;
        return {};
    }
    /// The next `bytes` bytes without reading them; null when fewer are left.
    [[gnu::always_inline]] const std::uint8_t* peek(std::size_t bytes) const {
        return bytes <= left_ ? next_ : nullptr;
    }

   private:
    const std::uint8_t* next_;
    std::size_t left_;
};
// The form libnop gives a 3 x 3 float matrix: an array (prefix, count 3 in one byte) of three such
// arrays of three floats, each float its prefix and four bytes. Seen whole at once, a matrix costs one
// bound check and a comparison of its prefixes and counts instead of thirteen checked reads. A matrix
// in any other form is left to libnop; the values written here before a mismatch are written again.
constexpr std::size_t ArrayHeadBytes = 2;
constexpr std::size_t FloatBytes = 1 + sizeof(float);
constexpr std::size_t MatrixRowBytes = ArrayHeadBytes + 3 * FloatBytes;
constexpr std::size_t MatrixBytes = ArrayHeadBytes + 3 * MatrixRowBytes;
bool readMatrixAtOnce(InlineReader& reader, ImgTransformation::Matrix3x3& matrix) {
    constexpr auto array = static_cast<std::uint8_t>(nop::EncodingByte::Array);
    constexpr auto f32 = static_cast<std::uint8_t>(nop::EncodingByte::F32);
    const std::uint8_t* bytes = reader.peek(MatrixBytes);
    if(bytes == nullptr || bytes[0] != array || bytes[1] != 3) return false;
    for(std::size_t row = 0; row < 3; ++row) {
        const std::uint8_t* rowBytes = bytes + ArrayHeadBytes + row * MatrixRowBytes;
        if(rowBytes[0] != array || rowBytes[1] != 3) return false;
        for(std::size_t column = 0; column < 3; ++column) {
            const std::uint8_t* value = rowBytes + ArrayHeadBytes + column * FloatBytes;
            if(value[0] != f32) return false;
            std::memcpy(&matrix[row][column], value + 1, sizeof(float));
        }
    }
    reader.Skip(MatrixBytes);
    return true;
}
}  // namespace
}  // namespace zel

// The frame decoder's reads of a matrix: the usual form at once, any other as libnop reads it (the
// same steps as its own Read: prefix, match, payload), so the same matrix or the same error.
template <>
template <>
inline nop::Status<void> nop::EncodingIO<zel::ImgTransformation::Matrix3x3>::Read<zel::InlineReader>(zel::ImgTransformation::Matrix3x3* value,
                                                                                                     zel::InlineReader* reader) {
    if(zel::readMatrixAtOnce(*reader, *value)) return {};
    std::uint8_t prefixByte = 0;
    auto status = reader->Read(&prefixByte);
    if(!status) return status;
    const auto prefix = static_cast<EncodingByte>(prefixByte);
    if(!Encoding<zel::ImgTransformation::Matrix3x3>::Match(prefix)) return ErrorStatus::UnexpectedEncodingType;
    return Encoding<zel::ImgTransformation::Matrix3x3>::ReadPayload(prefix, value, reader);
}

namespace zel {

// libnop's own decoding of the member list, flattened into this one function: the same checks in
// the same order, so the same frame or the same error, at a fraction of the calls.
[[gnu::flatten]] std::shared_ptr<ADatatype> decodeImgFrameMetadata(const std::uint8_t* metadata, std::size_t size) {
    auto frame = std::make_shared<ImgFrame>();
    InlineReader reader(metadata, size);
    const auto status = nop::Encoding<ImgFrame>::Read(frame.get(), &reader);
    if(!status) throw std::runtime_error(status.GetErrorMessage());
    return frame;
}

DatatypeEnum ImgFrame::getDatatype() const {
    return DatatypeEnum::ImgFrame;
}

}  // namespace zel
