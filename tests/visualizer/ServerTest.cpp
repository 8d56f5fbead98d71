// The visualizer server end to end against independent clients: the protocol's own client class
// (npm @foxglove/ws-protocol over npm ws, under node), npm ws alone for raw frames and handshakes,
// and python3-websockets as a second client library. Everything runs on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <mutex>

#include "VisualizerFixture.hpp"
#include "zelvio/visualizer/ServerInterface.hpp"

namespace {

using namespace zel::foxglove;
using zel::test::patience;
using zel::test::waitUntil;
using zel::test::vis::ClientProcess;
using zel::test::vis::LogCapture;
using zel::test::vis::startNodeClient;
using nlohmann::json;

/// What the server's callbacks saw, readable from the test thread.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    ConnHandle lastHandle;

    // Stores a handle only when it refers to something: calls made without one pass an empty
    // handle, which counts as expired, so they leave lastHandle as it was.
    void add(const std::string& call, ConnHandle hdl = {}) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
        if(!hdl.expired()) lastHandle = hdl;
    }
    // Takes the lock afresh inside the polled condition and not around the wait. Holding it for
    // the whole wait would block add() in the callback, and the awaited entry could never arrive.
    bool waitFor(const std::string& call) {
        return waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return std::find(calls.begin(), calls.end(), call) != calls.end();
        });
    }
    std::size_t count(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
    // Returns a copy made under the lock, so a test can pass it to sendMessage while callbacks go
    // on recording.
    ConnHandle handle() {
        std::lock_guard<std::mutex> lock(mutex);
        return lastHandle;
    }
};

// Runs one server for the length of a test: started by the constructor, stopped by the destructor.
// Handlers that capture test locals by reference need those locals declared before the TestServer,
// because locals are destroyed in reverse order and the server has to stop before what its
// callbacks touch goes away.
class TestServer {
   public:
    explicit TestServer(const ServerOptions& options, ServerHandlers<ConnHandle> handlers = {}) {
        // The handlers are set before start(), so no connection can be accepted while they are
        // missing. Port 0 lets the system pick a free port, which getPort() then reports; a fixed
        // number could collide with another test running on the machine.
        server = ServerFactory::createServer<ConnHandle>("zelvio-test", log.callback(), options);
        server->setHandlers(std::move(handlers));
        server->start("127.0.0.1", 0);
    }
    ~TestServer() {
        server->stop();
    }
    std::string url() {
        return std::string(options().tlsEnabled ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server->getPort());
    }
    ServerOptions& options() {
        return opts;
    }

    // Declared before the server so that it is destroyed after it: the server holds a callback
    // into this log and still writes lines while it stops.
    LogCapture log;
    std::unique_ptr<ServerInterface<ConnHandle>> server;

   private:
    ServerOptions opts;
};

ChannelWithoutId channel(const std::string& topic) {
    return ChannelWithoutId{topic, "protobuf", "zel.Image", "c2NoZW1h", std::string("protobuf")};
}

ServiceWithoutId service(const std::string& name) {
    return ServiceWithoutId{name, "zel.Call", ServiceRequestDefinition{"json", "Req", "jsonschema", "{}"}, std::nullopt, std::nullopt, std::string("{}")};
}

// True once the client has reported a status with exactly this message, false when the wait runs
// out. The two client modes report differently: the protocol client gives a parsed "status" event,
// the raw one gives the frame's text, which is parsed here. Texts without a "message", such as the
// greeting, count as an empty message and do not match.
bool hasStatus(ClientProcess& client, const std::string& text) {
    return !client
                .waitFor([&](const json& e) {
                    if(e.value("event", "") == "status") return e["status"].value("message", "") == text;
                    if(e.value("event", "") == "text") return json::parse(e["text"].get<std::string>()).value("message", "") == text;
                    return false;
                })
                .is_null();
}

