// Transformable messages.
#include "zelvio/pipeline/datatype/TransformableBuffer.hpp"

#include <stdexcept>

namespace zel {

// Attaches an optional image transformation to a message and supplies base behaviour for moving a
// message into another image's frame. Here the in-place form does nothing and the copying form
// throws, so a message type with coordinates needs its own.
Transformable::~Transformable() = default;

void Transformable::setTransformation(const ImgTransformation& value) {
    transformation = value;
}

// Returns a copy, empty if none is held; changing it does not affect the message.
std::optional<ImgTransformation> Transformable::getTransformation() const {
    return transformation;
}

TransformableBuffer::~TransformableBuffer() = default;

void TransformableBuffer::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum TransformableBuffer::getDatatype() const {
    return DatatypeEnum::TransformableBuffer;
}

// The stored transformation is left as it was too, since no data has moved.
void TransformableBuffer::transformToInternal(const ImgTransformation& /*target*/) {}

std::shared_ptr<TransformableBuffer> TransformableBuffer::transformTo(const ImgTransformation& /*target*/) const {
    throw std::runtime_error(
        "TransformableBuffer::transformTo() is not implemented for this message. Python subclasses of zel.TransformableBuffer must "
        "override transformTo(target) and return a transformed instance.");
}

}  // namespace zel
