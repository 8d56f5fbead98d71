// What the visualizer server does with frames no well-behaved client library sends: the oracle is
// tests/visualizer/odd_client.py, a client written from RFC 6455 and RFC 7692 on a plain socket.
// Each case must end in the close code the RFCs name, or be answered, and the server must serve
// the next client as before.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "VisualizerFixture.hpp"
#include "zelvio/visualizer/ServerInterface.hpp"

namespace {

using namespace zel::foxglove;
using zel::test::waitUntil;
using zel::test::vis::ClientProcess;
using zel::test::vis::LogCapture;
using nlohmann::json;

const std::string OddClient = std::string(ZELVIO_VISUALIZER_TEST_DIR) + "/odd_client.py";

class OddClientServer {
   public:
    explicit OddClientServer(ServerHandlers<ConnHandle> handlers = {}, const ServerOptions& options = {}) {
        server = ServerFactory::createServer<ConnHandle>("zelvio-test", log.callback(), options);
        server->setHandlers(std::move(handlers));
        server->start("127.0.0.1", 0);
        server->addChannels({ChannelWithoutId{"/frames", "protobuf", "zel.Image", "c2NoZW1h", std::string("protobuf")}});
    }
    ~OddClientServer() {
        server->stop();
    }
    OddClientServer(const OddClientServer&) = delete;
    OddClientServer& operator=(const OddClientServer&) = delete;

    /// Runs one case of the odd client; its report, or null when it printed none in time.
    json run(const std::string& name, const std::string& argument = "") {
        std::vector<std::string> argv{"/usr/bin/python3", OddClient, std::to_string(server->getPort()), name};
        if(!argument.empty()) argv.push_back(argument);
        ClientProcess client(argv);
        json report = client.waitFor([&](const json& e) { return e.value("case", "") == name; });
        EXPECT_EQ(client.finish(), 0) << name;
        return report;
    }