TEST(VisualizerServer, GreetingAdvertiseAndServicesThroughTheProtocolClient) {
    ServerOptions options;
    options.capabilities = {CAPABILITY_SERVICES, CAPABILITY_ASSETS};
    options.supportedEncodings = {"json"};
    options.metadata = {{"device", "emulated"}};
    options.sessionId = "s1";
    TestServer server(options);
    EXPECT_TRUE(server.log.contains("Server running without TLS"));
    EXPECT_TRUE(server.log.contains("WebSocket server listening at ws://127.0.0.1:" + std::to_string(server.server->getPort())));
    // Ids are handed out in the order of the vector, starting at 1. Channels and services count
    // separately, which is why the first service below gets id 1 as well.
    const auto ids = server.server->addChannels({channel("/left"), channel("/right")});
    EXPECT_EQ(ids, (std::vector<ChannelId>{1, 2}));
    EXPECT_EQ(server.server->addServices({service("/reboot")}), (std::vector<ServiceId>{1}));

    auto client = startNodeClient(server.url(), "protocol");
    const json info = client->waitForEvent("serverInfo");
    ASSERT_FALSE(info.is_null());
    EXPECT_EQ(info["info"]["name"], "zelvio-test");
    EXPECT_EQ(info["info"]["capabilities"], json({"services", "assets"}));
    EXPECT_EQ(info["info"]["metadata"], json({{"device", "emulated"}}));
    EXPECT_EQ(info["info"]["sessionId"], "s1");
    const json advertise = client->waitForEvent("advertise");
    ASSERT_FALSE(advertise.is_null());
    ASSERT_EQ(advertise["channels"].size(), 2u);
    const json services = client->waitForEvent("advertiseServices");
    ASSERT_EQ(services["services"].size(), 1u);
    EXPECT_EQ(services["services"][0]["name"], "/reboot");

    // Channels added and removed later reach the connected client; ids are never reused.
    EXPECT_EQ(server.server->addChannels({channel("/depth")}), (std::vector<ChannelId>{3}));
    // The list holds a duplicate and an id that was never assigned. The server passes it on as
    // given, so the client is expected to see 2, 2 and 99.
    server.server->removeChannels({2, 2, 99});
    const json unadvertise = client->waitForEvent("unadvertise");
    EXPECT_EQ(unadvertise["channelIds"], json({2, 2, 99}));
    // Channel 2 is gone by now, yet the new channel gets 4 and not 2. A client that still holds a
    // subscription to the old id can therefore not end up with another topic's data.
    EXPECT_EQ(server.server->addChannels({channel("/again")}), (std::vector<ChannelId>{4}));
    // Services differ from channels here: the unknown id 5 is filtered out, and the client hears
    // of service 1 alone.
    server.server->removeServices({1, 5});
    EXPECT_EQ(client->waitForEvent("unadvertiseServices")["serviceIds"], json({1}));
}

TEST(VisualizerServer, GreetingTextIsCompactWithSortedKeys) {
    ServerOptions options;
    TestServer server(options);
    // The last field is the optional one that channel() fills in. Left at nullopt it must not
    // appear in the advertised JSON at all, neither as null nor as an empty string, as the exact
    // text for "/a" below shows.
    server.server->addChannels({ChannelWithoutId{"/a", "json", "S", "{}", std::nullopt}});
    auto client = startNodeClient(server.url(), "raw");
    // A lambda called on the spot, so that the collected list can be const. It waits for
    // advertiseServices, the last of the three greeting texts, before it copies the events;
    // copying earlier could catch a greeting that is still arriving. Should the wait run out, the
    // size check below fails.
    const auto texts = [&] {
        client->waitFor([](const json& e) { return e.value("event", "") == "text" && e["text"].get<std::string>().find("advertiseServices") != std::string::npos; });
        std::vector<std::string> out;
        for(const auto& e : client->events()) {
            if(e.value("event", "") == "text") out.push_back(e["text"]);
        }
        return out;
    }();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], R"({"capabilities":[],"metadata":{},"name":"zelvio-test","op":"serverInfo","sessionId":"","supportedEncodings":[]})");
    EXPECT_EQ(texts[1], R"({"channels":[{"encoding":"json","id":1,"schema":"{}","schemaName":"S","topic":"/a"}],"op":"advertise"})");
    EXPECT_EQ(texts[2], R"({"op":"advertiseServices","services":[]})");
    for(const auto& text : texts) EXPECT_EQ(text, zel::test::vis::pythonSortedDump(text));
}

