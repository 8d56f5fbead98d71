// The stream packet codec. Packets come from the device: every size is checked before it is used.
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <typeinfo>

#include <fmt/format.h>

#include "pipeline/datatype/DatatypeDecoders.hpp"
#include "zelvio/pipeline/datatype/MessagePayload.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/SharedMemory.hpp"
#include "zelvio/utility/VectorMemory.hpp"

namespace zel {
namespace {

constexpr std::int32_t kLastDatatype = 77;

using DecoderTable = std::array<std::atomic<MetadataDecoder>, kLastDatatype + 1>;

struct Decoders {
    DecoderTable table;
    Decoders() {
        for(auto& entry : table) entry.store(nullptr);
        for(const auto& row : builtinDecoders()) table[static_cast<std::size_t>(row.datatype)].store(row.decoder);
    }
};

DecoderTable& decoders() {
    static Decoders instance;
    return instance.table;
}

std::int32_t readInt32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Closes a descriptor that no message took over, whatever way the parse ends.
class DescriptorGuard {
   public:
    explicit DescriptorGuard(long fd) : fd_(fd) {}
    ~DescriptorGuard() {
        if(fd_ >= 0) ::close(static_cast<int>(fd_));
    }
    DescriptorGuard(const DescriptorGuard&) = delete;
    DescriptorGuard& operator=(const DescriptorGuard&) = delete;
    bool held() const {
        return fd_ >= 0;
    }
    long release() {
        const long fd = fd_;
        fd_ = -1;
        return fd;
    }

   private:
    long fd_;
};

void warnBadMarkerOnce(const std::string& streamName, const std::uint8_t* tail) {
    static std::mutex mutex;
    static std::set<std::string> warned;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if(!warned.insert(streamName).second) return;
    }
    std::string hex;
    for(int i = 0; i < 16; ++i) hex += fmt::format("{:02X}", tail[i]);
    logger::warn("Stream '{}': packet marker mismatch ({}), packets are accepted on their sizes", streamName, hex);
}

}  // namespace

PacketLayout StreamMessageParser::checkTrailer(const std::uint8_t* data, std::size_t length) {
    if(data == nullptr) throw std::runtime_error("Bad packet, couldn't parse (null packet or data)");
    if(length < fixedTrailerSize) throw std::runtime_error(fmt::format("Bad packet, couldn't parse (not enough data), total size {}", length));
    // Packets travel with 32-bit lengths; anything longer cannot have come from a link.
    if(length > MaxMessagePayload) throw std::runtime_error(fmt::format("Bad packet, couldn't parse (not enough data), total size {}", length));

    const auto total = static_cast<std::int64_t>(length);
    const std::int32_t datatype = readInt32(data + length - 24);
    const std::int32_t metadataSize = readInt32(data + length - 20);
    const auto suffix = [&] { return fmt::format(", total size {}, type {}, metadata size {}", length, datatype, metadataSize); };

    if(metadataSize < 0) throw std::runtime_error("Bad packet, couldn't parse (metadata size negative)" + suffix());
    if(metadataSize > total - 16) throw std::runtime_error("Bad packet, couldn't parse (metadata size larger than packet length)" + suffix());
    if(metadataSize > total - 24) throw std::runtime_error("Bad packet, couldn't parse (data too small)" + suffix());

    PacketLayout layout;
    layout.datatype = datatype;
    layout.metadataSize = static_cast<std::uint64_t>(metadataSize);
    layout.dataSize = static_cast<std::uint64_t>(total - 24 - metadataSize);
    layout.markerMatches = std::memcmp(data + length - 16, marker, sizeof(marker)) == 0;
    return layout;
}

