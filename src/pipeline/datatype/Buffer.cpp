// The base message.
#include "zelvio/pipeline/datatype/Buffer.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#include "zelvio/utility/SharedMemory.hpp"
#include "zelvio/utility/VectorMemory.hpp"

namespace zel {

Buffer::Buffer() = default;

Buffer::Buffer(std::size_t size) {
    data = std::make_shared<VectorMemory>(size);
}

Buffer::Buffer(long fd) {
    data = std::make_shared<SharedMemory>(fd);
}

Buffer::Buffer(long fd, std::size_t size) {
    data = std::make_shared<SharedMemory>(fd, size);
}

void Buffer::setData(const std::vector<std::uint8_t>& bytes) {
    if(data && data->getMaxSize() >= bytes.size()) {
        // Reuse the present memory; make its size match so readers see exactly these bytes.
        if(data->getData().size() != bytes.size()) data->setSize(bytes.size());
        auto view = data->getData();
        if(!bytes.empty()) std::memcpy(view.data(), bytes.data(), bytes.size());
        return;
    }
    data = std::make_shared<VectorMemory>(bytes);
}

void Buffer::setData(std::vector<std::uint8_t>&& bytes) {
    data = std::make_shared<VectorMemory>(std::move(bytes));
    bytes.clear();
}

void Buffer::setData(long fd) {
    data = std::make_shared<SharedMemory>(fd);
}

span<std::uint8_t> Buffer::getData() {
    return data->getData();
}

span<const std::uint8_t> Buffer::getData() const {
    // The memory's writable accessor maps a shared-memory payload on first use.
    return data->getData();
}

span<const std::uint8_t> Buffer::getRecordData() const {
    return getData();
}

namespace {

// sec x 1e9 + nsec as a time point of `Clock`. A time from outside (a device packet, a file, a
// record the application filled) may lie beyond what int64 nanoseconds reach; it reads as the
// nearest end of that range instead of wrapping round to a time on the other side.
template <typename Clock>
std::chrono::time_point<Clock, std::chrono::nanoseconds> timePointOf(const Timestamp& t) {
    // Exact in 128 bits: |sec| x 1e9 + |nsec| stays below 2^94.
    __extension__ typedef __int128 Wide;
    const Wide exact = static_cast<Wide>(t.sec) * 1000000000 + t.nsec;
    const Wide lowest = std::numeric_limits<std::int64_t>::min();
    const Wide highest = std::numeric_limits<std::int64_t>::max();
    const auto ns = static_cast<std::int64_t>(exact < lowest ? lowest : exact > highest ? highest : exact);
    return std::chrono::time_point<Clock, std::chrono::nanoseconds>(std::chrono::nanoseconds(ns));
}

}  // namespace

Buffer::SteadyTimePoint Buffer::getTimestamp() const {
    return timePointOf<std::chrono::steady_clock>(ts);
}

Buffer& Buffer::setTimestamp(SteadyTimePoint timestamp) {
    ts.set(timestamp);
    return *this;
}

Buffer::SteadyTimePoint Buffer::getTimestampDevice() const {
    return timePointOf<std::chrono::steady_clock>(tsDevice);
}

Buffer& Buffer::setTimestampDevice(SteadyTimePoint timestamp) {
    tsDevice.set(timestamp);
    return *this;
}

std::optional<Buffer::SystemTimePoint> Buffer::getTimestampSystem() const {
    if(!tsSystem) return std::nullopt;
    return timePointOf<std::chrono::system_clock>(*tsSystem);
}

Buffer& Buffer::setTimestampSystem(std::optional<SystemTimePoint> timestamp) {
    if(!timestamp) {
        tsSystem.reset();
        return *this;
    }
    Timestamp value;
    value.set(*timestamp);
    tsSystem = value;
    return *this;
}

std::int64_t Buffer::getSequenceNum() const {
    return sequenceNum;
}

Buffer& Buffer::setSequenceNum(std::int64_t value) {
    sequenceNum = value;
    return *this;
}

void Buffer::setBufferMetadataFrom(const Buffer* other) {
    if(other == nullptr) return;
    sequenceNum = other->sequenceNum;
    ts = other->ts;
    tsDevice = other->tsDevice;
    tsSystem = other->tsSystem;
}

void Buffer::setBufferMetadataFrom(const std::shared_ptr<Buffer>& other) {
    setBufferMetadataFrom(other.get());
}

void Buffer::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum Buffer::getDatatype() const {
    return DatatypeEnum::Buffer;
}

Buffer::VisualizationMessage Buffer::getVisualizationMessage() const {
    return std::monostate{};
}

}  // namespace zel