TEST(VisualizerServer, SubscribeDeliversMessageDataWithTheClientsSubscriptionId) {
    Recorder recorder;
    ServerHandlers<ConnHandle> handlers;
    // These run while the server handles a client's request, so they do no more than record the
    // call. The handle saved here is what sendMessage later uses to address this one client.
    handlers.onSubscribe = [&](ChannelId id, ConnHandle hdl) { recorder.add("subscribe " + std::to_string(id), hdl); };
    handlers.onUnsubscribe = [&](ChannelId id, ConnHandle hdl) { recorder.add("unsubscribe " + std::to_string(id), hdl); };
    ServerOptions options;
    TestServer server(options, handlers);
    server.server->addChannels({channel("/left"), channel("/right")});

    auto client = startNodeClient(server.url(), "protocol");
    ASSERT_FALSE(client->waitForEvent("advertise").is_null());
    // The client library picks the subscription id, and its "subscribed" event tells the test
    // which. That event speaks for the client side only; the recorder shows that the server has
    // handled the request. Broadcasting before that could find no subscriber, and the message
    // would be lost.
    client->send({{"do", "subscribe"}, {"channelId", 2}});
    const json subscribed = client->waitForEvent("subscribed");
    ASSERT_TRUE(recorder.waitFor("subscribe 2"));

    const std::vector<std::uint8_t> payload{0xDE, 0xAD, 0xBE, 0xEF};
    server.server->broadcastMessage(1, 5, payload.data(), payload.size(), 0);  // not subscribed: nothing
    server.server->broadcastMessage(2, 0x0102030405060708ull, payload.data(), payload.size(), 0);
    const json message = client->waitForEvent("message");
    ASSERT_FALSE(message.is_null());
    EXPECT_EQ(message["subscriptionId"], subscribed["subscriptionId"]);
    // Compared as decimal text because the value, 72623859790382856, lies above 2^53, where a
    // JavaScript or JSON number held as a double loses its low digits. Its eight bytes all differ,
    // so a swapped byte order would show as well.
    EXPECT_EQ(message["timestamp"], std::to_string(0x0102030405060708ull));
    EXPECT_EQ(message["hex"], "deadbeef");

    // sendMessage to the one client, then unsubscribe: reported once, and the next message is not sent.
    server.server->sendMessage(recorder.handle(), 2, 9, payload.data(), 0, 0);
    EXPECT_FALSE(client->waitFor([](const json& e) { return e.value("event", "") == "message" && e["timestamp"] == "9"; }).is_null());
    // The client unsubscribes by its own subscription id, while the callback is given the channel
    // id. The recorded "unsubscribe 2" thus shows that the server mapped the one back to the
    // other.
    client->send({{"do", "unsubscribe"}, {"subscriptionId", subscribed["subscriptionId"]}});
    ASSERT_TRUE(recorder.waitFor("unsubscribe 2"));
    EXPECT_EQ(recorder.count("unsubscribe 2"), 1u);
}

TEST(VisualizerServer, MessageDataHeaderBytesOnTheWire) {
    ServerHandlers<ConnHandle> handlers;
    std::atomic<bool> subscribed{false};
    handlers.onSubscribe = [&](ChannelId, ConnHandle) { subscribed = true; };
    ServerOptions options;
    TestServer server(options, handlers);
    server.server->addChannels({channel("/left")});
    auto client = startNodeClient(server.url(), "raw");
    ASSERT_FALSE(client->waitForEvent("open").is_null());
    // Sent as raw text because the protocol client chooses subscription ids itself. 16909060 is
    // 0x01020304: four different bytes, so the order they take in the frame is visible.
    client->send({{"do", "sendText"}, {"text", R"({"op":"subscribe","subscriptions":[{"id":16909060,"channelId":1}]})"}});
    ASSERT_TRUE(waitUntil([&] { return subscribed.load(); }));
    // A null pointer is allowed together with size 0; the frame then holds the 13-byte header and
    // nothing more.
    server.server->broadcastMessage(1, 1, nullptr, 0, 0);
    const json frame = client->waitForEvent("binary");
    // Opcode 1, subscription id 0x01020304 and timestamp 1, little-endian; a 13-byte frame.
    EXPECT_EQ(frame["hex"], "01040302010100000000000000");
}

