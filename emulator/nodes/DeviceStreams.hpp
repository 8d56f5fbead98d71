// How node runners reach the host: named streams on the device's link, and an in-process stand-in
// that keeps what was written so tests can read it back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/utility/span.hpp"
#include "zelvio/xlink/XLinkPublicDefines.h"

namespace zel {
namespace emulator {

/// A file descriptor with one owner: closed when the owner lets go of it without release().
class OwnedDescriptor {
   public:
    OwnedDescriptor() = default;
    explicit OwnedDescriptor(long fd) : fd_(fd) {}
    ~OwnedDescriptor();
    OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(other.release()) {}
    OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept;
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;

    long get() const {
        return fd_;
    }
    /// Hands the descriptor to the caller, who closes it from now on.
    long release() {
        const long fd = fd_;
        fd_ = -1;
        return fd;
    }

   private:
    long fd_ = -1;
};

/// One packet as a stream delivers it: its bytes and, on a link that passes descriptors, the
/// descriptor of a shared-memory payload that came beside them.
struct DevicePacket {
    std::vector<std::uint8_t> bytes;
    OwnedDescriptor descriptor;
};

/// One opened stream. Reads and writes fail (return false / nothing) once the stream or its link is
/// closed; close() makes a blocked read or write return.
class DeviceStream {
   public:
    virtual ~DeviceStream() = default;
    /// Writes one packet made of two regions back to back.
    virtual bool write(span<const std::uint8_t> first, span<const std::uint8_t> second) = 0;
    /// Writes one packet of `data` that carries the descriptor `fd` beside it; the peer gets a
    /// descriptor of its own for the same file, and `fd` stays the caller's. Only on links whose
    /// passesDescriptors() is true.
    virtual bool writeDescriptor(long fd, span<const std::uint8_t> data) = 0;
    /// The next packet, or nothing when the stream is closed.
    virtual std::optional<DevicePacket> read() = 0;
    virtual void close() = 0;
};

class StreamLink {
   public:
    virtual ~StreamLink() = default;
    /// Opens stream `name`; `writeSize` bounds what the peer may write to it. Throws
    /// std::runtime_error when the link refuses.
    virtual std::unique_ptr<DeviceStream> open(const std::string& name, std::size_t writeSize) = 0;
    /// Whether the host shares this machine's memory: payloads in shared memory then travel as
    /// their descriptor instead of their bytes.
    virtual bool passesDescriptors() const = 0;
};

/// Holds every exchange of a link's streams once the firmware hangs: a write or read waits until its
/// stream is closed or the pipeline stops, and then fails.
class HaltGate {
   public:
    void halt();
    /// The pipeline stops: exchanges held by a halt fail now.
    void release();
    /// Waits while halted until `closed` holds or the gate is released; true when the exchange may
    /// go ahead (never once halted).
    bool pass(const std::atomic<bool>& closed);
    /// Wakes the waits of a stream that was just closed.
    void wake();

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Set under the mutex, read without it on every packet.
    std::atomic<bool> halted_{false};
    bool released_ = false;
};

/// Streams on a link of the link layer; descriptors pass on the local shared-memory link.
class XLinkStreamLink final : public StreamLink {
   public:
    explicit XLinkStreamLink(linkId_t link);
    std::unique_ptr<DeviceStream> open(const std::string& name, std::size_t writeSize) override;
    bool passesDescriptors() const override;
    /// From now on no stream of this link moves a packet (a hung firmware).
    void halt();
    /// Lets the exchanges a halt holds fail, so that the nodes can stop.
    void releaseHalt();

   private:
    linkId_t link_;
    bool sharedMemory_ = false;
    std::shared_ptr<HaltGate> gate_ = std::make_shared<HaltGate>();
};

/// In-process streams: what a node writes is queued for the test to take; what the test puts is
/// read by the node. With `passesDescriptors` it stands in for a shared-memory link: a descriptor
/// written beside a packet is duplicated, as the socket's descriptor passing would.
class MemoryStreamLink final : public StreamLink {
   public:
    explicit MemoryStreamLink(bool passesDescriptors = false) : passesDescriptors_(passesDescriptors) {}
    std::unique_ptr<DeviceStream> open(const std::string& name, std::size_t writeSize) override;
    bool passesDescriptors() const override {
        return passesDescriptors_;
    }

    /// The oldest packet a node wrote to `name`, waiting up to `timeoutMs`.
    std::optional<DevicePacket> take(const std::string& name, int timeoutMs);
    /// Hands `packet` to the node reading `name`.
    void put(const std::string& name, std::vector<std::uint8_t> packet, OwnedDescriptor descriptor = {});
    /// Streams opened so far, by name.
    std::vector<std::string> openedStreams() const;

   private:
    struct Channel {
        std::deque<DevicePacket> written;
        std::deque<DevicePacket> toRead;
        bool closed = false;
    };
    class Stream;
    std::shared_ptr<Channel> channel(const std::string& name);

    const bool passesDescriptors_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<Channel>> channels_;
};

}  // namespace emulator
}  // namespace zel
