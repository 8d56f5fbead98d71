// What the server writes to a client's socket: frames of every length class, text frames between
// them, queued behind a reader that has stopped, then read at once. The server hands the socket all
// of its queued frames as one gather list and the socket takes what its buffer holds, so a write
// ends anywhere inside a frame and the next one goes on from there. The oracles: npm ws parses the
// frames (a length, a boundary or an order gone wrong breaks the stream or a message), node's
// crypto hashes each message as it arrived and OpenSSL hashes each as it was sent.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "VisualizerFixture.hpp"
#include "support/SyntheticBlob.hpp"
#include "zelvio/visualizer/ServerInterface.hpp"

namespace {

using namespace zel::foxglove;
using zel::test::sha256Hex;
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