// One broadcast to several clients shares one copy of the payload; each frame still carries its
// client's own subscription id. 70,000 bytes need the 64-bit length form of the frame header.
TEST(VisualizerServer, BroadcastFramesShareThePayloadWithTheirOwnSubscriptionIds) {
    ServerHandlers<ConnHandle> handlers;
    std::atomic<int> subscriptions{0};
    handlers.onSubscribe = [&](ChannelId, ConnHandle) { ++subscriptions; };
    ServerOptions options;
    TestServer server(options, handlers);
    server.server->addChannels({channel("/left")});
    // One small id and one with four different bytes. The first shows that the upper bytes are
    // zero, the second that the byte order is right; being unequal, they also reveal a header that
    // went to the wrong client.
    const std::vector<std::uint32_t> ids{7, 0x0A0B0C0D};
    std::vector<std::unique_ptr<ClientProcess>> clients;
    for(const auto id : ids) {
        clients.push_back(startNodeClient(server.url(), "raw"));
        ASSERT_FALSE(clients.back()->waitForEvent("open").is_null());
        clients.back()->send({{"do", "sendText"}, {"text", R"({"op":"subscribe","subscriptions":[{"id":)" + std::to_string(id) + R"(,"channelId":1}]})"}});
    }
    // Both subscriptions have to be registered before the first broadcast, or it would reach one
    // client and the other would wait in vain for round 0.
    ASSERT_TRUE(waitUntil([&] { return subscriptions == static_cast<int>(ids.size()); }));
    std::vector<std::uint8_t> payload(70000);
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte
    // 256 is 1792 + 1, which is 1 after the cast. A block that was shifted, repeated or left out
    // on its way would therefore not match.
    for(std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::string payloadHex;
    static const char digits[] = "0123456789abcdef";
    for(const auto byte : payload) {
        payloadHex.push_back(digits[byte >> 4]);
        payloadHex.push_back(digits[byte & 15]);
    }
    for(int round = 0; round < 3; ++round) {
        // The round number serves as the timestamp, which lets the test tell apart three frames
        // that otherwise carry the same payload.
        server.server->broadcastMessage(1, static_cast<std::uint64_t>(round), payload.data(), payload.size(), 0);
        for(std::size_t c = 0; c < clients.size(); ++c) {
            char roundHex[3];
            std::snprintf(roundHex, sizeof roundHex, "%02x", round);
            // In the hex text the opcode takes digits 0 and 1, the subscription id digits 2 to 9,
            // and the timestamp starts at digit 10. Its lowest byte comes first, so in round 2
            // digits 10 and 11 read "02".
            const json frame = clients[c]->waitFor([&](const json& e) {
                return e.value("event", "") == "binary" && e["hex"].get<std::string>().compare(10, 2, roundHex) == 0;
            });
            ASSERT_FALSE(frame.is_null());
            // Room for 26 hex digits, two for each of the 13 header bytes, and the terminator. For
            // id 7 in round 2 the text is 01, then 07000000, then 02 followed by fourteen zeros.
            char header[27];
            const std::uint32_t id = ids[c];
            std::snprintf(header, sizeof header, "01%02x%02x%02x%02x%02x00000000000000", id & 0xFF, (id >> 8) & 0xFF, (id >> 16) & 0xFF, id >> 24, round);
            const std::string hex = frame["hex"].get<std::string>();
            // 2 * (13 + 70000) gives 140026 digits. This has to be an ASSERT, since the
            // comparisons after it index into the text and rely on its length.
            ASSERT_EQ(hex.size(), 2 * (13 + payload.size())) << "client " << c << " round " << round;
            EXPECT_EQ(hex.substr(0, 26), header) << "client " << c << " round " << round;
            // Compared inside EXPECT_TRUE so that a mismatch prints the client and the round, not
            // two strings of 140,000 digits.
            EXPECT_TRUE(hex.compare(26, std::string::npos, payloadHex) == 0) << "client " << c << " round " << round;
        }
    }
}

TEST(VisualizerServer, RequestRefusalsAnswerWithErrorStatuses) {
    ServerHandlers<ConnHandle> handlers;
    // These handlers do nothing, but they have to be there: without them the requests would be
    // refused for a missing handler before their content is looked at. onUnsubscribe and the
    // parameter handler stay unset on purpose, because two of the cases below expect exactly that
    // refusal.
    handlers.onSubscribe = [](ChannelId, ConnHandle) {};
    handlers.onClientAdvertise = [](const ClientAdvertisement&, ConnHandle) {};
    handlers.onClientMessage = [](const ClientMessage&, ConnHandle) {};
    ServerOptions options;
    // Parameters are announced although no callback serves them, while services and assets are not
    // announced. The cases use this to tell the "capability is missing" answer from the "handler
    // function is missing" one.
    options.capabilities = {CAPABILITY_CLIENT_PUBLISH, CAPABILITY_PARAMETERS};
    // The pattern accepts any topic, so the refusal of the 2000-character topic can come from its
    // length alone.
    options.clientTopicWhitelist = {std::regex(".*")};
    TestServer server(options, handlers);
    auto client = startNodeClient(server.url(), "raw");
    ASSERT_FALSE(client->waitForEvent("open").is_null());

    // Seventy open brackets that are never closed, so the text is broken JSON too. The expected
    // answer names the depth, which shows that the nesting check comes before any syntax error is
    // reported.
    std::string deep;
    for(int i = 0; i < 70; ++i) deep += "[";
    std::string longTopic(2000, 't');
    // Unknown members such as "padding" do not make a request invalid; the server answers for the
    // subscription. Channels 77, 78 and 79 are each used by one case, so an answer to one of them
    // cannot satisfy the wait of another.
    std::string wide = R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":78}],"padding":[)";
    for(int i = 0; i < 1'000'000; ++i) wide += i == 0 ? "{}" : ",{}";
    wide += "]}";
    // The string value starts with an escaped quote and goes on with 70 opening brackets. A depth
    // count that took the escaped quote for the end of the string would count them all, exceed 64
    // and refuse a request that is nested only three deep.
    const std::string bracketsInText = R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":79}],"note":"\")" + std::string(70, '[') + R"("})";
    // For a binary case `frame` holds hex digits that the client turns into bytes; otherwise it is
    // the text to send as it stands. `why` is printed when the case fails.
    struct Case {
        std::string frame;
        bool binary;
        std::string status;
        const char* why;
    };
    const std::vector<Case> cases{
        {R"({"op":""})", false, "Unknown operation: 2166136261", "empty op: the hash, never the text"},
        {R"({"op":"getParameters","parameterNames":[]})", false, "Operation 'getParameters' not supported as server handler function is missing",
         "capability announced, callback missing"},
        {R"({"op":"fetchAsset","uri":"x","requestId":1})", false, "Operation 'fetchAsset' not supported as server capability 'assets' is missing",
         "capability check first"},
        {R"({"op":"unsubscribe","subscriptionIds":[]})", false, "Operation 'unsubscribe' not supported as server handler function is missing",
         "no capability needed, callback missing"},
        {"", true, "Received an empty binary message", "empty binary frame"},
        {"03", true, "Unrecognized client opcode 3", "unknown binary opcode"},
        {"0200", true, "Binary operation '2' not supported as server capability 'services' is missing", "service call without the capability"},
        {"01010000", true, "Invalid message length 4", "client message shorter than 5 bytes"},
        {R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":77}]})", false, "Channel 77 is not available; ignoring subscription",
         "subscription to an unknown channel"},
        {R"({"op":"subscribe"})", false, "[json.exception.out_of_range.403] key 'subscriptions' not found (op: subscribe)", "missing key"},
        {R"({"op":"advertise","channels":[{"id":4,"topic":")" + longTopic + R"(","encoding":"json","schemaName":"s"}]})", false,
         "Can't advertise channel 4, topic longer than 1024 bytes", "topic over the cap, before any pattern runs"},
        {deep, false, "JSON nested deeper than 64 levels", "nesting beyond 64 levels"},
        {wide, false, "Channel 78 is not available; ignoring subscription",
         "a million objects in one array (3 MB) are read in one pass: a parse that looked over the array at the end of each object held the worker for minutes"},
        {bracketsInText, false, "Channel 79 is not available; ignoring subscription", "brackets inside a string, after an escaped quote, are no nesting"},
        {"hello", false, "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: 'h'",
         "not JSON"},
        {"{}", false, "[json.exception.out_of_range.403] key 'op' not found", "an object without an op"},
        {R"({"op":5})", false, "[json.exception.type_error.302] type must be string, but is number", "an op that is no text"},
        {"[1,2]", false, "[json.exception.type_error.304] cannot use at() with array", "an array, not an object"},
    };
    // All cases go through one connection, one after the other. A refusal must therefore leave the
    // connection open and usable, or the cases after it would fail too.
    for(const auto& c : cases) {
        if(c.binary) {
            client->send({{"do", "sendBinary"}, {"hex", c.frame}});
        } else {
            client->send({{"do", "sendText"}, {"text", c.frame}});
        }
        EXPECT_TRUE(hasStatus(*client, c.status)) << c.why;
    }
    // 64 levels are still read (the request then fails on its content, not its depth).
    std::string sixtyFour = R"({"op":"subscribe","subscriptions":)";
    // The object itself is the first level and the 63 arrays make 64, exactly the limit. The
    // server goes on to read a field from the first entry of "subscriptions", finds an array where
    // it needs an object, and that error comes back with the op added.
    for(int i = 0; i < 63; ++i) sixtyFour += "[";
    for(int i = 0; i < 63; ++i) sixtyFour += "]";
    sixtyFour += "}";
    client->send({{"do", "sendText"}, {"text", sixtyFour}});
    EXPECT_TRUE(hasStatus(*client, "[json.exception.type_error.305] cannot use operator[] with a string argument with array (op: subscribe)"));
}

