// The visualizer server under concurrent use, meant for the ThreadSanitizer build: broadcasts from
// several threads while clients connect, subscribe, stall and leave, and stop runs in the middle.
// The clients are plain sockets speaking the opening handshake and masked frames themselves, so
// the test process holds every thread involved. Loops are bounded in count and time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "VisualizerFixture.hpp"
#include "zelvio/visualizer/ServerInterface.hpp"

namespace {

using namespace zel::foxglove;

/// A minimal WebSocket client on a blocking socket.
class RawClient {
   public:
    // Connects and completes the opening handshake before it returns. On any failure it returns
    // early with `open` still false, so callers have to ask isOpen() first. The receive timeout
    // keeps a server that does not answer from holding the test for more than 5 s per read.
    explicit RawClient(std::uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval timeout{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        const std::string request =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: foxglove.websocket.v1\r\n\r\n";
        if(!writeAll(request)) return;
        std::string response;
        // The response is read one byte at a time up to the blank line. Larger reads could swallow
        // the start of the first frames, which the server may send right behind the headers.
        char c = 0;
        while(response.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) response.push_back(c);
        open = response.rfind("HTTP/1.1 101", 0) == 0;
    }
    // Closes the socket without a WebSocket close frame, so the server sees the client vanish in
    // the middle of whatever it was sending.
    ~RawClient() {
        if(fd >= 0) close(fd);
    }
    bool isOpen() const {
        return open;
    }
    /// One masked text frame (a zero mask leaves the payload as it is).
    bool sendText(const std::string& text) {
        std::string frame;
        // 0x81 marks a final text frame. In the next byte the top bit says the frame is masked,
        // and the rest is the length: 82 bytes are written as 0x80 | 82. From 126 on, the marker
        // 126 is followed by two length bytes, high byte first, so 130 becomes 0x00 0x82. Texts
        // must stay below 65,536 bytes.
        frame.push_back(static_cast<char>(0x81));
        if(text.size() < 126) {
            frame.push_back(static_cast<char>(0x80 | text.size()));
        } else {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>(text.size() >> 8));
            frame.push_back(static_cast<char>(text.size() & 0xFF));
        }
        frame.append(4, '\0');
        frame += text;
        return writeAll(frame);
    }
    /// Reads what has arrived, up to `limit` bytes; false when the connection ended.
    bool drain(std::size_t limit) {
        std::vector<char> buffer(65536);
        std::size_t total = 0;
        // The limit is checked before each read, so the last one may go past it by less than a
        // buffer. MSG_DONTWAIT makes the call return when nothing is there, which keeps a reader
        // from waiting on a quiet connection.
        while(total < limit) {
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if(n == 0) return false;
            if(n < 0) return true;
            total += static_cast<std::size_t>(n);
        }
        return true;
    }

   private:
    bool writeAll(const std::string& data) {
        std::size_t done = 0;
        while(done < data.size()) {
            // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to
            // a closed connection into an error return; without it SIGPIPE would end the whole
            // test process.
            const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if(n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    int fd = -1;
    bool open = false;
};

TEST(VisualizerStress, BroadcastsWhileClientsComeStallAndGoThenStop) {
    zel::test::vis::LogCapture log;
    ServerOptions options;
    // Limits this small make the queues overflow soon, so the dropping path runs at the same time
    // as normal delivery.
    options.queuedMessagesLimitByPriority = {{0, 8}, {1, 2}};
    options.capabilities = {CAPABILITY_CONNECTION_GRAPH};
    std::atomic<int> subscribes{0};
    ServerHandlers<ConnHandle> handlers;
    handlers.onSubscribe = [&](ChannelId, ConnHandle) { ++subscribes; };
    handlers.onUnsubscribe = [](ChannelId, ConnHandle) {};
    handlers.onConnectionGraphSubscription = [](bool) {};
    auto server = ServerFactory::createServer<ConnHandle>("zelvio-stress", log.callback(), options);
    server->setHandlers(std::move(handlers));
    server->start("127.0.0.1", 0);
    const std::uint16_t port = server->getPort();
    const auto channelIds = server->addChannels({ChannelWithoutId{"/a", "raw", "A", "", std::nullopt}, ChannelWithoutId{"/b", "raw", "B", "", std::nullopt}});

    std::atomic<bool> stopping{false};
    const auto deadline = std::chrono::steady_clock::now() + zel::test::scaled(std::chrono::seconds(20));
    std::vector<std::thread> publishers;
    for(int t = 0; t < 3; ++t) {
        // `t` is captured by value because the loop changes it while the threads start; the rest
        // is shared by reference and has to outlive the join below.
        publishers.emplace_back([&, t] {
            const std::vector<std::uint8_t> payload(static_cast<std::size_t>(4096 * (t + 1)), static_cast<std::uint8_t>(t));
            for(int i = 0; i < 4000 && !stopping && std::chrono::steady_clock::now() < deadline; ++i) {
                // i % 2 selects both the channel and the priority, so /a is sent with priority 0
                // and /b with priority 1. The less frequent calls after it bring the time, graph
                // and status paths into the same mix.
                server->broadcastMessage(channelIds[static_cast<std::size_t>(i % 2)], static_cast<std::uint64_t>(i), payload.data(), payload.size(),
                                         static_cast<std::uint8_t>(i % 2));
                if(i % 50 == 0) server->broadcastTime(static_cast<std::uint64_t>(i));
                if(i % 200 == 0) server->updateConnectionGraph({{"/a", {std::to_string(i)}}}, {}, {});
                if(i % 300 == 0) server->sendStatus(Status{StatusLevel::Info, "tick", std::nullopt});
            }
        });
    }

    int opened = 0;
    for(int round = 0; round < 12 && std::chrono::steady_clock::now() < deadline; ++round) {
        std::vector<std::unique_ptr<RawClient>> clients;
        for(int c = 0; c < 4; ++c) {
            auto client = std::make_unique<RawClient>(port);
            if(!client->isOpen()) continue;
            ++opened;
            client->sendText(R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":1},{"id":2,"channelId":2}]})");
            // Subscribes to the connection graph as well, so that the publishers' graph updates
            // have a receiver, and one that never reads.
            if(c == 0) client->sendText(R"({"op":"subscribeConnectionGraph"})");
            clients.push_back(std::move(client));
        }
        // Readers read a little; the first client stalls (never reads); all leave at the round's end.
        for(int step = 0; step < 20; ++step) {
            for(std::size_t c = 1; c < clients.size(); ++c) clients[c]->drain(1 << 20);
            std::this_thread::yield();
        }
        // Adds and removes a channel once, while the publishers may be broadcasting and clients
        // are connected, so that the channel list changes under load.
        if(round == 6) {
            auto extra = server->addChannels({ChannelWithoutId{"/c", "raw", "C", "", std::nullopt}});
            server->removeChannels(extra);
        }
    }
    EXPECT_GT(opened, 0);

    // Stop while the publishers still run, with one stalled client connected.
    RawClient stalled(port);
    ASSERT_TRUE(stalled.isOpen());
    stalled.sendText(R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":1}]})");
    // The flag is set after stop() returns, not before: publishers that have loops left keep
    // calling into the server during the stop and after it.
    server->stop();
    stopping = true;
    // The threads use the server through a reference, so they must be joined before reset()
    // destroys it.
    for(auto& publisher : publishers) publisher.join();
    server.reset();
    EXPECT_GT(subscribes.load(), 0);
}

}  // namespace
