// Named streams: link-layer results become typed errors that name the stream.
#include "zelvio/device/XLinkStream.hpp"

#include <climits>
#include <thread>

#include <fmt/format.h>

#include "zelvio/utility/SharedMemory.hpp"
#include "zelvio/xlink/XLink.h"

namespace zel {

namespace {

void resetPacket(streamPacketDesc_t& p) {
    p.data = nullptr;
    p.length = 0;
    p.fd = -1;
    p.remoteSentTime = {};
    p.receivedTime = {};
}

unsigned int timeoutCount(std::chrono::milliseconds timeout) {
    return static_cast<unsigned int>(timeout.count());
}

// The link layer counts packet bytes in an int: larger packets cannot be described to it.
int packetSize(std::size_t size, const std::string& stream) {
    if(size > static_cast<std::size_t>(INT_MAX)) throw XLinkWriteError(X_LINK_ERROR, stream);
    return static_cast<int>(size);
}

}  // namespace

StreamPacketDesc::StreamPacketDesc(StreamPacketDesc&& other) noexcept : streamPacketDesc_t(other) {
    other.data = nullptr;
    other.length = 0;
}

StreamPacketDesc& StreamPacketDesc::operator=(StreamPacketDesc&& other) noexcept {
    if(this != &other) {
        XLinkDeallocateMoveData(data, length);
        static_cast<streamPacketDesc_t&>(*this) = other;
        resetPacket(other);
    }
    return *this;
}

StreamPacketDesc::~StreamPacketDesc() {
    XLinkDeallocateMoveData(data, length);
}

StreamPacketMemory::StreamPacketMemory(StreamPacketDesc&& packet) noexcept : StreamPacketDesc(std::move(packet)), size(length) {}

span<std::uint8_t> StreamPacketMemory::getData() {
    return {data, size};
}

span<const std::uint8_t> StreamPacketMemory::getData() const {
    return {data, size};
}

std::size_t StreamPacketMemory::getMaxSize() const {
    return length;
}

std::size_t StreamPacketMemory::getOffset() const {
    return 0;
}

void StreamPacketMemory::setSize(std::size_t newSize) {
    if(newSize > getMaxSize()) throw std::invalid_argument("Cannot set size larger than max size");
    size = newSize;
}

XLinkReadError::XLinkReadError(XLinkError_t status, const std::string& stream)
    : XLinkError(status, stream, fmt::format("Couldn't read data from stream: '{}' ({})", stream, XLinkConnection::convertErrorCodeToString(status))) {}

XLinkWriteError::XLinkWriteError(XLinkError_t status, const std::string& stream)
    : XLinkError(status, stream, fmt::format("Couldn't write data to stream: '{}' ({})", stream, XLinkConnection::convertErrorCodeToString(status))) {}

XLinkStream::XLinkStream(std::shared_ptr<XLinkConnection> conn, const std::string& name, std::size_t maxWriteSize)
    : connection(std::move(conn)), streamName(name) {
    if(streamName.empty()) throw std::invalid_argument("Cannot create XLinkStream using empty stream name");
    // One read: a connection that closes meanwhile must not turn the checked id into -1.
    const int linkId = connection ? connection->getLinkId() : -1;
    if(linkId == -1) throw std::invalid_argument("Cannot create XLinkStream using unconnected XLinkConnection");
    // Sizes above what the link layer's int holds are refused by it, like negative ones.
    const int writeSize = maxWriteSize > static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(maxWriteSize);
    for(int attempt = 0; attempt < STREAM_OPEN_RETRIES; ++attempt) {
        streamId = XLinkOpenStream(static_cast<linkId_t>(linkId), streamName.c_str(), writeSize);
        if(streamId != INVALID_STREAM_ID) return;
        // sleep_for resumes after a signal for the remaining time.
        std::this_thread::sleep_for(WAIT_FOR_STREAM_RETRY);
    }
    throw std::runtime_error("Couldn't open stream");
}

XLinkStream::XLinkStream(XLinkStream&& other) noexcept
    : connection(std::move(other.connection)), streamName(std::move(other.streamName)), streamId(other.streamId) {
    other.streamName.clear();
    other.streamId = INVALID_STREAM_ID;
}

XLinkStream& XLinkStream::operator=(XLinkStream&& other) noexcept {
    if(this != &other) {
        if(streamId != INVALID_STREAM_ID) XLinkCloseStream(streamId);
        connection = std::move(other.connection);
        streamId = other.streamId;
        streamName = std::move(other.streamName);
        other.connection.reset();
        other.streamId = INVALID_STREAM_ID;
        other.streamName.clear();
    }
    return *this;
}

XLinkStream::~XLinkStream() {
    if(streamId != INVALID_STREAM_ID) XLinkCloseStream(streamId);
}

void XLinkStream::write(span<const std::uint8_t> data) const {
    const auto status = XLinkWriteData(streamId, data.data(), packetSize(data.size(), streamName));
    if(status != X_LINK_SUCCESS) throw XLinkWriteError(status, streamName);
}

void XLinkStream::write(span<const std::uint8_t> data, span<const std::uint8_t> data2) const {
    const auto status =
        XLinkWriteData2(streamId, data.data(), packetSize(data.size(), streamName), data2.data(), packetSize(data2.size(), streamName));
    if(status != X_LINK_SUCCESS) throw XLinkWriteError(status, streamName);
}

void XLinkStream::write(const void* data, std::size_t size) const {
    write(span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size));
}

void XLinkStream::write(long fd) const {
    const auto status = XLinkWriteFd(streamId, fd);
    if(status != X_LINK_SUCCESS) throw XLinkWriteError(status, streamName);
}