TEST(VisualizerServer, ClientWithoutTheSubprotocolGets400) {
    ServerOptions options;
    TestServer server(options);
    for(const json& protocols : {json::array(), json({"other.v1"})}) {
        auto client = startNodeClient(server.url(), "raw", {{"protocols", protocols}});
        // The npm ws library emits this event when the server answers the upgrade with something
        // other than 101, so the refusal is seen as plain HTTP, before any WebSocket frame.
        const json response = client->waitForEvent("unexpected-response");
        ASSERT_FALSE(response.is_null()) << protocols;
        EXPECT_EQ(response["status"], 400);
        EXPECT_EQ(response["server"], "WebSocket++/0.8.3-dev");
    }
    EXPECT_TRUE(server.log.contains(" which did not declare support for subprotocol foxglove.websocket.v1"));
    // Offered among others, in any place, it is chosen.
    auto client = startNodeClient(server.url(), "raw", {{"protocols", {"other.v1", "foxglove.websocket.v1"}}});
    EXPECT_EQ(client->waitForEvent("open")["protocol"], "foxglove.websocket.v1");
}

TEST(VisualizerServer, PerMessageDeflateNegotiatedOnlyWhenOffered) {
    ServerHandlers<ConnHandle> handlers;
    std::atomic<int> subscriptions{0};
    handlers.onSubscribe = [&](ChannelId, ConnHandle) { ++subscriptions; };
    ServerOptions options;
    options.compressMessages = true;
    TestServer server(options, handlers);
    server.server->addChannels({channel("/left")});
    // The server has compression enabled in both passes; the client's offer alone decides whether
    // the extension is agreed on. The second pass shows that a client without it still gets frames
    // it can read.
    for(const bool deflate : {true, false}) {
        auto client = startNodeClient(server.url(), "raw", {{"perMessageDeflate", deflate}});
        const json open = client->waitForEvent("open");
        ASSERT_FALSE(open.is_null());
        EXPECT_EQ(open["extensions"].get<std::string>().find("permessage-deflate") != std::string::npos, deflate);
        // The counter runs on across both clients, so the wait is for a value above the one seen
        // before this subscribe. Waiting for "at least 1" would succeed at once in the second
        // pass.
        const int before = subscriptions;
        client->send({{"do", "sendText"}, {"text", R"({"op":"subscribe","subscriptions":[{"id":7,"channelId":1}]})"}});
        ASSERT_TRUE(waitUntil([&] { return subscriptions > before; }));
        // A run of equal bytes shrinks well under deflate. The client reports the frame after
        // inflating it, so both passes expect the same 13 + 4096 = 4109 bytes, or 8218 hex digits.
        const std::vector<std::uint8_t> payload(4096, 0x5A);
        server.server->broadcastMessage(1, 2, payload.data(), payload.size(), 0);
        const json frame = client->waitForEvent("binary");
        ASSERT_FALSE(frame.is_null());
        EXPECT_EQ(frame["hex"].get<std::string>().size(), 2 * (13 + payload.size()));
        client->send({{"do", "close"}});
        client->waitForEvent("close");
    }
}

