// Link form of the split-transfer header and the checked joining of its pieces.
#include "zelvio/pipeline/datatype/PacketizedData.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "zelvio/utility/Serialization.hpp"

namespace zel {

PacketizedData::~PacketizedData() = default;

void PacketizedData::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum PacketizedData::getDatatype() const {
    return DatatypeEnum::PacketizedData;
}

PacketizedAssembler::PacketizedAssembler(const PacketizedData& header, std::uint64_t maxTotalSize)
    : numPackets_(header.numPackets), totalSize_(header.totalSize) {
    if(totalSize_ > maxTotalSize) {
        throw std::runtime_error(
            fmt::format("Packetized transfer of {} bytes exceeds the limit of {} bytes", totalSize_, maxTotalSize));
    }
}

void PacketizedAssembler::append(span<const std::uint8_t> piece) {
    if(received_ >= numPackets_) {
        throw std::runtime_error(fmt::format("Packetized transfer received more than the {} announced pieces", numPackets_));
    }
    const std::uint64_t joinedSize = static_cast<std::uint64_t>(joined_.size()) + piece.size();
    if(joinedSize > totalSize_) {
        throw std::runtime_error(
            fmt::format("Packetized transfer size mismatch: announced {} bytes, received at least {}", totalSize_, joinedSize));
    }
    // Reserve the announced size once: it is already known to be below the cap.
    if(joined_.empty()) joined_.reserve(static_cast<std::size_t>(totalSize_));
    joined_.insert(joined_.end(), piece.begin(), piece.end());
    ++received_;
}

bool PacketizedAssembler::expectsMore() const {
    return received_ < numPackets_;
}

std::vector<std::uint8_t> PacketizedAssembler::finish() {
    if(received_ != numPackets_) {
        throw std::runtime_error(fmt::format("Packetized transfer incomplete: {} of {} pieces received", received_, numPackets_));
    }
    if(joined_.size() != totalSize_) {
        throw std::runtime_error(
            fmt::format("Packetized transfer size mismatch: announced {} bytes, received {}", totalSize_, joined_.size()));
    }
    return std::move(joined_);
}

}  // namespace zel
