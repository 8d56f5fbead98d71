// A named stream on a link: typed, blocking and timed reads and writes with typed errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelvio/device/XLinkConnection.hpp"
#include "zelvio/utility/Memory.hpp"
#include "zelvio/utility/span.hpp"
#include "zelvio/xlink/XLinkPublicDefines.h"

namespace zel {

/// A received packet that owns the link layer's packet memory (freed when it dies).
struct StreamPacketDesc : streamPacketDesc_t {
    StreamPacketDesc() noexcept : streamPacketDesc_t{nullptr, 0, -1, {}, {}} {}
    StreamPacketDesc(const StreamPacketDesc&) = delete;
    StreamPacketDesc& operator=(const StreamPacketDesc&) = delete;
    StreamPacketDesc(StreamPacketDesc&& other) noexcept;
    /// Releases a packet this one still holds, then takes the other's.
    StreamPacketDesc& operator=(StreamPacketDesc&& other) noexcept;
    ~StreamPacketDesc();
};

/// A received packet used as message payload memory, without a copy.
class StreamPacketMemory : public StreamPacketDesc, public Memory {
   public:
    StreamPacketMemory() = default;
    /// Takes the packet; the valid size starts at the packet length.
    explicit StreamPacketMemory(StreamPacketDesc&& packet) noexcept;
    span<std::uint8_t> getData() override;
    span<const std::uint8_t> getData() const override;
    std::size_t getMaxSize() const override;
    std::size_t getOffset() const override;
    /// Throws std::invalid_argument "Cannot set size larger than max size".
    void setSize(std::size_t size) override;

   private:
    std::size_t size = 0;
};

class XLinkError : public std::runtime_error {
   public:
    XLinkError(XLinkError_t statusID, std::string stream, const std::string& message)
        : std::runtime_error(message), status(statusID), streamName(std::move(stream)) {}
    const XLinkError_t status = X_LINK_ERROR;
    const std::string streamName;
};

struct XLinkReadError : public XLinkError {
    XLinkReadError(XLinkError_t status, const std::string& stream);
};

struct XLinkWriteError : public XLinkError {
    XLinkWriteError(XLinkError_t status, const std::string& stream);
};

class XLinkStream {
   public:
    static constexpr int STREAM_OPEN_RETRIES = 5;
    static constexpr std::chrono::milliseconds WAIT_FOR_STREAM_RETRY{50};

    /// Opens `name` on the connection's link (5 attempts, 50 ms apart); the stream keeps the
    /// connection alive. `maxWriteSize` is the largest packet this side writes.
    XLinkStream(std::shared_ptr<XLinkConnection> conn, const std::string& name, std::size_t maxWriteSize);
    XLinkStream(const XLinkStream&) = delete;
    XLinkStream& operator=(const XLinkStream&) = delete;
    XLinkStream(XLinkStream&& other) noexcept;
    /// Closes a stream this object still holds, then takes the other's.
    XLinkStream& operator=(XLinkStream&& other) noexcept;
    ~XLinkStream();

    // Writes; a link-layer failure throws XLinkWriteError.
    void write(span<const std::uint8_t> data) const;
    void write(span<const std::uint8_t> data, span<const std::uint8_t> data2) const;
    void write(const void* data, std::size_t size) const;
    void write(long fd) const;
    void write(long fd, span<const std::uint8_t> data) const;
    /// false on time-out.
    bool write(const std::uint8_t* data, std::size_t size, std::chrono::milliseconds timeout) const;
    bool write(const void* data, std::size_t size, std::chrono::milliseconds timeout) const;
    bool write(const std::vector<std::uint8_t>& data, std::chrono::milliseconds timeout) const;
    /// One packet per `split` bytes, in order; a failure stops at that packet.
    void writeSplit(const void* data, std::size_t size, std::size_t split) const;
    void writeSplit(const std::vector<std::uint8_t>& data, std::size_t split) const;

    // Reads; a link-layer failure throws XLinkReadError.
    std::vector<std::uint8_t> read() const;
    std::vector<std::uint8_t> read(XLinkTimespec& timestampReceived) const;
    void read(std::vector<std::uint8_t>& data) const;
    /// Appends the bytes of a shared-memory object the packet carries after the packet's bytes.
    void read(std::vector<std::uint8_t>& data, XLinkTimespec& timestampReceived) const;
    void read(std::vector<std::uint8_t>& data, long& fd) const;
    void read(std::vector<std::uint8_t>& data, long& fd, XLinkTimespec& timestampReceived) const;
    /// false on time-out, with `data` untouched.
    bool read(std::vector<std::uint8_t>& data, std::chrono::milliseconds timeout) const;
    /// A time-out throws XLinkReadError with status X_LINK_TIMEOUT.
    std::vector<std::uint8_t> read(std::chrono::milliseconds timeout) const;
    StreamPacketDesc readMove() const;
    bool readMove(StreamPacketDesc& packet, std::chrono::milliseconds timeout) const;
    streamPacketDesc_t* readRaw() const;
    bool readRaw(streamPacketDesc_t*& pPacket, std::chrono::milliseconds timeout) const;
    void readRawRelease() const;

    streamId_t getStreamId() const;
    std::string getStreamName() const;

   private:
    std::shared_ptr<XLinkConnection> connection;
    std::string streamName;
    streamId_t streamId = INVALID_STREAM_ID;
};

}  // namespace zel