TEST(VisualizerServer, StalledClientMakesDropsAndOneRateLimitedReport) {
    Recorder recorder;
    ServerHandlers<ConnHandle> handlers;
    handlers.onSubscribe = [&](ChannelId id, ConnHandle hdl) { recorder.add("subscribe " + std::to_string(id), hdl); };
    ServerOptions options;
    // Keys are priorities, values the number of messages that may wait. The test sends with
    // priority 1, so three waiting messages are enough to make the next one drop.
    options.queuedMessagesLimitByPriority = {{0, 10}, {1, 3}};
    TestServer server(options, handlers);
    server.server->addChannels({channel("/big")});
    auto client = startNodeClient(server.url(), "protocol", {{"quietMessages", true}});
    ASSERT_FALSE(client->waitForEvent("advertise").is_null());
    client->send({{"do", "subscribe"}, {"channelId", 1}});
    ASSERT_TRUE(recorder.waitFor("subscribe 1"));
    client->send({{"do", "pause"}});
    // The flood must not start before the client has confirmed that it stopped reading; until then
    // it would still empty the queue.
    ASSERT_FALSE(client->waitForEvent("paused").is_null());

    // The client reads nothing: its queue fills, then messages are dropped; the first drop only
    // starts the report clock, a later one past 2.5 s is reported (seen first in the server log).
    const std::vector<std::uint8_t> payload(1 << 20, 0x11);
    int sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + patience();
    while(!server.log.contains("Message dropped, priority level: 1") && std::chrono::steady_clock::now() < deadline) {
        server.server->broadcastMessage(1, static_cast<std::uint64_t>(sent), payload.data(), payload.size(), 1);
        ++sent;
        // The pause spreads the sends over time. Since the report needs a drop more than 2.5 s
        // after the first one, the loop has to run for about 125 rounds beyond that first drop;
        // sending without a pause would only burn through messages faster.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(server.log.contains("Message dropped, priority level: 1"));
    // Many messages have been dropped by now, yet a single line is expected: the report is limited
    // by time, not written per drop.
    EXPECT_EQ(server.log.count("Message dropped, priority level: 1"), 1u);

    client->send({{"do", "resume"}});
    // The status was queued for a client that was not reading, so it can be seen only after the
    // resume.
    EXPECT_TRUE(hasStatus(*client, "Message dropped, priority level: 1"));
    client->send({{"do", "count"}});
    const json count = client->waitForEvent("count");
    // What arrived must be less than what was sent, which shows that messages were really dropped
    // and not merely delayed.
    EXPECT_LT(count["messages"].get<int>(), sent);
}

/// Bytes the kernel holds for TCP sockets of this network namespace whose local or remote port is
/// `port`: what has been written to them and not yet read by the peer.
std::uint64_t bytesInTheKernel(std::uint16_t port) {
    // The first line of the table is a heading and is skipped. If the table cannot be opened, the
    // loop does not run and the result is 0.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    std::uint64_t total = 0;
    while(std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        // Addresses are written as hex with the port after the colon: "0100007F:1F90" gives
        // 0x1F90, which is 8080.
        const auto portOf = [](const std::string& address) { return std::stoul(address.substr(address.find(':') + 1), nullptr, 16); };
        // On loopback both ends of a connection have a row of their own, one with the port as
        // local and one with it as remote. Taking both counts bytes still held by the sender as
        // well as bytes the receiver has not read.
        if(portOf(local) != port && portOf(remote) != port) continue;
        const auto colon = queues.find(':');
        // The column holds the send queue and the receive queue, both in hex: "00000010:00000020"
        // adds 16 + 32 = 48.
        total += std::stoull(queues.substr(0, colon), nullptr, 16) + std::stoull(queues.substr(colon + 1), nullptr, 16);
    }
    return total;
}

// The queue limit counts the frames waiting behind the write in progress, not the frame being
// written: with a limit of 3 and one large frame stuck in the socket of a client that reads
// nothing, three more messages wait and the fourth is dropped.
TEST(VisualizerServer, TheFrameBeingWrittenDoesNotCountAsQueued) {
    Recorder recorder;
    ServerHandlers<ConnHandle> handlers;
    handlers.onSubscribe = [&](ChannelId id, ConnHandle hdl) { recorder.add("subscribe " + std::to_string(id), hdl); };
    ServerOptions options;
    options.queuedMessagesLimitByPriority = {{0, 3}, {1, 100}};
    TestServer server(options, handlers);
    server.server->addChannels({channel("/big")});
    // With this option the message events carry the payload's length in "bytes", without the
    // 13-byte header. The sizes identify the messages below.
    auto client = startNodeClient(server.url(), "protocol", {{"briefMessages", true}});
    ASSERT_FALSE(client->waitForEvent("advertise").is_null());
    client->send({{"do", "subscribe"}, {"channelId", 1}});
    ASSERT_TRUE(recorder.waitFor("subscribe 1"));
    client->send({{"do", "pause"}});
    ASSERT_FALSE(client->waitForEvent("paused").is_null());
    const auto port = server.server->getPort();
    // Taken once the client is paused and before anything large is sent; growth beyond this value
    // is the sign that the big frame has reached the socket.
    const auto idle = bytesInTheKernel(port);

    // Larger than what the kernel buffers on loopback: its write cannot end while the client waits.
    const std::vector<std::uint8_t> big(32 << 20, 0x22);
    server.server->broadcastMessage(1, 1, big.data(), big.size(), 0);
    // Without this wait the big frame might still sit in the queue when the small ones arrive. It
    // would then take one of the three places, and only two small messages would get through.
    ASSERT_TRUE(waitUntil([&] { return bytesInTheKernel(port) > idle; })) << "the large frame's write started";
    const std::vector<std::uint8_t> small(100, 0x33);
    // Five are sent against a limit of three: the first three wait behind the big frame, the last
    // two are dropped.
    for(int i = 0; i < 5; ++i) server.server->broadcastMessage(1, 2, small.data(), small.size(), 0);
    // The last message, of a priority with room, marks the end of what was queued.
    const std::vector<std::uint8_t> last(7, 0x44);
    // Priority 1 allows 100 waiting messages, so this one is accepted behind the three. Its size
    // of 7 occurs nowhere else, and once it has arrived no earlier message can still be on its
    // way.
    server.server->broadcastMessage(1, 3, last.data(), last.size(), 1);
    client->send({{"do", "resume"}});

    ASSERT_FALSE(client->waitFor([](const json& e) { return e["event"] == "message" && e["bytes"] == 7; }).is_null());
    std::vector<std::size_t> sizes;
    for(const auto& e : client->events()) {
        if(e["event"] == "message") sizes.push_back(e["bytes"].get<std::size_t>());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{big.size(), small.size(), small.size(), small.size(), last.size()}));
}