namespace {

// The steps of a parse that do not depend on where the payload goes: the trailer check and the
// message its decoder makes from the metadata. A packet of the bare datatype gives a message that
// takes no payload.
std::shared_ptr<ADatatype> decodeMetadata(const std::uint8_t* data, std::size_t length, const std::string& streamName, PacketLayout& layout) {
    layout = StreamMessageParser::checkTrailer(data, length);
    if(!layout.markerMatches) warnBadMarkerOnce(streamName, data + length - 16);

    const std::int32_t tag = layout.datatype;
    if(tag < 0 || tag > kLastDatatype) throw std::runtime_error("Bad packet, couldn't parse");
    if(tag == static_cast<std::int32_t>(DatatypeEnum::TransformableBuffer)) {
        throw std::runtime_error(
            "Cannot parse custom Transformable on device; use a supported type such as ImgDetections, AprilTags, or Tracklets or run as host form "
            "custom Transformable messages");
    }
    if(tag == static_cast<std::int32_t>(DatatypeEnum::ADatatype)) return std::make_shared<ADatatype>();

    const MetadataDecoder decode = decoders()[static_cast<std::size_t>(tag)].load();
    if(decode == nullptr) throw std::runtime_error(fmt::format("Bad packet, couldn't parse (no decoder for datatype {})", tag));
    return decode(data + layout.dataSize, static_cast<std::size_t>(layout.metadataSize));
}

bool takesPayload(const PacketLayout& layout) {
    return layout.datatype != static_cast<std::int32_t>(DatatypeEnum::ADatatype);
}

// The one copy of the payload. Every message is made with an empty vector memory of its own; when
// nothing else holds it, the bytes go straight into it (one allocation, and one free of the memory
// it would have replaced, less a packet). Memory that another message or owner may share, or that is
// not a bare vector, is never written into: the message gets a vector of its own. A vector that never
// held anything has no room, so it grows to the payload's size exactly, as a new one would.
void attachCopy(ADatatype& message, const std::uint8_t* data, std::size_t size) {
    Memory* memory = message.data.get();
    if(memory != nullptr && message.data.use_count() == 1 && typeid(*memory) == typeid(VectorMemory)) {
        auto& bytes = static_cast<std::vector<std::uint8_t>&>(static_cast<VectorMemory&>(*memory));
        if(bytes.capacity() == 0) {
            bytes.assign(data, data + size);
            return;
        }
    }
    std::vector<std::uint8_t> payload(data, data + size);
    message.data = std::make_shared<VectorMemory>(std::move(payload));
}

}  // namespace

std::shared_ptr<ADatatype> StreamMessageParser::parseMessage(const std::uint8_t* data, std::size_t length, long fd, const std::string& streamName) {
    DescriptorGuard descriptor(fd);
    PacketLayout layout;
    auto message = decodeMetadata(data, length, streamName, layout);
    if(!takesPayload(layout)) return message;
    if(fd >= 0) {
        // The message owns the descriptor from here; SharedMemory closes it if mapping fails.
        message->data = std::make_shared<SharedMemory>(descriptor.release());
    } else {
        attachCopy(*message, data, static_cast<std::size_t>(layout.dataSize));
    }
    return message;
}

std::shared_ptr<ADatatype> StreamMessageParser::parseMessage(streamPacketDesc_t* packet, const std::string& streamName) {
    if(packet == nullptr) throw std::runtime_error("Bad packet, couldn't parse (null packet or data)");
    const long fd = packet->fd;
    packet->fd = -1;  // from here the descriptor belongs to the message, or is closed
    return parseMessage(packet->data, packet->length, fd, streamName);
}

std::shared_ptr<ADatatype> StreamMessageParser::parseMessage(StreamPacketDesc packet, const std::string& streamName) {
    DescriptorGuard descriptor(packet.fd);
    packet.fd = -1;  // from here the descriptor belongs to the message, or is closed
    PacketLayout layout;
    auto message = decodeMetadata(packet.data, packet.length, streamName, layout);
    if(!takesPayload(layout)) return message;
    if(descriptor.held()) {
        // The message owns the descriptor from here; the packet's bytes (its trailer) go back.
        message->data = std::make_shared<SharedMemory>(descriptor.release());
    } else {
        // No copy: the packet's memory becomes the message's, its payload the bytes before the trailer.
        auto memory = std::make_shared<StreamPacketMemory>(std::move(packet));
        memory->setSize(static_cast<std::size_t>(layout.dataSize));
        message->data = std::move(memory);
    }
    return message;
}

std::vector<std::uint8_t> StreamMessageParser::serializeMetadata(const ADatatype& message) {
    std::vector<std::uint8_t> metadata;
    DatatypeEnum datatype = DatatypeEnum::ADatatype;
    message.serialize(metadata, datatype);

    const auto tag = static_cast<std::int32_t>(datatype);
    const auto metadataSize = static_cast<std::int32_t>(metadata.size());
    metadata.reserve(metadata.size() + fixedTrailerSize);
    const auto* tagBytes = reinterpret_cast<const std::uint8_t*>(&tag);
    const auto* sizeBytes = reinterpret_cast<const std::uint8_t*>(&metadataSize);
    metadata.insert(metadata.end(), tagBytes, tagBytes + 4);
    metadata.insert(metadata.end(), sizeBytes, sizeBytes + 4);
    metadata.insert(metadata.end(), std::begin(marker), std::end(marker));
    return metadata;
}

std::vector<std::uint8_t> StreamMessageParser::serializeMetadata(const std::shared_ptr<const ADatatype>& message) {
    if(!message) return {};
    return serializeMetadata(*message);
}

void StreamMessageParser::registerDecoder(DatatypeEnum datatype, MetadataDecoder decoder) {
    const auto tag = static_cast<std::int32_t>(datatype);
    if(tag <= 0 || tag > kLastDatatype || datatype == DatatypeEnum::TransformableBuffer) {
        throw std::invalid_argument(fmt::format("No stream decoder can be registered for datatype {}", tag));
    }
    decoders()[static_cast<std::size_t>(tag)].store(decoder);
}

}  // namespace zel
