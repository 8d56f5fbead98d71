// The codec between one stream packet and one message: the packet trailer and the datatype dispatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/pipeline/datatype/ADatatype.hpp"
#include "zelvio/device/XLinkStream.hpp"
#include "zelvio/xlink/XLinkPublicDefines.h"

namespace zel {

/// What a packet's trailer says: the payload comes first, the metadata follows it.
struct PacketLayout {
    std::uint64_t dataSize = 0;
    std::uint64_t metadataSize = 0;
    std::int32_t datatype = 0;
    /// False when the last 16 bytes are not the packet marker (the sizes alone decide acceptance).
    bool markerMatches = true;
};

/// Makes a message of one datatype from its metadata bytes; the payload is attached afterwards.
using MetadataDecoder = std::shared_ptr<ADatatype> (*)(const std::uint8_t* metadata, std::size_t size);

class StreamMessageParser {
   public:
    /// The 16 bytes that end every packet.
    static constexpr std::uint8_t marker[16] = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    static constexpr std::size_t fixedTrailerSize = 24;

    /// Builds one message from packet bytes [data, data + length). With `fd` >= 0 the payload is that
    /// shared-memory descriptor's whole file and the message owns the descriptor; on failure the
    /// descriptor is closed. `streamName` only names the stream in the one warning about a bad marker.
    static std::shared_ptr<ADatatype> parseMessage(const std::uint8_t* data, std::size_t length, long fd = -1, const std::string& streamName = {});

    /// Builds one message from a packet read off a link. The packet stays the caller's; a descriptor
    /// that travelled with it becomes the message's payload (or is closed when the packet is refused).
    /// The packet's `fd` is set to -1 once the descriptor has been taken.
    static std::shared_ptr<ADatatype> parseMessage(streamPacketDesc_t* packet, const std::string& streamName = {});
    /// Takes a received packet over: its link memory becomes the message's payload without a copy
    /// (or, with a descriptor, is given back when the call ends), and is given back on failure.
    static std::shared_ptr<ADatatype> parseMessage(StreamPacketDesc packet, const std::string& streamName = {});

    /// The trailer of `message` (metadata, datatype, metadata size, marker); never the payload.
    static std::vector<std::uint8_t> serializeMetadata(const ADatatype& message);
    /// As above; a null pointer gives an empty vector.
    static std::vector<std::uint8_t> serializeMetadata(const std::shared_ptr<const ADatatype>& message);

    /// Checks the trailer in place and returns the regions; throws std::runtime_error("Bad packet, ...").
    static PacketLayout checkTrailer(const std::uint8_t* data, std::size_t length);

    /// Sets the decoder of one datatype (for message kinds defined outside the built-in table).
    static void registerDecoder(DatatypeEnum datatype, MetadataDecoder decoder);
};

}  // namespace zel
