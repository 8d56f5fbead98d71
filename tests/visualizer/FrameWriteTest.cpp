// What the server writes to a client's socket: frames of every length class, text frames between
// them, queued behind a reader that has stopped, then read at once. The server hands the socket all
// of its queued frames as one gather list and the socket takes what its buffer holds, so a write
// ends anywhere inside a frame and the next one goes on from there. A frame with nothing queued
// before it is written by the broadcasting thread itself, as far as the socket takes it without
// waiting; so a reader that stops and reads again gets frames written both ways, and one that never
// reads again must not hold the broadcaster. The oracles: npm ws parses the frames (a length, a
// boundary or an order gone wrong breaks the stream or a message), node's crypto hashes each
// message as it arrived and OpenSSL hashes each as it was sent.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VisualizerFixture.hpp"
#include "support/SyntheticBlob.hpp"
#include "zelvio/visualizer/ServerInterface.hpp"

namespace {

using namespace zel::foxglove;
using zel::test::sha256Hex;
using zel::test::vis::ClientProcess;
using zel::test::vis::LogCapture;
using zel::test::vis::startNodeClient;
using zel::test::vis::TestCertificate;
using nlohmann::json;

/// Bytes that differ per message and compress somewhat (seven values), so deflate has work to do.
std::vector<std::uint8_t> payloadBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(size);
    for(auto& byte : bytes) byte = static_cast<std::uint8_t>('a' + generator() % 7);
    return bytes;
}

// Every message arrives whole, with its own timestamp, and in the order it was queued, the text
// frames between them included, over a plain connection, with deflate and over TLS.
TEST(VisualizerFrameWrite, FramesQueuedBehindAStoppedReaderArriveWholeAndInOrder) {
    struct Message {
        std::size_t size;
        const char* why;
    };
    // The frame carries 13 header bytes before the payload.
    const std::vector<Message> messages{
        {0, "the header alone"},
        {112, "125 bytes: the longest 7-bit length"},
        {113, "126 bytes: the shortest 16-bit length"},
        {65522, "65535 bytes: the longest 16-bit length"},
        {65523, "65536 bytes: the shortest 64-bit length, more than one 64 KiB piece"},
        {1 << 20, "1 MiB"},
        {(3 << 20) + 7, "more than the socket buffers hold: many partial writes"},
        {1, "a small frame behind the large ones"},
    };
    struct Connection {
        bool tls;
        bool deflate;
        const char* why;
    };
    const std::vector<Connection> connections{
        {false, false, "plain: the frames share one payload buffer per broadcast"},
        {false, true, "deflate: each frame compressed on its own connection"},
        {true, false, "TLS: the stream encrypts what it is handed"},
    };
    TestCertificate certificate;
    for(const auto& c : connections) {
        SCOPED_TRACE(c.why);
        ServerOptions options;
        options.queuedMessagesLimitByPriority = {{0, 1000}};
        options.compressMessages = c.deflate;
        options.tlsEnabled = c.tls;
        options.certificateChainFile = certificate.cert;
        options.privateKeyFile = certificate.key;
        LogCapture log;
        auto server = ServerFactory::createServer<ConnHandle>("zelvio-test", log.callback(), options);
        std::atomic<int> subscriptions{0};
        ServerHandlers<ConnHandle> handlers;
        handlers.onSubscribe = [&](ChannelId, ConnHandle) { ++subscriptions; };
        server->setHandlers(std::move(handlers));
        server->start("127.0.0.1", 0);
        server->addChannels({ChannelWithoutId{"/frames", "raw", "Frames", "", std::nullopt}});
        json settings = {{"digestMessages", true}, {"perMessageDeflate", c.deflate}};
        if(c.tls) settings["ca"] = certificate.cert;
        auto client = startNodeClient(std::string(c.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server->getPort()), "protocol", settings);
        ASSERT_FALSE(client->waitForEvent("advertise").is_null());
        client->send({{"do", "subscribe"}, {"channelId", 1}});
        ASSERT_TRUE(zel::test::waitUntil([&] { return subscriptions.load() == 1; }));
        client->send({{"do", "pause"}});
        ASSERT_FALSE(client->waitForEvent("paused").is_null());

        std::vector<std::string> expected;
        for(std::size_t i = 0; i < messages.size(); ++i) {
            const auto bytes = payloadBytes(messages[i].size, static_cast<unsigned>(i + 1));
            server->broadcastMessage(1, 1000 + i, bytes.data(), bytes.size(), 0);
            expected.push_back("message " + std::to_string(1000 + i) + " " + std::to_string(bytes.size()) + " " + sha256Hex(bytes));
            if(i % 2 == 1) {
                server->sendStatus(Status{StatusLevel::Info, "after " + std::to_string(i), std::nullopt});
                expected.push_back("status after " + std::to_string(i));
            }
        }
        server->sendStatus(Status{StatusLevel::Info, "after all", std::nullopt});
        expected.push_back("status after all");
        client->send({{"do", "resume"}});
        ASSERT_FALSE(client->waitFor([](const json& e) { return e.value("event", "") == "status" && e["status"].value("message", "") == "after all"; }).is_null());

        std::vector<std::string> arrived;
        for(const json& e : client->events()) {
            const std::string event = e.value("event", "");
            if(event == "message") {
                arrived.push_back("message " + e["timestamp"].get<std::string>() + " " + std::to_string(e["bytes"].get<std::size_t>()) + " " + e["sha256"].get<std::string>());
            } else if(event == "status" && e["status"].value("message", "").rfind("after ", 0) == 0) {
                arrived.push_back("status " + e["status"]["message"].get<std::string>());
            } else if(event == "error" || event == "close") {
                ADD_FAILURE() << "the connection broke: " << e.dump();
            }
        }
        ASSERT_EQ(arrived.size(), expected.size());
        for(std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(arrived[i], expected[i]) << "frame " << i;
        server->stop();
    }
}

}  // namespace

