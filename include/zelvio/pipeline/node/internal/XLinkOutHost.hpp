// The host end of a host-to-device stream: writes each message and its trailer as one packet.
#pragma once

#include <memory>
#include <string>

#include "zelvio/device/XLinkConnection.hpp"
#include "zelvio/device/XLinkStream.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/node/internal/StreamReconnection.hpp"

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
    std::string streamName_;
    StreamReconnection reconnection_;
    bool resizeAllowed_ = false;
};

}  // namespace internal
}  // namespace node
}  // namespace zel
