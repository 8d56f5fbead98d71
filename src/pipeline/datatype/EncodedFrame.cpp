// Encoded frames: accessors, the frame type read from the bitstream, metadata as an image frame.
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"

#include <stdexcept>

#include "zelvio/pipeline/datatype/H26xParsers.hpp"
#include "zelvio/utility/Memory.hpp"

namespace zel {
namespace {

// Reduces the bitstream's slice kinds to the three frame types: the switching kinds SP and SI
// count as P and I. Any other kind becomes UNKNOWN, which getFrameType treats as not yet
// determined.
EncodedFrame::FrameType fromSlice(utility::SliceType slice) {
    switch(slice) {
        case utility::SliceType::P:
        case utility::SliceType::SP:
            return EncodedFrame::FrameType::P;
        case utility::SliceType::B:
            return EncodedFrame::FrameType::B;
        case utility::SliceType::I:
        case utility::SliceType::SI:
            return EncodedFrame::FrameType::I;
        default:
            return EncodedFrame::FrameType::UNKNOWN;
    }
}

}  // namespace

EncodedFrame::~EncodedFrame() = default;

std::uint32_t EncodedFrame::getInstanceNum() const {
    return instanceNum;
}
std::uint32_t EncodedFrame::getWidth() const {
    return width;
}
std::uint32_t EncodedFrame::getHeight() const {
    return height;
}
std::uint32_t EncodedFrame::getQuality() const {
    return quality;
}
std::uint32_t EncodedFrame::getBitrate() const {
    return bitrate;
}
bool EncodedFrame::getLossless() const {
    return lossless;
}
EncodedFrame::Profile EncodedFrame::getProfile() const {
    return profile;
}
// The stored count is already in microseconds, so it is wrapped without scaling: 8000 becomes 8
// ms.
std::chrono::microseconds EncodedFrame::getExposureTime() const {
    return std::chrono::microseconds(cam.exposureTimeUs);
}
std::int32_t EncodedFrame::getSensitivity() const {
    return cam.sensitivityIso;
}
std::int32_t EncodedFrame::getLensPosition() const {
    return cam.lensPosition;
}
float EncodedFrame::getLensPositionRaw() const {
    return cam.lensPositionRaw;
}
std::int32_t EncodedFrame::getColorTemperature() const {
    return cam.wbColorTemp;
}
std::int32_t EncodedFrame::getFsync() const {
    return cam.fsync;
}
std::int32_t EncodedFrame::getSensorMode() const {
    return cam.sensorMode;
}
float EncodedFrame::getFps() const {
    return cam.fps;
}
std::optional<float> EncodedFrame::getSensorTemperature() const {
    return cam.sensorTemperatureC;
}

// Determines the type on first use and keeps it in the member, which is why the method is not
// const. A known type is returned without looking at the payload again, so after the payload is
// replaced, setFrameType(UNKNOWN) is needed to have it read anew.
EncodedFrame::FrameType EncodedFrame::getFrameType() {
    if(type != FrameType::UNKNOWN) return type;
    std::optional<utility::SliceType> slice;
    // The payload straight from the memory, as Buffer::getData gives it: that extra call through the
    // library's symbol table cost about a nanosecond of a read that takes under thirty.
    switch(profile) {
        case Profile::JPEG:
            type = FrameType::I;
            return type;
        case Profile::AVC:
            // Reads the payload in place: only the headers up to the first slice are looked at.
            slice = utility::H264Parser().parseFirst(data->getData());
            break;
        case Profile::HEVC:
            slice = utility::H265Parser().parseFirst(data->getData());
            break;
        default:
            type = FrameType::UNKNOWN;
            return type;
    }
    // With no slice found the type stays UNKNOWN, and the next call parses again.
    if(slice) type = fromSlice(*slice);
    return type;
}

// Describes this frame as an ImgFrame of type BITSTREAM, leaving the encoded frame itself
// unchanged.
ImgFrame EncodedFrame::getImgFrameMeta() const {
    ImgFrame frame;
    frame.cam = cam;
    frame.setInstanceNum(instanceNum).setWidth(width).setHeight(height).setType(ImgFrame::Type::BITSTREAM);
    const auto source = transformation.getSourceSize();
    frame.setSourceSize(static_cast<std::uint32_t>(source.first), static_cast<std::uint32_t>(source.second));
    // Assigned after the size setters, so whatever they leave in this member is replaced by the
    // encoded frame's own transformation.
    frame.transformation = transformation;
    frame.setBufferMetadataFrom(this);
    return frame;
}

EncodedFrame& EncodedFrame::setInstanceNum(std::uint32_t value) {
    instanceNum = value;
    return *this;
}
EncodedFrame& EncodedFrame::setWidth(std::uint32_t value) {
    width = value;
    return *this;
}
EncodedFrame& EncodedFrame::setHeight(std::uint32_t value) {
    height = value;
    return *this;
}
// Goes through the single setters, and the tuple overload comes here in turn, so width and height
// are stored in one place each.
EncodedFrame& EncodedFrame::setSize(std::uint32_t w, std::uint32_t h) {
    setWidth(w);
    return setHeight(h);
}
EncodedFrame& EncodedFrame::setSize(std::tuple<std::uint32_t, std::uint32_t> size) {
    return setSize(std::get<0>(size), std::get<1>(size));
}
EncodedFrame& EncodedFrame::setQuality(std::uint32_t value) {
    quality = value;
    return *this;
}
EncodedFrame& EncodedFrame::setBitrate(std::uint32_t value) {
    bitrate = value;
    return *this;
}
EncodedFrame& EncodedFrame::setLossless(bool value) {
    lossless = value;
    return *this;
}
EncodedFrame& EncodedFrame::setFrameType(FrameType value) {
    type = value;
    return *this;
}
// Does not reset the frame type: a type already determined under the previous profile is still
// returned by getFrameType.
EncodedFrame& EncodedFrame::setProfile(Profile value) {
    profile = value;
    return *this;
}

// Writes the type member as it stands. The bitstream is not parsed here, so a frame whose
// getFrameType was never called can be sent with UNKNOWN.
void EncodedFrame::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = DatatypeEnum::EncodedFrame;
}

DatatypeEnum EncodedFrame::getDatatype() const {
    return DatatypeEnum::EncodedFrame;
}

}  // namespace zel