void XLinkStream::write(long fd, span<const std::uint8_t> data) const {
    const auto status = XLinkWriteFdData(streamId, fd, data.data(), packetSize(data.size(), streamName));
    if(status != X_LINK_SUCCESS) throw XLinkWriteError(status, streamName);
}

bool XLinkStream::write(const std::uint8_t* data, std::size_t size, std::chrono::milliseconds timeout) const {
    const auto status = XLinkWriteDataWithTimeout(streamId, data, packetSize(size, streamName), timeoutCount(timeout));
    if(status == X_LINK_SUCCESS) return true;
    if(status == X_LINK_TIMEOUT) return false;
    throw XLinkWriteError(status, streamName);
}

bool XLinkStream::write(const void* data, std::size_t size, std::chrono::milliseconds timeout) const {
    return write(static_cast<const std::uint8_t*>(data), size, timeout);
}

bool XLinkStream::write(const std::vector<std::uint8_t>& data, std::chrono::milliseconds timeout) const {
    return write(data.data(), data.size(), timeout);
}

void XLinkStream::writeSplit(const void* data, std::size_t size, std::size_t split) const {
    // A split of 0 would never advance.
    if(split == 0 && size > 0) throw std::invalid_argument("Cannot split a write into packets of 0 bytes");
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t written = 0;
    while(written < size) {
        const std::size_t piece = std::min(size - written, split);
        const auto status = XLinkWriteData(streamId, bytes + written, packetSize(piece, streamName));
        if(status != X_LINK_SUCCESS) throw XLinkWriteError(status, streamName);
        written += piece;
    }
}

void XLinkStream::writeSplit(const std::vector<std::uint8_t>& data, std::size_t split) const {
    writeSplit(data.data(), data.size(), split);
}

StreamPacketDesc XLinkStream::readMove() const {
    StreamPacketDesc packet;
    const auto status = XLinkReadMoveData(streamId, &packet);
    if(status != X_LINK_SUCCESS) throw XLinkReadError(status, streamName);
    return packet;
}

bool XLinkStream::readMove(StreamPacketDesc& packet, std::chrono::milliseconds timeout) const {
    // A packet the descriptor still holds is released rather than lost.
    packet = StreamPacketDesc();
    const auto status = XLinkReadMoveDataWithTimeout(streamId, &packet, timeoutCount(timeout));
    if(status == X_LINK_SUCCESS) return true;
    if(status == X_LINK_TIMEOUT) return false;
    throw XLinkReadError(status, streamName);
}

streamPacketDesc_t* XLinkStream::readRaw() const {
    streamPacketDesc_t* packet = nullptr;
    const auto status = XLinkReadData(streamId, &packet);
    if(status != X_LINK_SUCCESS) throw XLinkReadError(status, streamName);
    return packet;
}

bool XLinkStream::readRaw(streamPacketDesc_t*& pPacket, std::chrono::milliseconds timeout) const {
    const auto status = XLinkReadDataWithTimeout(streamId, &pPacket, timeoutCount(timeout));
    if(status == X_LINK_SUCCESS) return true;
    if(status == X_LINK_TIMEOUT) return false;
    throw XLinkReadError(status, streamName);
}

void XLinkStream::readRawRelease() const {
    const auto status = XLinkReleaseData(streamId);
    if(status != X_LINK_SUCCESS) throw XLinkReadError(status, streamName);
}

void XLinkStream::read(std::vector<std::uint8_t>& data, long& fd, XLinkTimespec& timestampReceived) const {
    auto packet = readMove();
    data = std::vector<std::uint8_t>(packet.data, packet.data + packet.length);
    fd = packet.fd;
    timestampReceived = packet.receivedTime;
}

void XLinkStream::read(std::vector<std::uint8_t>& data, long& fd) const {
    XLinkTimespec ignored{};
    read(data, fd, ignored);
}

void XLinkStream::read(std::vector<std::uint8_t>& data, XLinkTimespec& timestampReceived) const {
    long fd = -1;
    read(data, fd, timestampReceived);
    if(fd >= 0) {
        // The object's every byte follows the packet's; the mapping and the descriptor go with it.
        SharedMemory memory(fd);
        const auto mapped = memory.getData();
        data.insert(data.end(), mapped.begin(), mapped.end());
    }
}

void XLinkStream::read(std::vector<std::uint8_t>& data) const {
    XLinkTimespec ignored{};
    read(data, ignored);
}

std::vector<std::uint8_t> XLinkStream::read() const {
    std::vector<std::uint8_t> data;
    read(data);
    return data;
}

std::vector<std::uint8_t> XLinkStream::read(XLinkTimespec& timestampReceived) const {
    std::vector<std::uint8_t> data;
    read(data, timestampReceived);
    return data;
}

bool XLinkStream::read(std::vector<std::uint8_t>& data, std::chrono::milliseconds timeout) const {
    StreamPacketDesc packet;
    if(!readMove(packet, timeout)) return false;
    data = std::vector<std::uint8_t>(packet.data, packet.data + packet.length);
    return true;
}

std::vector<std::uint8_t> XLinkStream::read(std::chrono::milliseconds timeout) const {
    std::vector<std::uint8_t> data;
    if(!read(data, timeout)) throw XLinkReadError(X_LINK_TIMEOUT, streamName);
    return data;
}

streamId_t XLinkStream::getStreamId() const {
    return streamId;
}

std::string XLinkStream::getStreamName() const {
    return streamName;
}

}  // namespace zel
