// The host end of a host-to-device stream: writes each message and its trailer as one packet.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "zelvio/device/XLinkConnection.hpp"
#include "zelvio/device/XLinkStream.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"

namespace zel {
namespace node {
namespace internal {

class XLinkOutHost : public NodeCRTP<ThreadedHostNode, XLinkOutHost, true> {
   public:
    static constexpr const char* NAME = "XLinkOutHost";
    /// The write size every opening starts with (5 MiB plus 50 KiB).
    static constexpr std::uint32_t DefaultBufferSize = 5294080;
    static constexpr std::chrono::seconds HealthyConnectionTimeout{10};

    XLinkOutHost() = default;
    ~XLinkOutHost() override;

    /// Used at the next opening and at every resize.
    void setStreamName(const std::string& name);
    void setConnection(std::shared_ptr<XLinkConnection> connection);
    void disconnect();
    /// Lets the stream reopen with a larger write size when a message needs it.
    void allowStreamResize(bool allow);

    /// Waits for a new connection while discarding what arrives on `in`.
    bool parkUntilReconnect(const std::shared_ptr<XLinkConnection>& connectionInUse, bool streamOpenFailed);
    /// Takes and drops every message on `in` until the node stops.
    void drainUntilStopped();

    void run() override;

    Input in{*this, {"in", "", true, 3, {{DatatypeEnum::Buffer, true}}, false}};

   private:
    std::shared_ptr<XLinkConnection> connection_;
    std::string streamName_;
    std::condition_variable reconnect_;
    std::mutex mutex_;
    bool disconnected_ = false;
    bool connectionChanged_ = false;
    bool resizeAllowed_ = false;
};

}  // namespace internal
}  // namespace node
}  // namespace zel
