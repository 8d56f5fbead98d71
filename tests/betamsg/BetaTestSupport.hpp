// Helpers of the beta message tests: metadata of a message, the independent libnop encoding of a
// mirror structure, stream packets and simple image transformations.
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// The library's encodings (its enumeration encoding among them) come before libnop's serializer.
#include "zelvio/utility/Serialization.hpp"

#include <nop/serializer.h>
#include <nop/structure.h>
#include <nop/types/optional.h>
#include <nop/utility/stream_writer.h>

#include "support/TestUtil.hpp"
#include "zelvio/pipeline/datatype/ADatatype.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"

namespace zel {
namespace test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes metadataOf(const ADatatype& message) {
    Bytes metadata;
    DatatypeEnum datatype = DatatypeEnum::ADatatype;
    message.serialize(metadata, datatype);
    return metadata;
}

/// libnop's own serializer and stream writer on a plain structure written for the test: an encoder
/// that shares nothing with the library's message classes or its writer.
template <typename T>
Bytes mirrorBytes(const T& value) {
    nop::Serializer<nop::StreamWriter<std::stringstream>> serializer;
    auto status = serializer.Write(value);
    if(!status) throw std::runtime_error(status.GetErrorMessage());
    const std::string text = serializer.writer().stream().str();
    return Bytes(text.begin(), text.end());
}

// Mirror structures in link order.
struct MirrorStamp {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    NOP_STRUCTURE(MirrorStamp, sec, nsec);
};

struct MirrorPoint {
    float x = 0.0f;
    float y = 0.0f;
    bool normalized = false;
    bool hasNormalized = false;
    NOP_STRUCTURE(MirrorPoint, x, y, normalized, hasNormalized);
};

/// Packet bytes as a device sends them: payload, metadata, datatype, metadata size, marker.
inline Bytes packetOf(const ADatatype& message, const Bytes& payload) {
    Bytes packet = payload;
    const Bytes trailer = StreamMessageParser::serializeMetadata(message);
    packet.insert(packet.end(), trailer.begin(), trailer.end());
    return packet;
}

/// Packet bytes from raw metadata and a datatype tag.
inline Bytes packetOf(const Bytes& metadata, DatatypeEnum datatype, const Bytes& payload = {}) {
    Bytes packet = payload;
    packet.insert(packet.end(), metadata.begin(), metadata.end());
    const auto tag = static_cast<std::int32_t>(datatype);
    const auto size = static_cast<std::int32_t>(metadata.size());
    const auto* tagBytes = reinterpret_cast<const std::uint8_t*>(&tag);
    const auto* sizeBytes = reinterpret_cast<const std::uint8_t*>(&size);
    packet.insert(packet.end(), tagBytes, tagBytes + 4);
    packet.insert(packet.end(), sizeBytes, sizeBytes + 4);
    packet.insert(packet.end(), std::begin(StreamMessageParser::marker), std::end(StreamMessageParser::marker));
    return packet;
}

inline Bytes floatBytes(const std::vector<float>& values) {
    Bytes out(values.size() * sizeof(float));
    if(!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

/// A sensor image of w x h pixels, untransformed.
inline ImgTransformation imageOf(std::size_t w, std::size_t h) {
    ImgTransformation t;
    t.setSourceSize(w, h).setSize(w, h);
    return t;
}

}  // namespace test
}  // namespace zel
