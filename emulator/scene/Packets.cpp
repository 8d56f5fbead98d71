// Device-side packet writer: the mirror of the host's stream reader.
#include "scene/Packets.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/PacketizedData.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"
#include "zelvio/utility/SharedMemory.hpp"

namespace zel {
namespace emulator {
namespace {

// Returns a view into the message, not a copy, so the message must outlive the sink call that uses
// it. A message that is not a Buffer yields an empty view and travels as its trailer alone.
span<const std::uint8_t> payloadOf(const ADatatype& message) {
    const auto* buffer = dynamic_cast<const Buffer*>(&message);
    return buffer != nullptr ? buffer->getData() : span<const std::uint8_t>();
}

// The descriptor of a payload that lives in shared memory, -1 for any other. As in the host's
// writer, descriptor 0 counts as none (shared memory never closes it either).
long sharedDescriptorOf(const ADatatype& message) {
    // A message without data makes the cast give null, which ends in -1. Empty shared memory also
    // gives -1 and takes the ordinary route.
    const auto* shared = dynamic_cast<const SharedMemory*>(message.data.get());
    return shared != nullptr && shared->getFd() > 0 && !shared->getData().empty() ? shared->getFd() : -1;
}

void writePacket(span<const std::uint8_t> payload, const std::vector<std::uint8_t>& trailer, std::size_t maxPacketSize, const PacketSink& sink) {
    const std::size_t total = payload.size() + trailer.size();
    // A limit of 0 means no splitting, and a packet of exactly the limit still goes whole.
    if(maxPacketSize == 0 || total <= maxPacketSize) {
        sink(payload, span<const std::uint8_t>(trailer.data(), trailer.size()));
        return;
    }
    // Rounds up: 2500 bytes with a limit of 1000 make 3 pieces.
    const std::size_t pieces = (total + maxPacketSize - 1) / maxPacketSize;
    // The announcement holds both numbers in 32 bits. Checking here, before the first sink call,
    // means a message that is too large leaves nothing half sent.
    if(total > std::numeric_limits<std::uint32_t>::max() || pieces > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("message too large for a packetized transfer");
    }
    PacketizedData header;
    header.numPackets = static_cast<std::uint32_t>(pieces);
    header.totalSize = static_cast<std::uint32_t>(total);
    const auto headerTrailer = StreamMessageParser::serializeMetadata(header);
    // The announcement must precede the pieces, since they are raw bytes with nothing of their own
    // to say how many belong together.
    sink(span<const std::uint8_t>(), span<const std::uint8_t>(headerTrailer.data(), headerTrailer.size()));
    // Each piece is a window over payload-then-trailer; one piece may straddle the two.
    for(std::size_t offset = 0; offset < total; offset += maxPacketSize) {
        // With a payload of 1500, a trailer of 1000 and a limit of 1000, the piece at offset 1000
        // takes the last 500 payload bytes and the first 500 of the trailer. The piece at 2000
        // starts at trailer byte 500 and takes the remaining 500.
        const std::size_t end = std::min(total, offset + maxPacketSize);
        span<const std::uint8_t> first, second;
        if(offset < payload.size()) first = span<const std::uint8_t>(payload.data() + offset, std::min(end, payload.size()) - offset);
        if(end > payload.size()) {
            const std::size_t from = std::max(offset, payload.size()) - payload.size();
            second = span<const std::uint8_t>(trailer.data() + from, end - payload.size() - from);
        }
        sink(first, second);
    }
}

}  // namespace

void writeMessage(const ADatatype& message, std::size_t maxPacketSize, bool metadataOnly, const PacketSink& sink, const DescriptorSink& descriptorSink) {
    const auto trailer = StreamMessageParser::serializeMetadata(message);
    // Metadata-only writing must not hand out the descriptor, as that would give the host the
    // pixels after all.
    const long fd = descriptorSink && !metadataOnly ? sharedDescriptorOf(message) : -1;
    if(fd > 0) {
        descriptorSink(fd, span<const std::uint8_t>(trailer.data(), trailer.size()));
    } else {
        writePacket(metadataOnly ? span<const std::uint8_t>() : payloadOf(message), trailer, maxPacketSize, sink);
    }
    // Members follow their group's own packet, each split or passed by descriptor on its own. A
    // null member ends the write with an exception, by which time the group packet and the members
    // before it have gone out.
    if(const auto* group = dynamic_cast<const MessageGroup*>(&message)) {
        for(const auto& member : group->group) {
            if(!member.second) throw std::invalid_argument("message group member '" + member.first + "' has no message");
            writeMessage(*member.second, maxPacketSize, metadataOnly, sink, descriptorSink);
        }
    }
}

}  // namespace emulator
}  // namespace zel
