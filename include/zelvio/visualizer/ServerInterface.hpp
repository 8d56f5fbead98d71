// The visualizer WebSocket server as its user sees it: options, callbacks, log levels, the
// operations of a running server and the factory that makes a plain or TLS server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zelvio/visualizer/Parameter.hpp"
#include "zelvio/visualizer/ServerTypes.hpp"

namespace zel::foxglove {

enum class WebSocketLogLevel { Debug = 0, Info = 1, Warn = 2, Error = 3, Critical = 4 };

using LogCallback = std::function<void(WebSocketLogLevel, const char*)>;

/// A log handler that writes nothing.
void NoOpLogCallback(WebSocketLogLevel level, const char* text);

enum class MessageDroppingPolicy : std::uint8_t { ByBufferedBytes = 0, ByQueuedMessages = 1 };

constexpr char CAPABILITY_CLIENT_PUBLISH[] = "clientPublish";
constexpr char CAPABILITY_PARAMETERS[] = "parameters";
constexpr char CAPABILITY_PARAMETERS_SUBSCRIBE[] = "parametersSubscribe";
constexpr char CAPABILITY_SERVICES[] = "services";
constexpr char CAPABILITY_CONNECTION_GRAPH[] = "connectionGraph";
constexpr char CAPABILITY_ASSETS[] = "assets";

struct ServerOptions {
    std::vector<std::string> capabilities;
    std::vector<std::string> supportedEncodings;
    std::unordered_map<std::string, std::string> metadata;
    /// Under ByBufferedBytes a message is dropped when its payload plus the bytes waiting on the
    /// client's connection reach its priority's limit.
    std::unordered_map<std::uint8_t, std::uint64_t> bufferedBytesLimitByPriority{{0, 10000000}};
    /// Under ByQueuedMessages a message is dropped when the frames waiting on the client's
    /// connection reach its priority's limit.
    std::unordered_map<std::uint8_t, std::uint64_t> queuedMessagesLimitByPriority{{0, 10}};
    /// Any other value than the two policies fails every message send.
    MessageDroppingPolicy messageDroppingPolicy = MessageDroppingPolicy::ByQueuedMessages;
    bool tlsEnabled = false;
    std::string certificateChainFile;
    std::string privateKeyFile;
    std::string sessionId;
    bool compressMessages = false;
    std::vector<std::regex> clientTopicWhitelist;
    std::uint64_t callbackThreadCount = 1;
};

using ConnHandle = std::weak_ptr<void>;
using MapOfSets = std::unordered_map<std::string, std::unordered_set<std::string>>;

template <typename ConnectionHandle>
struct ServerHandlers {
    std::function<void(ChannelId, ConnectionHandle)> onSubscribe;
    std::function<void(ChannelId, ConnectionHandle)> onUnsubscribe;
    std::function<void(const ClientAdvertisement&, ConnectionHandle)> onClientAdvertise;
    std::function<void(ClientChannelId, ConnectionHandle)> onClientUnadvertise;
    std::function<void(const ClientMessage&, ConnectionHandle)> onClientMessage;
    std::function<void(const std::vector<std::string>&, const std::optional<std::string>&, ConnectionHandle)> onGetParameters;
    std::function<void(const std::vector<Parameter>&, const std::optional<std::string>&, ConnectionHandle)> onSetParameters;
    std::function<void(const std::vector<std::string>&, ParameterSubscriptionChange, ConnectionHandle)> onParameterSubscription;
    std::function<void(const ServiceResponse&, ConnectionHandle)> onServiceRequest;
    std::function<void(bool)> onConnectionGraphSubscription;
    std::function<void(const std::string&, std::uint32_t, ConnectionHandle)> onFetchAsset;
};

template <typename ConnectionHandle>
class ServerInterface {
   public:
    virtual ~ServerInterface() = default;

    /// Listens on host and port (0: a port the system chooses) on a new I/O thread.
    virtual void start(const std::string& host, std::uint16_t port) = 0;
    /// Closes every client (bounded wait of about 1 s, then forced), ends the I/O thread.
    virtual void stop() = 0;

    virtual std::vector<ChannelId> addChannels(const std::vector<ChannelWithoutId>& channels) = 0;
    virtual void removeChannels(const std::vector<ChannelId>& channelIds) = 0;
    virtual void publishParameterValues(ConnectionHandle clientHandle,
                                        const std::vector<Parameter>& parameters,
                                        const std::optional<std::string>& requestId) = 0;
    virtual void updateParameterValues(const std::vector<Parameter>& parameters) = 0;
    virtual std::vector<ServiceId> addServices(const std::vector<ServiceWithoutId>& services) = 0;
    virtual void removeServices(const std::vector<ServiceId>& serviceIds) = 0;

    /// Installs the callbacks; call before start.
    virtual void setHandlers(ServerHandlers<ConnectionHandle>&& handlers) = 0;

    /// Sends a channel message to every subscribed client whose connection is below the limit of
    /// `priority`; throws std::out_of_range for a priority without a limit and std::runtime_error
    /// for an invalid dropping policy.
    virtual void broadcastMessage(ChannelId chanId, std::uint64_t timestamp, const std::uint8_t* payload, std::size_t payloadSize, std::uint8_t priority) = 0;
    virtual void sendMessage(ConnectionHandle clientHandle,
                             ChannelId chanId,
                             std::uint64_t timestamp,
                             const std::uint8_t* payload,
                             std::size_t payloadSize,
                             std::uint8_t priority) = 0;
    virtual void broadcastTime(std::uint64_t timestamp) = 0;
    virtual void sendServiceResponse(ConnectionHandle clientHandle, const ServiceResponse& response) = 0;
    virtual void sendServiceFailure(ConnectionHandle clientHandle, ServiceId serviceId, std::uint32_t callId, const std::string& message) = 0;
    virtual void updateConnectionGraph(const MapOfSets& publishedTopics, const MapOfSets& subscribedTopics, const MapOfSets& advertisedServices) = 0;
    virtual void sendFetchAssetResponse(ConnectionHandle clientHandle, const FetchAssetResponse& response) = 0;
    virtual void sendStatus(const Status& status) = 0;
    virtual void removeStatus(const std::vector<std::string>& statusIds) = 0;

    /// The port listened on; throws when the server is not listening.
    virtual std::uint16_t getPort() = 0;
    /// "address:port" of a client, "(unknown)" when its connection is gone.
    virtual std::string remoteEndpointString(ConnectionHandle clientHandle) = 0;
};

class ServerFactory {
   public:
    /// A TLS server when options.tlsEnabled, a plain one otherwise.
    template <typename ConnectionHandle>
    static std::unique_ptr<ServerInterface<ConnectionHandle>> createServer(const std::string& name,
                                                                           const LogCallback& logHandler,
                                                                           const ServerOptions& options);
};

template <>
std::unique_ptr<ServerInterface<ConnHandle>> ServerFactory::createServer(const std::string& name,
                                                                         const LogCallback& logHandler,
                                                                         const ServerOptions& options);

}  // namespace zel::foxglove