TEST(VisualizerServer, StopAgainstASilentClientEndsAfterTheBoundedWait) {
    ServerOptions options;
    auto log = std::make_shared<LogCapture>();
    auto server = ServerFactory::createServer<ConnHandle>("zelvio-test", log->callback(), options);
    server->start("127.0.0.1", 0);
    auto client = startNodeClient("ws://127.0.0.1:" + std::to_string(server->getPort()), "protocol");
    ASSERT_FALSE(client->waitForEvent("serverInfo").is_null());
    // A paused client does not read the server's close frame and so never answers it. That leaves
    // stop() to run into its time limit, which is the path under test.
    client->send({{"do", "pause"}});
    ASSERT_FALSE(client->waitForEvent("paused").is_null());

    const auto started = std::chrono::steady_clock::now();
    server->stop();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, zel::test::scaled(std::chrono::seconds(5)));
    EXPECT_TRUE(log->contains("Closing 1 client connection(s)"));
    EXPECT_TRUE(log->contains("Failed to close all connections, forcefully stopping"));
    EXPECT_TRUE(log->contains("Terminating connection to 127.0.0.1:"));
    EXPECT_TRUE(log->contains("WebSocket server run loop terminated"));
    // Once stopped there is no listening socket left to ask, and getPort() throws as it does
    // before a start.
    EXPECT_THROW(server->getPort(), std::runtime_error);
    // A second stop returns at once and writes nothing; destruction after it is safe.
    const auto lines = log->lines().size();
    server->stop();
    EXPECT_EQ(log->lines().size(), lines);
}