    LogCapture log;
    std::unique_ptr<ServerInterface<ConnHandle>> server;
};

// Each frame breaks the framing rules or is larger than a message the server takes: the server
// answers with a close frame of the code the RFC gives for it and ends the connection, and the
// next client is greeted as ever.
TEST(VisualizerClientFrames, FramesTheProtocolForbidsEndInTheirCloseCode) {
    struct Case {
        const char* name;
        int closeCode;
        const char* why;
    };
    const std::vector<Case> cases{
        {"unmasked", 1002, "a client's frames must be masked"},
        {"reserved-opcode", 1002, "opcode 3 is reserved"},
        {"reserved-bits", 1002, "RSV2 set while no extension defines it"},
        {"orphan-continuation", 1002, "a continuation frame with no message to continue"},
        {"oversized-control", 1002, "a control frame carries at most 125 bytes"},
        {"fragmented-control", 1002, "a control frame cannot be fragmented"},
        {"data-inside-fragments", 1002, "a new data frame before the fragmented message ended"},
        {"text-not-utf8", 1007, "a text message must be UTF-8"},
        {"close-code-invalid", 1002, "999 is no close code a peer may send"},
        {"declared-length-huge", 1009, "a frame declaring a terabyte is refused from its header"},
        {"deflate-bomb", 1009, "64 MiB unpacked from 64 KiB: bounded as it unpacks, not after"},
        {"deflate-bomb-fragmented", 1009, "the same bomb spread over fragments of one message"},
    };
    OddClientServer server;
    for(const auto& c : cases) {
        const json report = server.run(c.name);
        ASSERT_FALSE(report.is_null()) << c.name << ": no report (" << c.why << ")";
        EXPECT_EQ(report["close"], c.closeCode) << c.name << ": " << c.why << "; report " << report.dump();
        EXPECT_TRUE(report["ended"].get<bool>()) << c.name << ": the server must end the connection";
    }
    const json many = server.run("many", "4");
    ASSERT_FALSE(many.is_null());
    EXPECT_EQ(many["greeted"], 4) << "clients after the odd ones are served";
}

// Requests that are odd only in how they travel: compressed, or in fragments with control frames
// between them. Each is read whole and answered (here with the unknown-operation status), and a
// ping in the middle of a message is answered at once.
TEST(VisualizerClientFrames, CompressedAndFragmentedRequestsAreReadWhole) {
    OddClientServer server;
    const json fragmented = server.run("fragments-with-control-frames");
    ASSERT_FALSE(fragmented.is_null());
    EXPECT_EQ(fragmented["pongs"], json::array({"between"})) << "the ping between fragments, and only it, is answered";
    // The statuses name the FNV-1a hash of the op, worked out with python3.
    const auto hasStatus = [](const json& report, const std::string& text) {
        for(const auto& line : report["texts"]) {
            const json message = json::parse(line.get<std::string>());
            if(message.value("op", "") == "status" && message.value("message", "") == text) return true;
        }
        return false;
    };
    EXPECT_TRUE(hasStatus(fragmented, "Unknown operation: 3393831204")) << "op \"fragmented\": " << fragmented.dump();

    // Unpacked just under the transport's limit on a message (32,000,000 bytes): still read and
    // answered.
    const json large = server.run("deflated-request", std::to_string(32'000'000 - 1024));
    ASSERT_FALSE(large.is_null());
    EXPECT_EQ(large["close"], nullptr) << large.dump();
    EXPECT_TRUE(hasStatus(large, "Unknown operation: 344942316")) << "op \"deflated\": " << large.dump();
}

// A client that subscribed and then closes its socket in the middle of a frame: the server sees
// the connection end, takes its subscription back, and serves the next client.
TEST(VisualizerClientFrames, AClientClosingMidFrameIsTakenOffItsSubscriptions) {
    std::mutex mutex;
    std::vector<std::string> calls;
    ServerHandlers<ConnHandle> handlers;
    handlers.onSubscribe = [&](ChannelId, ConnHandle) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.emplace_back("subscribe");
    };
    handlers.onUnsubscribe = [&](ChannelId, ConnHandle) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.emplace_back("unsubscribe");
    };
    OddClientServer server(std::move(handlers));
    ASSERT_FALSE(server.run("cut-mid-frame").is_null());
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return calls == std::vector<std::string>{"subscribe", "unsubscribe"};
    }));
    const json many = server.run("many", "2");
    ASSERT_FALSE(many.is_null());
    EXPECT_EQ(many["greeted"], 2);
}

// A client that sends faster than the server handles its requests (here the server's one worker
// is held by the test's subscribe handler) and sends much: twenty requests of 8 MB each. The server
// stops reading that client while one of them waits, so the client's sends wait in the sockets'
// buffers (on loopback up to 32 MiB on the receiving side and 4 MiB on the sending one) instead of
// in the server; once the worker is free every request is read and answered, nothing dropped.
// Before, the server read all twenty at once, kept eight (64 MiB, the bound of the queue every
// client shares) and dropped the rest unanswered.
TEST(VisualizerClientFrames, AFloodingClientWaitsForTheServerAndLosesNothing) {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    ServerHandlers<ConnHandle> handlers;
    handlers.onSubscribe = [&](ChannelId, ConnHandle) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return release; });
    };
    handlers.onUnsubscribe = [](ChannelId, ConnHandle) {};
    OddClientServer server(std::move(handlers));
    ClientProcess client({"/usr/bin/python3", OddClient, std::to_string(server.server->getPort()), "flood"});
    const json held = client.waitFor([](const json& e) { return e.value("case", "") == "flood"; });
    ASSERT_FALSE(held.is_null());
    // One request waiting in the server, about 36 MiB in the sockets' buffers, the rest unsent.
    EXPECT_LE(held["sent"].get<int>(), 6) << "the server read on while its worker was held: " << held.dump();
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    client.send(json("go"));
    const json report = client.waitFor([](const json& e) { return e.value("case", "") == "flood-answered"; }, zel::test::patience() * 2);
    ASSERT_FALSE(report.is_null());
    EXPECT_TRUE(report["last"].get<bool>()) << "the request after the flood is answered";
    EXPECT_EQ(report["flood"].get<int>(), 20) << report.dump();
    EXPECT_EQ(server.log.count("Callback queue full"), 0u);
    EXPECT_EQ(client.finish(), 0);
    const json many = server.run("many", "2");
    ASSERT_FALSE(many.is_null());
    EXPECT_EQ(many["greeted"], 2);
}