namespace {

struct ConnectionKind {
    bool tls;
    bool deflate;
    const char* why;
};

const std::vector<ConnectionKind> kConnectionKinds{
    {false, false, "plain: frames written from the broadcasting thread while nothing waits"},
    {false, true, "deflate: the same, each frame compressed for its own connection"},
    {true, false, "TLS: every write handed to the I/O thread, which reads the stream"},
};

/// A started server with one channel and `count` node clients subscribed to it, every message they
/// receive reported with its digest.
struct SubscribedClients {
    SubscribedClients(const ConnectionKind& kind, const TestCertificate& certificate, int count, const ServerOptions& base) {
        ServerOptions options = base;
        options.compressMessages = kind.deflate;
        options.tlsEnabled = kind.tls;
        options.certificateChainFile = certificate.cert;
        options.privateKeyFile = certificate.key;
        server = ServerFactory::createServer<ConnHandle>("zelvio-test", log.callback(), options);
        ServerHandlers<ConnHandle> handlers;
        handlers.onSubscribe = [this](ChannelId, ConnHandle) { ++subscriptions; };
        server->setHandlers(std::move(handlers));
        server->start("127.0.0.1", 0);
        server->addChannels({ChannelWithoutId{"/frames", "raw", "Frames", "", std::nullopt}});
        json settings = {{"digestMessages", true}, {"perMessageDeflate", kind.deflate}};
        if(kind.tls) settings["ca"] = certificate.cert;
        const std::string url = std::string(kind.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server->getPort());
        for(int i = 0; i < count; ++i) {
            clients.push_back(startNodeClient(url, "protocol", settings));
            EXPECT_FALSE(clients.back()->waitForEvent("advertise").is_null());
            clients.back()->send({{"do", "subscribe"}, {"channelId", 1}});
        }
        EXPECT_TRUE(zel::test::waitUntil([&] { return subscriptions.load() == count; }));
    }

    /// Broadcasts `size` bytes as the message of time `timestamp`; its line as a client reports it.
    std::string broadcast(std::uint64_t timestamp, std::size_t size, std::uint8_t priority = 0) {
        const auto bytes = payloadBytes(size, static_cast<unsigned>(timestamp));
        server->broadcastMessage(1, timestamp, bytes.data(), bytes.size(), priority);
        return messageLine(timestamp, bytes.size(), sha256Hex(bytes));
    }

    static std::string messageLine(std::uint64_t timestamp, std::size_t bytes, const std::string& sha256) {
        return std::to_string(timestamp) + " " + std::to_string(bytes) + " " + sha256;
    }

    /// The messages `client` reported so far, in the order they arrived (a broken connection fails).
    static std::vector<std::string> arrived(const ClientProcess& client) {
        std::vector<std::string> lines;
        for(const json& e : client.events()) {
            const std::string event = e.value("event", "");
            if(event == "message") {
                lines.push_back(e["timestamp"].get<std::string>() + " " + std::to_string(e["bytes"].get<std::size_t>()) + " " + e["sha256"].get<std::string>());
            } else if(event == "error" || event == "close") {
                ADD_FAILURE() << "the connection broke: " << e.dump();
            }
        }
        return lines;
    }

    static bool waitForMessage(ClientProcess& client, std::uint64_t timestamp) {
        const std::string text = std::to_string(timestamp);
        return !client.waitFor([&](const json& e) { return e.value("event", "") == "message" && e.value("timestamp", "") == text; }).is_null();
    }

    static void pause(ClientProcess& client) {
        client.send({{"do", "pause"}});
        EXPECT_FALSE(client.waitForEvent("paused").is_null());
    }