TEST(VisualizerServer, StartStopLifecycle) {
    ServerOptions options;
    LogCapture log;
    auto server = ServerFactory::createServer<ConnHandle>("zelvio-test", log.callback(), options);
    EXPECT_THROW(server->getPort(), std::runtime_error);
    server->stop();  // before start: two lines, no error
    EXPECT_TRUE(log.contains("Stopping WebSocket server"));
    EXPECT_TRUE(log.contains("All WebSocket connections closed"));
    // The stop() before the first start has not used the server up: it can still be started. A
    // second start while it runs has to throw, as checked below.
    server->start("127.0.0.1", 0);
    EXPECT_NE(server->getPort(), 0);
    EXPECT_THROW(server->start("127.0.0.1", 0), std::runtime_error);

    // The port is taken now: a second server cannot listen on it and leaves no thread.
    LogCapture otherLog;
    auto other = ServerFactory::createServer<ConnHandle>("other", otherLog.callback(), options);
    try {
        other->start("127.0.0.1", server->getPort());
        ADD_FAILURE() << "listening on a taken port";
    } catch(const std::runtime_error& e) {
        // Only the beginning is compared, since the text after the colon is the system's own
        // wording for the error.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to listen on port " + std::to_string(server->getPort()) + ": ", 0), 0u) << e.what();
    }
    other.reset();
    // Destroying a started server stops it.
    server.reset();
    EXPECT_TRUE(log.contains("WebSocket server run loop terminated"));
}

TEST(VisualizerServer, PythonWebsocketsClientIsGreetedAndServed) {
    ServerHandlers<ConnHandle> handlers;
    std::atomic<bool> subscribed{false};
    handlers.onSubscribe = [&](ChannelId, ConnHandle) { subscribed = true; };
    ServerOptions options;
    TestServer server(options, handlers);
    server.server->addChannels({channel("/left")});
    // The script prints one JSON object per line, in the same shape as the node client's events,
    // so ClientProcess can read both. Output to a pipe is buffered, hence the flush after each
    // print. It takes in the three greeting texts before it subscribes; otherwise the receive
    // after the subscribe would return a greeting and not the message data.
    const std::string script = R"PY(
import asyncio, json, sys
import websockets
async def main():
    async with websockets.connect(sys.argv[1], subprotocols=["foxglove.websocket.v1"]) as ws:
        print(json.dumps({"event": "open", "protocol": ws.subprotocol}), flush=True)
        for _ in range(3):
            print(json.dumps({"event": "text", "text": await ws.recv()}), flush=True)
        await ws.send(json.dumps({"op": "subscribe", "subscriptions": [{"id": 5, "channelId": 1}]}))
        frame = await ws.recv()
        print(json.dumps({"event": "binary", "hex": frame.hex()}), flush=True)
asyncio.run(main())
)PY";
    // Arguments after the script reach it through sys.argv, so the URL is sys.argv[1].
    ClientProcess client({"/usr/bin/python3", "-c", script, server.url()});
    EXPECT_EQ(client.waitForEvent("open")["protocol"], "foxglove.websocket.v1");
    ASSERT_TRUE(waitUntil([&] { return subscribed.load(); }));
    const std::vector<std::uint8_t> payload{1, 2, 3};
    server.server->broadcastMessage(1, 3, payload.data(), payload.size(), 0);
    // Opcode 01, subscription id 5 as 05000000, timestamp 3 as 0300000000000000, then the payload
    // 010203.
    EXPECT_EQ(client.waitForEvent("binary")["hex"], "01050000000300000000000000010203");
    // The script ends by itself after one message. A non-zero exit code would mean that an
    // exception ended it.
    EXPECT_EQ(client.finish(), 0);
}

}  // namespace
