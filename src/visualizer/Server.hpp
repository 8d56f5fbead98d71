// The visualizer WebSocket server over one transport configuration (plain or TLS): client
// sessions, request dispatch, subscriptions, prioritised delivery, services, parameters, the
// connection graph, statuses and assets. Users reach it through ServerInterface.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "visualizer/AddressText.hpp"
#include "visualizer/CallbackQueue.hpp"
#include "visualizer/DeliveryPolicy.hpp"
#include "visualizer/PayloadPool.hpp"
#include "visualizer/SharedBroadcast.hpp"
#include "visualizer/OperationHash.hpp"
#include "visualizer/WebSocketConfig.hpp"

namespace zel::foxglove {

/// Longest topic a client may advertise; longer ones are refused before any pattern runs on them.
constexpr std::size_t kMaxClientTopicLength = 1024;
/// Bytes of replies (what the server sends a client outside the channel messages: statuses,
/// service and asset answers, advertisements, time) that may wait unread on one connection before
/// the server drops that client's replies. Channel messages have their drop limits; replies had
/// none, and a client that kept sending requests without reading its socket had them queued
/// without end.
constexpr std::uint64_t kMaxUnreadReplyBytes = std::uint64_t{64} << 20;
/// Pongs that may wait unwritten on one connection; a ping that comes while this many wait is not
/// answered (the protocol lets an endpoint answer only some pings of a run). The transport answered
/// every ping, so a client that sent pings without reading had a pong queued for each, without end.
constexpr std::uint64_t kMaxQueuedPongs = 16;

template <typename ServerConfiguration>
class Server final : public ServerInterface<ConnHandle> {
   public:
    using ServerType = websocketpp::server<ServerConfiguration>;
    using ConnectionType = websocketpp::connection<ServerConfiguration>;
    using ConnectionPtr = typename ServerType::connection_ptr;
    using MessagePtr = typename ServerType::message_ptr;
    using Tcp = boost::asio::ip::tcp;

    Server(std::string name, LogCallback logger, const ServerOptions& options);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void start(const std::string& host, std::uint16_t port) override;
    void stop() override;

    std::vector<ChannelId> addChannels(const std::vector<ChannelWithoutId>& channels) override;
    void removeChannels(const std::vector<ChannelId>& channelIds) override;
    void publishParameterValues(ConnHandle clientHandle, const std::vector<Parameter>& parameters, const std::optional<std::string>& requestId) override;
    void updateParameterValues(const std::vector<Parameter>& parameters) override;
    std::vector<ServiceId> addServices(const std::vector<ServiceWithoutId>& services) override;
    void removeServices(const std::vector<ServiceId>& serviceIds) override;

    void setHandlers(ServerHandlers<ConnHandle>&& handlers) override;

    void broadcastMessage(ChannelId chanId, std::uint64_t timestamp, const std::uint8_t* payload, std::size_t payloadSize, std::uint8_t priority) override;
    /// As broadcastMessage, the payload in a buffer the caller hands over: the clients' frames share
    /// it instead of a copy. The caller changes the buffer only once it holds the last share.
    void broadcastShared(ChannelId chanId, std::uint64_t timestamp, std::shared_ptr<const std::string> payload, std::uint8_t priority);
    void sendMessage(ConnHandle clientHandle,
                     ChannelId chanId,
                     std::uint64_t timestamp,
                     const std::uint8_t* payload,
                     std::size_t payloadSize,
                     std::uint8_t priority) override;
    void broadcastTime(std::uint64_t timestamp) override;
    void sendServiceResponse(ConnHandle clientHandle, const ServiceResponse& response) override;
    void sendServiceFailure(ConnHandle clientHandle, ServiceId serviceId, std::uint32_t callId, const std::string& message) override;
    void updateConnectionGraph(const MapOfSets& publishedTopics, const MapOfSets& subscribedTopics, const MapOfSets& advertisedServices) override;
    void sendFetchAssetResponse(ConnHandle clientHandle, const FetchAssetResponse& response) override;
    void sendStatus(const Status& status) override;
    void removeStatus(const std::vector<std::string>& statusIds) override;

    std::uint16_t getPort() override;
    std::string remoteEndpointString(ConnHandle clientHandle) override;

   private:
    struct ClientInfo {
        std::string endpointName;
        ConnHandle connectionHandle;
        std::unordered_map<ChannelId, SubscriptionId> channelSubscriptions;
        std::unordered_set<ClientChannelId> advertisedChannelIds;
        bool connectionGraphSubscribed = false;
        /// The client speaks the framing whose data frames the server builds itself (every version
        /// but the oldest draft), so its message frames can share their payload with other clients'.
        bool sharesMessageFrames = false;
    };
    /// One message's payload, copied once into a buffer that the frames of every client share
    /// (when the first client that takes a shared frame gets it).
    struct MessageBody {
        const std::uint8_t* data;
        std::size_t size;
        std::shared_ptr<const std::string> shared;
    };
    using HandleLess = std::owner_less<ConnHandle>;

    // Transport handlers (every one catches what it raises: nothing leaves into the transport).
    void socketInit(ConnHandle hdl);
    void setSocketOptions(ConnHandle hdl);
    std::shared_ptr<boost::asio::ssl::context> tlsInit(ConnHandle hdl);
    bool validateConnection(ConnHandle hdl);
    void handleConnectionOpened(ConnHandle hdl);
    void handleConnectionClosed(ConnHandle hdl);
    void handleMessage(ConnHandle hdl, MessagePtr msg);
    void runLoop();
    /// Arms one accept; the error when the listening socket cannot take one.
    std::error_code acceptNext();
    void handleAccept(const ConnectionPtr& con, const std::error_code& ec);
    /// Arms the next accept unless one is armed, a pause is running or nothing listens.
    void resumeAccepting();

