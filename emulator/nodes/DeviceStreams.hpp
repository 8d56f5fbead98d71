// How node runners reach the host: named streams on the device's link, and an in-process stand-in
// that keeps what was written so tests can read it back.
#pragma once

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

/// One opened stream. Reads and writes fail (return false / nothing) once the stream or its link is
/// closed; close() makes a blocked read or write return.
class DeviceStream {
   public:
    virtual ~DeviceStream() = default;
    /// Writes one packet made of two regions back to back.
    virtual bool write(span<const std::uint8_t> first, span<const std::uint8_t> second) = 0;
    /// The next packet, or nothing when the stream is closed.
    virtual std::optional<std::vector<std::uint8_t>> read() = 0;
    virtual void close() = 0;
};

class StreamLink {
   public:
    virtual ~StreamLink() = default;
    /// Opens stream `name`; `writeSize` bounds what the peer may write to it. Throws
    /// std::runtime_error when the link refuses.
    virtual std::unique_ptr<DeviceStream> open(const std::string& name, std::size_t writeSize) = 0;
};

/// Streams on a link of the link layer.
class XLinkStreamLink final : public StreamLink {
   public:
    explicit XLinkStreamLink(linkId_t link);
    std::unique_ptr<DeviceStream> open(const std::string& name, std::size_t writeSize) override;

   private:
    linkId_t link_;
};

/// In-process streams: what a node writes is queued for the test to take; what the test puts is
/// read by the node.
class MemoryStreamLink final : public StreamLink {
   public:
    std::unique_ptr<DeviceStream> open(const std::string& name, std::size_t writeSize) override;

    /// The oldest packet a node wrote to `name`, waiting up to `timeoutMs`.
    std::optional<std::vector<std::uint8_t>> take(const std::string& name, int timeoutMs);
    /// Hands `packet` to the node reading `name`.
    void put(const std::string& name, std::vector<std::uint8_t> packet);
    /// Streams opened so far, by name.
    std::vector<std::string> openedStreams() const;

   private:
    struct Channel {
        std::deque<std::vector<std::uint8_t>> written;
        std::deque<std::vector<std::uint8_t>> toRead;
        bool closed = false;
    };
    class Stream;
    std::shared_ptr<Channel> channel(const std::string& name);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<Channel>> channels_;
};

}  // namespace emulator
}  // namespace zel
