// The built-in rows of the stream decoder table: one decoder per message kind that has a link form.
#pragma once

#include <vector>

#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

struct DecoderRow {
    DatatypeEnum datatype;
    MetadataDecoder decoder;
};

/// Decodes a message whose own libnop structure is its link form.
template <typename T>
std::shared_ptr<ADatatype> decodeNopMetadata(const std::uint8_t* metadata, std::size_t size) {
    auto message = std::make_shared<T>();
    try {
        utility::deserializeNop(metadata, size, *message);
    } catch(const utility::NopDecodeError& e) {
        throw std::runtime_error(e.what());
    }
    return message;
}

/// Decodes a message whose link form is a separate wire structure `Wire`, turned into T by fromWire.
template <typename T, typename Wire>
std::shared_ptr<ADatatype> decodeWireMetadata(const std::uint8_t* metadata, std::size_t size) {
    Wire wire{};
    try {
        utility::deserializeNop(metadata, size, wire);
    } catch(const utility::NopDecodeError& e) {
        throw std::runtime_error(e.what());
    }
    return std::make_shared<T>(fromWire(wire));
}

/// An image frame's metadata, decoded as decodeNopMetadata<ImgFrame> does (same frame, same errors).
std::shared_ptr<ADatatype> decodeImgFrameMetadata(const std::uint8_t* metadata, std::size_t size);

const std::vector<DecoderRow>& builtinDecoders();

}  // namespace zel
