// Header of a message that the device split into raw pieces, and the joiner of those pieces.
#pragma once

#include <cstdint>
#include <vector>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/span.hpp"

namespace zel {

/// Announces that the next `numPackets` packets of the stream are raw pieces of one message packet
/// of `totalSize` bytes. The host only reads it.
class PacketizedData : public Buffer {
   public:
    PacketizedData() = default;
    ~PacketizedData() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    std::uint32_t numPackets = 0;
    std::uint32_t totalSize = 0;

    NOP_STRUCTURE(PacketizedData, numPackets, totalSize);
};

/// Joins the pieces announced by a PacketizedData header. The header's sizes come from the device,
/// so every size is checked in 64-bit arithmetic against the announced total and a cap before any
/// byte is stored; a transfer that does not add up is a std::runtime_error, never a partial packet.
class PacketizedAssembler {
   public:
    /// Largest joined packet accepted unless the caller chooses another cap.
    static constexpr std::uint64_t DefaultMaxTotalSize = 1ULL << 30;

    /// Throws when the announced total exceeds `maxTotalSize`.
    explicit PacketizedAssembler(const PacketizedData& header, std::uint64_t maxTotalSize = DefaultMaxTotalSize);

    /// Appends one piece; throws when it is one piece too many or would pass the announced total.
    void append(span<const std::uint8_t> piece);
    /// Whether fewer pieces than announced have arrived.
    bool expectsMore() const;
    /// The joined packet; throws unless every announced piece arrived and the sizes sum to the total.
    std::vector<std::uint8_t> finish();

   private:
    std::uint32_t numPackets_;
    std::uint64_t totalSize_;
    std::uint32_t received_ = 0;
    std::vector<std::uint8_t> joined_;
};

}  // namespace zel
