// Frame access and link form of colour-depth pairs.
#include "zelvio/pipeline/datatype/RGBDData.hpp"

#include <stdexcept>

#include "zelvio/utility/Serialization.hpp"

namespace zel {

namespace {

// Stores a colour and a depth frame as base-class pointers and gives them back as typed variants.
// The setters strip the variant down to the shared pointer inside it, and the getters rebuild the
// variant from the datatype the frame reports.
std::shared_ptr<ADatatype> framePointer(const RGBDData::FrameVariant& frame) {
    // The explicit return type is needed because std::visit requires the same result type from
    // every alternative.
    return std::visit([](const auto& pointer) -> std::shared_ptr<ADatatype> { return pointer; }, frame);
}

std::optional<RGBDData::FrameVariant> typedFrame(const std::shared_ptr<ADatatype>& frame, const char* unhandled) {
    // A slot that was never filled, or was set from a null pointer, reads as no frame and not as
    // an error.
    if(!frame) return std::nullopt;
    switch(frame->getDatatype()) {
        case DatatypeEnum::ImgFrame:
            return RGBDData::FrameVariant(std::in_place_index<0>, std::dynamic_pointer_cast<ImgFrame>(frame));
        case DatatypeEnum::EncodedFrame:
            return RGBDData::FrameVariant(std::in_place_index<1>, std::dynamic_pointer_cast<EncodedFrame>(frame));
        default:
            throw std::runtime_error(unhandled);
    }
}

}  // namespace

RGBDData::~RGBDData() = default;

void RGBDData::setRGBFrame(const FrameVariant& frame) {
    // Only the pointer is stored, so the frame is shared with the caller, not copied.
    rgbFrame = framePointer(frame);
}

void RGBDData::setDepthFrame(const FrameVariant& frame) {
    depthFrame = framePointer(frame);
}

std::optional<RGBDData::FrameVariant> RGBDData::getRGBFrame() const {
    return typedFrame(rgbFrame, "Unhandled frame type in RGBDData color frame variant");
}

std::optional<RGBDData::FrameVariant> RGBDData::getDepthFrame() const {
    return typedFrame(depthFrame, "Unhandled frame type in RGBDData depth frame variant");
}

void RGBDData::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum RGBDData::getDatatype() const {
    return DatatypeEnum::RGBDData;
}


}  // namespace zel
