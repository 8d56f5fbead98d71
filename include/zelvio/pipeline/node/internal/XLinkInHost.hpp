// The host end of a device-to-host stream: reads packets, turns them into messages and sends them on.
#pragma once

#include <memory>
#include <string>

#include "zelvio/device/XLinkConnection.hpp"
#include "zelvio/device/XLinkStream.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/node/internal/StreamReconnection.hpp"

namespace zel {

class MessageGroup;
class PacketizedData;

namespace node {
namespace internal {

class XLinkInHost : public NodeCRTP<ThreadedHostNode, XLinkInHost, true> {
   public:
    static constexpr const char* NAME = "XLinkInHost";
    /// Groups inside groups deeper than this are refused: the nesting comes from the device.
    static constexpr int MaxGroupDepth = 16;
    /// A parked node with an open connection gives up after this long.
    static constexpr std::chrono::seconds HealthyConnectionTimeout{10};

    XLinkInHost() = default;
    ~XLinkInHost() override;

    /// Takes effect at the next (re)open.
    void setStreamName(const std::string& name);
    /// Any thread: the reader reopens its stream on `connection` at its next park.
    void setConnection(std::shared_ptr<XLinkConnection> connection);
    /// Any thread: a parked reader ends instead of waiting for a new connection.
    void disconnect();

    /// The next packet of the stream; every read of the node goes through here.
    virtual StreamPacketDesc readStreamMessage() const;
    /// Reads one message unit: a plain message, a group with its members, or a split payload joined.
    std::shared_ptr<ADatatype> readData() const;
    void parseMessageGroup(const std::shared_ptr<MessageGroup>& group) const;
    std::shared_ptr<ADatatype> parsePacketizedData(const std::shared_ptr<PacketizedData>& header) const;
    /// True when a new connection arrived; false when the node must end.
    bool parkUntilReconnect(const std::shared_ptr<XLinkConnection>& connectionInUse, bool streamOpenFailed);

    void run() override;

    Output out{*this, {"out", "", {{DatatypeEnum::Buffer, true}}}};

   private:
    std::shared_ptr<ADatatype> readData(int depth) const;
    void parseMessageGroup(const std::shared_ptr<MessageGroup>& group, int depth) const;

    std::string streamName_;
    StreamReconnection reconnection_;
    std::unique_ptr<XLinkStream> stream_;
};

}  // namespace internal
}  // namespace node
}  // namespace zel
