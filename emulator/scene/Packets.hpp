// The device side of the stream packet: how the emulated device writes a message to a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "zelvio/pipeline/datatype/ADatatype.hpp"
#include "zelvio/utility/span.hpp"

namespace zel {
namespace emulator {

/// Writes one link packet made of two regions back to back (either may be empty); the link's
/// two-buffer write fits it, so the payload is never copied to join it with its trailer.
using PacketSink = std::function<void(span<const std::uint8_t> first, span<const std::uint8_t> second)>;

/// Writes one link packet of `data` with the descriptor `fd` of a shared-memory payload beside it.
using DescriptorSink = std::function<void(long fd, span<const std::uint8_t> data)>;

/// Writes `message` as its payload followed by its trailer. A group goes as its own packet and then
/// each member in name order (recursively). With `maxPacketSize` > 0, a packet longer than that is
/// announced by a PacketizedData packet and sent as raw pieces of at most `maxPacketSize` bytes.
/// With `metadataOnly` the payloads are left out. With a `descriptorSink` (a link to a host on this
/// machine), a payload in shared memory goes as its descriptor beside the trailer alone, so the
/// pixels are neither copied nor split.
void writeMessage(const ADatatype& message, std::size_t maxPacketSize, bool metadataOnly, const PacketSink& sink, const DescriptorSink& descriptorSink = nullptr);

}  // namespace emulator
}  // namespace zel