    LogCapture log;
    std::atomic<int> subscriptions{0};
    std::unique_ptr<ServerInterface<ConnHandle>> server;
    std::vector<std::unique_ptr<ClientProcess>> clients;
};

constexpr std::size_t kMiB = 1 << 20;

// A reader that stops and then reads again, beside one that always reads: the first frames fill the
// stopped reader's socket and wait in its queue, the next ones queue behind them while it catches
// up, the last ones go out from the broadcasting thread again. The reader that always reads has its
// frames written by the broadcasting thread throughout. Both get every message whole and in order.
TEST(VisualizerFrameWrite, AReaderThatStopsThenCatchesUpGetsEveryFrameInOrder) {
    TestCertificate certificate;
    for(const auto& kind : kConnectionKinds) {
        SCOPED_TRACE(kind.why);
        ServerOptions options;
        options.queuedMessagesLimitByPriority = {{0, 1000}};
        SubscribedClients setup(kind, certificate, 2, options);
        ClientProcess& slow = *setup.clients[0];
        ClientProcess& fast = *setup.clients[1];
        SubscribedClients::pause(slow);

        std::vector<std::string> expected;
        std::uint64_t timestamp = 1000;
        // 16 MiB, well beyond what the socket buffers of a stopped reader hold even compressed.
        for(int i = 0; i < 16; ++i) expected.push_back(setup.broadcast(timestamp++, kMiB + i));
        slow.send({{"do", "resume"}});
        for(int i = 0; i < 16; ++i) expected.push_back(setup.broadcast(timestamp++, 64 * 1024 + i));
        ASSERT_TRUE(SubscribedClients::waitForMessage(slow, timestamp - 1));
        for(int i = 0; i < 16; ++i) expected.push_back(setup.broadcast(timestamp++, 100 + i * 1000));
        ASSERT_TRUE(SubscribedClients::waitForMessage(slow, timestamp - 1));
        ASSERT_TRUE(SubscribedClients::waitForMessage(fast, timestamp - 1));

        EXPECT_EQ(SubscribedClients::arrived(slow), expected);
        EXPECT_EQ(SubscribedClients::arrived(fast), expected);
    }
}

// A reader that stops for good never holds the broadcasting thread: its socket takes what its
// buffers hold, a few frames wait in its queue, the rest are dropped at the limit, and the reader
// beside it gets every message. When it reads again it finds whole messages in their order, and a
// message of a priority with room behind them.
TEST(VisualizerFrameWrite, AReaderThatStopsNeverHoldsTheBroadcaster) {
    TestCertificate certificate;
    for(const auto& kind : kConnectionKinds) {
        SCOPED_TRACE(kind.why);
        ServerOptions options;
        options.queuedMessagesLimitByPriority = {{0, 4}, {1, 1000}};
        SubscribedClients setup(kind, certificate, 2, options);
        ClientProcess& stopped = *setup.clients[0];
        ClientProcess& reading = *setup.clients[1];
        SubscribedClients::pause(stopped);

        // 24 MiB, beyond the socket buffers and the queue limit even compressed.
        constexpr int kMessages = 24;
        std::vector<std::string> sent(kMessages);
        std::atomic<bool> done{false};
        std::atomic<bool> readingKeptUp{true};
        std::thread broadcaster([&] {
            // Each message is read by the reading client before the next goes: its queue stays
            // under the limit however slowly it reads, so nothing of its own is dropped.
            for(int i = 0; i < kMessages && readingKeptUp; ++i) {
                sent[i] = setup.broadcast(1000 + i, kMiB);
                readingKeptUp = SubscribedClients::waitForMessage(reading, 1000 + i);
            }
            done = true;
        });
        const bool finished = zel::test::waitUntil([&] { return done.load(); });
        // A broadcaster held by the stopped reader is let go, so that the test can end.
        if(!finished) stopped.send({{"do", "resume"}});
        broadcaster.join();
        ASSERT_TRUE(finished) << "the broadcast waited for a reader that does not read";
        ASSERT_TRUE(readingKeptUp) << "the reading client did not get every message";
        EXPECT_EQ(SubscribedClients::arrived(reading), sent);

        stopped.send({{"do", "resume"}});
        const std::string marker = setup.broadcast(5000, 100, 1);
        ASSERT_TRUE(SubscribedClients::waitForMessage(stopped, 5000));
        std::vector<std::string> got = SubscribedClients::arrived(stopped);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), marker);
        got.pop_back();
        EXPECT_FALSE(got.empty()) << "nothing reached the stopped reader's socket";
        EXPECT_LT(got.size(), sent.size()) << "nothing was dropped for the stopped reader";
        // What did arrive is a run of the messages sent, whole and in their order, gaps allowed.
        std::size_t next = 0;
        for(const auto& line : got) {
            while(next < sent.size() && sent[next] != line) ++next;
            ASSERT_LT(next, sent.size()) << "out of order or damaged: " << line;
            ++next;
        }
    }
}

}  // namespace