// A client that calls a service again and again and never reads: the answers (1 MiB each, a
// hundred of them) are not all queued for it. Past 64 MiB unread the server drops what it sends
// that client and logs it once; once the client reads, its next call is answered. Before, every
// answer waited, without end for a client that went on calling.
TEST(VisualizerClientFrames, AnswersToAClientThatDoesNotReadAreBounded) {
    constexpr int Calls = 100;
    std::atomic<int> answered{0};
    std::atomic<ServerInterface<ConnHandle>*> serverPtr{nullptr};
    ServerHandlers<ConnHandle> handlers;
    handlers.onServiceRequest = [&](const ServiceResponse& request, ConnHandle hdl) {
        serverPtr.load()->sendServiceResponse(hdl, ServiceResponse{request.serviceId, request.callId, "raw", std::vector<std::uint8_t>(1 << 20, 0x5a)});
        ++answered;
    };
    ServerOptions options;
    options.capabilities = {CAPABILITY_SERVICES};
    OddClientServer server(std::move(handlers), options);
    serverPtr = server.server.get();
    ASSERT_EQ(server.server->addServices({ServiceWithoutId{"/big", "zel.Big", std::nullopt, std::nullopt, std::string("rq"), std::string("rs")}}),
              (std::vector<ServiceId>{1}));
    ClientProcess client({"/usr/bin/python3", OddClient, std::to_string(server.server->getPort()), "unread-replies", std::to_string(Calls)});
    ASSERT_FALSE(client.waitFor([](const json& e) { return e.value("case", "") == "unread-replies"; }).is_null());
    ASSERT_TRUE(waitUntil([&] { return answered == Calls; }, zel::test::patience() * 2)) << answered << " calls handled";
    EXPECT_TRUE(server.log.waitFor("unread; dropping replies until it reads"));
    EXPECT_EQ(server.log.count("dropping replies"), 1u) << "one line for one run of drops";
    client.send(json("go"));
    const json report = client.waitFor([](const json& e) { return e.value("case", "") == "unread-replies-read"; }, zel::test::patience() * 2);
    ASSERT_FALSE(report.is_null());
    EXPECT_TRUE(report["last"].get<bool>()) << "the call after reading is answered: " << report.dump();
    // 64 MiB may wait on the connection, a few more in the sockets' buffers on both sides.
    EXPECT_LE(report["bytes"].get<std::int64_t>(), (std::int64_t{64} + 16) << 20) << report.dump();
    EXPECT_LT(report["answers"].get<int>(), Calls) << report.dump();
    EXPECT_EQ(client.finish(), 0);
}

// A connection that never completes its opening handshake (nothing sent, or half a request head)
// is ended by the server, not held for ever; many clients opening at once are all greeted.
TEST(VisualizerClientFrames, SilentConnectionsEndAndManyClientsAreGreeted) {
    OddClientServer server;
    for(const char* name : {"silent", "half-handshake"}) {
        const json report = server.run(name);
        ASSERT_FALSE(report.is_null()) << name;
        EXPECT_TRUE(report["ended"].get<bool>()) << name << ": " << report.dump();
    }
    const json many = server.run("many", "100");
    ASSERT_FALSE(many.is_null());
    EXPECT_EQ(many["greeted"], 100);
}

}  // namespace
