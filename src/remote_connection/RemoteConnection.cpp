// The remote connection: the facade, and the engine's construction, server handlers and shutdown.
#include "zelvio/remote_connection/RemoteConnection.hpp"

#include <stdexcept>

#include "remote_connection/FrontendServer.hpp"
#include "remote_connection/RemoteConnectionImpl.hpp"
#include "utility/LibraryThreads.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {

// ---- facade ----

RemoteConnection::RemoteConnection(const std::string& address, std::uint16_t webSocketPort, bool serveFrontend, std::uint16_t httpPort)
    : impl(std::make_unique<RemoteConnectionImpl>(address, webSocketPort, serveFrontend, httpPort)) {}

RemoteConnection::~RemoteConnection() {
    if(impl && impl->inOwnServiceHandler()) {
        // Ended from one of its own service handlers: the server thread running it answers the call
        // once the handler returns, and the server's stop joins that thread. The engine ends on the
        // reclaiming thread instead.
        std::shared_ptr<RemoteConnectionImpl> engine(std::move(impl));
        utility::reclaimElsewhere([engine]() mutable { engine.reset(); });
    }
}

void RemoteConnection::addTopic(const std::string& topicName, Node::Output& output, const std::string& group, bool useVisualization) {
    impl->addTopic(topicName, output, group, useVisualization);
}

std::shared_ptr<MessageQueue> RemoteConnection::addTopic(const std::string& topicName, const std::string& group, unsigned maxSize, bool blocking, bool useVisualization) {
    return impl->addTopic(topicName, group, maxSize, blocking, useVisualization);
}

bool RemoteConnection::removeTopic(const std::string& topicName) {
    return impl->removeTopic(topicName);
}

void RemoteConnection::registerPipeline(const Pipeline& pipeline) {
    impl->registerPipeline(pipeline);
}

int RemoteConnection::waitKey(int delayMs) {
    return impl->waitKey(delayMs);
}

void RemoteConnection::registerService(const std::string& serviceName, std::function<nlohmann::json(const nlohmann::json&)> callback) {
    impl->registerService(serviceName, std::move(callback));
}

void RemoteConnection::registerBinaryService(const std::string& serviceName,
                                             std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> callback) {
    impl->registerBinaryService(serviceName, std::move(callback));
}

// ---- engine ----

namespace {

constexpr const char* ServerName = "Zelvio RemoteConnection";

void logServerMessage(foxglove::WebSocketLogLevel level, const char* text) {
    const auto line = fmt::format("{}: {}", "WebSocketServer", text);
    if(level == foxglove::WebSocketLogLevel::Debug) {
        logger::debug("{}", line);
    } else {
        logger::info("{}", line);
    }
}

foxglove::ServerOptions serverOptions() {
    foxglove::ServerOptions options;
    options.capabilities = {foxglove::CAPABILITY_SERVICES};
    options.supportedEncodings = {"json", "binary"};
    // A client that falls behind keeps at most 3 images and 5 detection or annotation messages queued.
    options.queuedMessagesLimitByPriority = {{0, 3}, {1, 5}};
    options.messageDroppingPolicy = foxglove::MessageDroppingPolicy::ByQueuedMessages;
    return options;
}

}  // namespace

bool RemoteConnectionImpl::isHighPriority(DatatypeEnum datatype) {
    return datatype == DatatypeEnum::ImgDetections || datatype == DatatypeEnum::ImgAnnotations;
}

RemoteConnectionImpl::RemoteConnectionImpl(const std::string& address, std::uint16_t webSocketPort, bool serveFrontend, std::uint16_t httpPort) {
    if(!initWebsocketServer(address, webSocketPort)) throw std::runtime_error("Failed to initialize websocket server");
    try {
        if(serveFrontend && !initHttpServer(address, httpPort)) throw std::runtime_error("Failed to initialize http server");
        exposeKeyPressedService();
        exposeTopicGroupsService();
        exposeLibraryVersionService();
    } catch(...) {
        // The destructor does not run for a half-built engine: stop what already runs.
        if(httpServer) httpServer->stop();
        server->stop();
        throw;
    }
}

bool RemoteConnectionImpl::initWebsocketServer(const std::string& address, std::uint16_t port) {
    server = foxglove::ServerFactory::createServer<foxglove::ConnHandle>(ServerName, logServerMessage, serverOptions());
    if(!server) {
        logger::error("Failed to create server");
        return false;
    }
    foxglove::ServerHandlers<foxglove::ConnHandle> handlers;
    handlers.onSubscribe = [this](foxglove::ChannelId channelId, foxglove::ConnHandle client) {
        logger::info("Client {} subscribed to {}", server->remoteEndpointString(client), channelId);
    };
    handlers.onUnsubscribe = [this](foxglove::ChannelId channelId, foxglove::ConnHandle client) {
        logger::info("Client {} unsubscribed from {}", server->remoteEndpointString(client), channelId);
    };
    handlers.onServiceRequest = [this](const foxglove::ServiceResponse& request, foxglove::ConnHandle client) {
        dispatchServiceRequest(request, std::move(client));
    };
    server->setHandlers(std::move(handlers));
    try {
        server->start(address, port);
    } catch(const std::exception& e) {
        logger::error("Failed to start server: {}", e.what());
        // The server's own text names only the port; the system's reason sits in its info lines.
        logger::error("The visualizer's WebSocket server cannot listen at {}:{}: {}", address, port, listenFailureAdvice(address, port, "WebSocket port"));
        return false;
    }
    logger::info("Server started at {}:{}", address, port);
    return true;
}

RemoteConnectionImpl::~RemoteConnectionImpl() {
    std::vector<std::shared_ptr<TopicData>> running;
    {
        std::lock_guard<std::mutex> lock(topicsMutex);
        for(auto& entry : topics) running.push_back(entry.second);
    }
    // Closing the queues wakes every publish thread before the server goes and the joins wait.
    for(auto& topic : running) topic->queue->close();
    server->stop();
    for(auto& topic : running) {
        if(topic->thread.joinable()) topic->thread.join();
    }
    if(httpServer) httpServer->stop();
}

}  // namespace zel
