// The application's link to the browser visualizer: node outputs and queues published as channels,
// request/answer services, key presses from the browser, and the front-end served over HTTP.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/pipeline/MessageQueue.hpp"
#include "zelvio/pipeline/Node.hpp"

namespace zel {

class Pipeline;
class RemoteConnectionImpl;

/// The library's own browser visualizer: a WebSocket server that publishes pipeline outputs as topics
/// (frames, detections, point clouds, annotations), plus an HTTP server of the page that shows them. Open
/// http://localhost:8082 while it runs; register the pipeline to see its graph and node states.
class RemoteConnection {
   public:
    /// The address the servers listen on unless told otherwise: loopback only.
    static constexpr const char* DEFAULT_ADDRESS = "127.0.0.1";
    /// The WebSocket port the page connects to.
    static constexpr std::uint16_t DEFAULT_WEBSOCKET_PORT = 8765;
    /// The port of the page itself.
    static constexpr std::uint16_t DEFAULT_HTTP_PORT = 8082;

    /// Starts the WebSocket server on `address` (loopback by default: the server checks no login
    /// or origin, so listening on every interface, "0.0.0.0", is the caller's explicit choice) and,
    /// with `serveFrontend`, the HTTP server of the front-end on the same address. Throws
    /// std::runtime_error "Failed to initialize websocket server" or "Failed to initialize http server".
    explicit RemoteConnection(const std::string& address = DEFAULT_ADDRESS,
                              std::uint16_t webSocketPort = DEFAULT_WEBSOCKET_PORT,
                              bool serveFrontend = true,
                              std::uint16_t httpPort = DEFAULT_HTTP_PORT);
    /// Stops both servers and disconnects the browsers.
    ~RemoteConnection();
    /// One connection owns its ports: it cannot be copied.
    RemoteConnection(const RemoteConnection&) = delete;
    /// One connection owns its ports: it cannot be copied.
    RemoteConnection& operator=(const RemoteConnection&) = delete;

    /// Publishes what `output` sends (through a non-blocking queue of 16); `useVisualization`
    /// publishes a message's drawable form when it has one. Throws std::runtime_error when a topic
    /// of that name exists (the output then gets no queue).
    void addTopic(const std::string& topicName, Node::Output& output, const std::string& group = "", bool useVisualization = false);
    /// Publishes what the application sends into the returned queue. Throws std::runtime_error when
    /// a topic of that name exists.
    std::shared_ptr<MessageQueue> addTopic(const std::string& topicName,
                                           const std::string& group = "",
                                           unsigned maxSize = 16,
                                           bool blocking = false,
                                           bool useVisualization = false);
    /// Ends the topic's publishing and withdraws its channel; false when there is no such topic.
    bool removeTopic(const std::string& topicName);

    /// Offers the schema and state services of a built pipeline.
    void registerPipeline(const Pipeline& pipeline);

    /// The last key pressed in the browser (its character code), waiting at most `delayMs` for one
    /// (0 or less: until one comes); -1 when none came.
    int waitKey(int delayMs);

    /// A JSON service: the callback gets the request and returns the answer.
    void registerService(const std::string& serviceName, std::function<nlohmann::json(const nlohmann::json&)> callback);
    /// A binary service: the callback gets the request bytes and returns the answer bytes.
    void registerBinaryService(const std::string& serviceName, std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> callback);

   private:
    std::unique_ptr<RemoteConnectionImpl> impl;
};

}  // namespace zel
