// The remote connection's engine: the WebSocket server with its channels and services, the topic
// table and its publish threads, the key state, and the optional HTTP server of the front-end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/pipeline/MessageQueue.hpp"
#include "zelvio/pipeline/Node.hpp"
#include "zelvio/pipeline/datatype/DatatypeEnum.hpp"
#include "zelvio/utility/TarXzAccessor.hpp"
#include "zelvio/visualizer/ServerInterface.hpp"

namespace zel {

class FrontendServer;
class Pipeline;

/// Content type of a front-end file by its extension (case-sensitive); "application/octet-stream"
/// for any other.
std::string getMimeType(const std::string& path);

/// Why a server of the visualizer cannot listen at `host`:`port`, asked of the system with a bind of
/// its own, and what to do about it: another `portName` ("http port", "WebSocket port") for a port
/// taken, another address for one that is not this machine's.
std::string listenFailureAdvice(const std::string& host, std::uint16_t port, const char* portName);

class RemoteConnectionImpl {
   public:
    using ServiceHandler = std::function<foxglove::ServiceResponse(foxglove::ServiceResponse)>;

    /// One published topic. The publish thread shares the record: it writes the channel id once it
    /// advertised the channel, and removal reads it only after joining the thread.
    struct TopicData {
        std::string group;
        std::shared_ptr<MessageQueue> queue;
        std::atomic<std::uint32_t> channelId{0};
        std::thread thread;
    };

    RemoteConnectionImpl(const std::string& address, std::uint16_t webSocketPort, bool serveFrontend, std::uint16_t httpPort);
    ~RemoteConnectionImpl();
    RemoteConnectionImpl(const RemoteConnectionImpl&) = delete;
    RemoteConnectionImpl& operator=(const RemoteConnectionImpl&) = delete;

    void addTopic(const std::string& topicName, Node::Output& output, const std::string& group, bool useVisualization);
    std::shared_ptr<MessageQueue> addTopic(const std::string& topicName, const std::string& group, unsigned maxSize, bool blocking, bool useVisualization);
    bool removeTopic(const std::string& topicName);

    void registerPipeline(const Pipeline& pipeline);
    int waitKey(int delayMs);
    void registerService(const std::string& serviceName, std::function<nlohmann::json(const nlohmann::json&)> callback);
    void registerBinaryService(const std::string& serviceName, std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> callback);
    void keyPressedCallback(int key);

    /// True for the message kinds sent ahead of others when a client falls behind.
    static bool isHighPriority(DatatypeEnum datatype);
    /// Whether the calling thread is running one of this connection's service handlers.
    bool inOwnServiceHandler() const;

   private:
    bool initWebsocketServer(const std::string& address, std::uint16_t port);
    bool initHttpServer(const std::string& host, std::uint16_t port);
    /// Throws std::runtime_error (and logs) when a topic of that name exists.
    void refuseTakenName(const std::string& topicName);
    void addPublishThread(const std::string& topicName, const std::shared_ptr<MessageQueue>& queue, const std::string& group, bool useVisualization);
    void publishLoop(const std::string& topicName, const std::shared_ptr<TopicData>& topic, bool useVisualization);
    void publishMessages(const std::string& topicName, const std::shared_ptr<TopicData>& topic, bool useVisualization);

    void exposeKeyPressedService();
    void exposeTopicGroupsService();
    void exposeLibraryVersionService();
    void exposePipelineService(const Pipeline& pipeline);
    /// Advertises the definitions in one call and stores each handler under the id it got.
    void addServices(const std::vector<foxglove::ServiceWithoutId>& definitions, std::vector<ServiceHandler> handlers);
    void dispatchServiceRequest(const foxglove::ServiceResponse& request, foxglove::ConnHandle client);

    std::mutex keyMutex;
    std::condition_variable keyCondition;
    std::int32_t lastKey = -1;

    // Written on the application's thread, read by the "topicGroups" service on the server's thread.
    std::mutex topicsMutex;
    std::unordered_map<std::string, std::shared_ptr<TopicData>> topics;

    std::unique_ptr<foxglove::ServerInterface<foxglove::ConnHandle>> server;
    std::unique_ptr<FrontendServer> httpServer;

    // Written at registration, read by the dispatcher on the server's thread.
    std::mutex servicesMutex;
    std::map<std::uint32_t, ServiceHandler> serviceHandlers;
};

}  // namespace zel