    void openClient(ConnHandle hdl);
    void closeClient(ConnHandle hdl);
    void stopListening();
    void forceStop(const std::vector<ConnectionPtr>& connections);

    // Client requests, on the callback queue's workers.
    void handleTask(ConnHandle hdl, const MessagePtr& msg, websocketpp::frame::opcode::value opcode);
    void handleTextMessage(ConnHandle hdl, const MessagePtr& msg);
    void handleBinaryMessage(ConnHandle hdl, const MessagePtr& msg);
    void dispatchOperation(std::uint32_t opHash, const nlohmann::json& payload, ConnHandle hdl);
    void handleSubscribe(const nlohmann::json& payload, ConnHandle hdl);
    void handleUnsubscribe(const nlohmann::json& payload, ConnHandle hdl);
    void handleAdvertise(const nlohmann::json& payload, ConnHandle hdl);
    void handleUnadvertise(const nlohmann::json& payload, ConnHandle hdl);
    void handleGetParameters(const nlohmann::json& payload, ConnHandle hdl);
    void handleSetParameters(const nlohmann::json& payload, ConnHandle hdl);
    void handleSubscribeParameterUpdates(const nlohmann::json& payload, ConnHandle hdl);
    void handleUnsubscribeParameterUpdates(const nlohmann::json& payload, ConnHandle hdl);
    void handleSubscribeConnectionGraph(ConnHandle hdl);
    void handleUnsubscribeConnectionGraph(ConnHandle hdl);
    void handleFetchAsset(const nlohmann::json& payload, ConnHandle hdl);
    void handleClientMessageData(const std::string& frame, ConnHandle hdl);
    void handleServiceCall(const std::string& frame, ConnHandle hdl);

    void unsubscribeParamsWithoutSubscriptions(ConnHandle hdl, const std::unordered_set<std::string>& names);
    /// Limit check and send of one message to one client; `clientsLockHeld` when the caller holds
    /// clientsMutex shared already (a broadcast's walk).
    void deliverMessage(ConnHandle hdl, ChannelId chanId, std::uint64_t timestamp, MessageBody& body, std::uint8_t priority, bool clientsLockHeld);
    void reportDrop(ConnHandle hdl, std::uint8_t priority);
    static DropReportLimiter& dropReportLimiter();

    // Sends and logs.
    void sendJson(ConnHandle hdl, nlohmann::json&& payload);
    void sendJsonRaw(ConnHandle hdl, const std::string& text);
    void sendBinary(ConnHandle hdl, const std::uint8_t* data, std::size_t size);
    /// The text send of sendJsonRaw without its catching: failures are the caller's.
    void sendTextOrThrow(ConnHandle hdl, const std::string& text);
    /// True when the connection holds kMaxUnreadReplyBytes of replies unread: the reply is to be
    /// dropped. The first drop after replies went through is logged.
    bool dropsReplies(ConnHandle hdl, const ConnectionPtr& con);
    /// Whether a ping of the client is answered: while fewer than kMaxQueuedPongs pongs wait.
    bool answersPing(ConnHandle hdl);
    void sendStatus(ConnHandle hdl, const Status& status);
    void sendStatusAndLogMsg(ConnHandle hdl, StatusLevel level, const std::string& message, const std::optional<std::string>& id = std::nullopt);
    bool hasCapability(const std::string& capability) const;
    void logInfo(const std::string& text);
    void logError(const std::string& text, websocketpp::log::level channel = websocketpp::log::elevel::rerror);

    std::string serverName;
    LogCallback logCallback;
    ServerOptions options;
    ServerType endpoint;
    /// The accept loop's state; the I/O thread's alone once it runs.
    enum class AcceptState { Idle, Accepting, Pausing };
    AcceptState acceptState = AcceptState::Idle;
    bool acceptFailing = false;
    /// Made once the transport has its I/O context; goes before it.
    std::optional<boost::asio::steady_timer> acceptRetryTimer;
    /// Payload buffers shared by the frames of one message, reused across messages.
    PayloadPool payloadPool;
    std::unique_ptr<std::thread> ioThread;
    std::unique_ptr<CallbackQueue> callbackQueue;
    std::uint32_t nextChannelId = 0;
    std::map<ConnHandle, ClientInfo, HandleLess> _clients;
    std::unordered_map<ChannelId, Channel> channels;
    std::map<ConnHandle, std::unordered_map<ClientChannelId, ClientAdvertisement>, HandleLess> clientChannels;
    std::map<ConnHandle, std::unordered_set<std::string>, HandleLess> clientParameterSubscriptions;
    std::uint32_t nextServiceId = 0;
    std::unordered_map<ServiceId, ServiceWithoutId> services;
    ServerHandlers<ConnHandle> handlers;
    std::shared_mutex clientsMutex;
    std::shared_mutex channelsMutex;
    std::shared_mutex clientChannelsMutex;
    std::shared_mutex servicesMutex;
    std::mutex clientParameterSubscriptionsMutex;
    std::uint32_t connectionGraphSubscriberCount = 0;
    MapOfSets publishedTopics;
    MapOfSets subscribedTopics;
    MapOfSets advertisedServices;
    std::shared_mutex connectionGraphMutex;
};

extern template class Server<WebSocketNoTls>;
extern template class Server<WebSocketTls>;

}  // namespace zel::foxglove
