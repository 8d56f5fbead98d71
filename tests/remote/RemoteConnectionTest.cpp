// The remote connection seen from outside: npm @foxglove/ws-protocol over npm ws as the client,
// and the published bytes read back with protoc, python3 protobuf and npm protobufjs through the
// schema the channel advertises.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <opencv2/core.hpp>

#include "../pipeline/PipelineFixtures.hpp"
#include "RemoteFixture.hpp"
#include "remote_connection/RemoteConnectionImpl.hpp"
#include "support/Wait.hpp"
#include "zelvio/LibraryVersion.hpp"
#include "zelvio/pipeline/datatype/Clusters.hpp"
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/Keypoints.hpp"
#include "zelvio/pipeline/datatype/Map2D.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"
#include "zelvio/pipeline/node/Display.hpp"
#include "zelvio/pipeline/node/test/MyProducer.hpp"
#include "zelvio/remote_connection/RemoteConnection.hpp"
#include "zelvio/visualizer/Base64.hpp"

namespace {

using nlohmann::json;
using zel::RemoteConnection;
using namespace zel::test::remote;
using zel::test::patience;

std::shared_ptr<zel::ImgFrame> frame(std::int64_t sequence, int width = 8, int height = 4) {
    auto f = std::make_shared<zel::ImgFrame>();
    f->setCvFrame(cv::Mat(height, width, CV_8UC3, cv::Scalar(10, 200, 60)), zel::ImgFrame::Type::BGR888i);
    f->setSequenceNum(sequence);
    return f;
}

std::shared_ptr<zel::ImgDetections> detections(std::int64_t sequence) {
    auto d = std::make_shared<zel::ImgDetections>();
    zel::ImgDetection one;
    one.label = 3;
    one.confidence = 0.75f;
    one.setOuterBoundingBox(0.25f, 0.25f, 0.75f, 0.75f);
    d->detections.push_back(one);
    d->setSequenceNum(sequence);
    return d;
}

// The channel messages the client got on one subscription, in arrival order.
std::vector<json> messagesOf(zel::test::vis::ClientProcess& client, std::uint32_t subscriptionId) {
    std::vector<json> out;
    for(const auto& e : client.events()) {
        if(e.value("event", "") == "message" && e["subscriptionId"] == subscriptionId) out.push_back(e);
    }
    return out;
}

std::uint32_t subscribe(zel::test::vis::ClientProcess& client, std::uint32_t channelId) {
    client.send({{"do", "subscribe"}, {"channelId", channelId}});
    const auto ack = client.waitFor([&](const json& e) { return e.value("event", "") == "subscribed" && e["channelId"] == channelId; });
    return ack.is_null() ? 0 : ack["subscriptionId"].get<std::uint32_t>();
}

// Reads `payload` as `message` with the three independent protobuf readers of the schema tests.
json decodeWithOracles(const std::vector<std::uint8_t>& schema, const std::string& message, const std::string& payload) {
    const zel::test::ScratchDir scratch("remote_decode");
    const auto set = scratch.write("schema.set", schema);
    const auto bin = scratch.write("message.bin", payload);
    return json::parse(zel::test::vis::runCommand("/usr/bin/python3 " ZELVIO_SOURCE_DIR "/tests/protobuf/check_schema.py decode " + set + " " + message + " " + bin));
}

TEST(RemoteConnection, GreetingAndBuiltInServicesInOrder) {
    zel::test::remote::LibraryLog log;
    const auto port = freePort();
    RemoteConnection connection("127.0.0.1", port, false, 0);
    const auto started = log.find("Server started at 127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->first, static_cast<int>(spdlog::level::info));
    const auto serverLine = log.find("WebSocket server listening at ws://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(serverLine.has_value()) << "the server's own lines reach the library log";
    EXPECT_EQ(serverLine->second, "WebSocketServer: WebSocket server listening at ws://127.0.0.1:" + std::to_string(port));
    Client client(port);
    const auto info = client.process->waitForEvent("serverInfo");
    EXPECT_EQ(info["info"]["name"], "Zelvio RemoteConnection");
    EXPECT_EQ(info["info"]["capabilities"], json({"services"}));
    EXPECT_EQ(info["info"]["supportedEncodings"], json({"json", "binary"}));
    auto services = client.process->waitForEvent("advertiseServices")["services"];
    ASSERT_EQ(services.size(), 3u);
    // The greeting lists the services in no particular order: their ids tell the order of advertising.
    std::sort(services.begin(), services.end(), [](const json& a, const json& b) { return a["id"] < b["id"]; });
    const std::vector<std::string> names{"keyPressed", "topicGroups", "libraryVersion"};
    for(std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(services[i]["name"], names[i]);
        EXPECT_EQ(services[i]["id"], i + 1);
        EXPECT_EQ(services[i]["type"], "json");
    }
    EXPECT_EQ(services[0]["request"]["schemaName"], "keyPressedRequest");
    EXPECT_EQ(services[0]["response"]["schemaName"], "keyPressedResponse");
    EXPECT_EQ(services[1]["request"]["schemaName"], "topicGroups") << "the one service whose request and response share its name";
    EXPECT_EQ(services[1]["response"]["schemaName"], "topicGroups");
}

TEST(RemoteConnection, ServiceAnswersAndFailures) {
    const auto port = freePort();
    RemoteConnection connection("127.0.0.1", port, false, 0);
    connection.registerService("double", [](const json& request) { return json{{"x", request.at("x").get<int>() * 2}, {"name", "ü"}}; });
    connection.registerService("throws", [](const json&) -> json { throw std::runtime_error("callback refused"); });
    connection.registerBinaryService("reverse", [](const std::vector<std::uint8_t>& bytes) { return std::vector<std::uint8_t>(bytes.rbegin(), bytes.rend()); });
    connection.registerService("double", [](const json&) { return json{{"second", true}}; });
    // An application's service that answers with its request, as a test page's echo does: the
    // copy and the text it makes of the value are recursive.
    connection.registerService("echo", [](const json& request) { return request; });
    auto b = connection.addTopic("b", "g2");
    auto a = connection.addTopic("a", "g1");
    Client client(port);
    const std::string version = zel::LIBRARY_VERSION;
    const auto nested = [](int levels) { return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']'); };
    struct Case {
        std::uint32_t service;
        std::string payload;
        bool ok;
        std::string expected;
        const char* why;
    };
    const std::vector<Case> cases{
        {1, R"({"key": "ab"})", true, R"({"error": "Invalid key pressed. Expected a single character"})", "two letters are no key"},
        {1, R"({"key": ""})", true, R"({"error": "Invalid key pressed. Expected a single character"})", "an empty key"},
        {1, R"({"key": 5})", false, "type must be string, but is number", "a number is no key"},
        {1, R"({})", false, "type must be string, but is null", "a missing key reads as null"},
        {2, "{}", true, R"({"a":"g1","b":"g2"})", "groups by topic name, compact, keys in byte order"},
        {3, "{}", true, version, "the version as plain text"},
        {3, "", false, "parse error", "the request must be JSON"},
        {4, R"({"x": 21})", true, R"({"name":"ü","x":42})", "the callback's answer, compact, non-ASCII as it is"},
        {5, "{}", false, "callback refused", "the callback's exception text"},
        {6, "abc", true, "cba", "binary bytes unchanged through the callback"},
        {7, "{}", true, R"({"second":true})", "a second service of the same name has its own id and handler"},
        {8, nested(64), true, nested(64), "64 levels of nesting reach the callback"},
        {8, nested(65), false, "JSON nested deeper than 64 levels", "one level more is refused as the server refuses such a request"},
        {8, nested(200000), false, "JSON nested deeper than 64 levels",
         "refused while parsing: the callback's copy of it overflowed the stack and ended the process"},
        {1, nested(200000), false, "JSON nested deeper than 64 levels", "the built-in services parse the same way"},
        {8, R"({"after":[1,2]})", true, R"({"after":[1,2]})", "the connection and the process go on"},
        {99, "{}", false, "Service 99 is not advertised", "an id never advertised is refused by the server before any handler"},
    };
    ASSERT_EQ(client.serviceId("reverse"), 6u);
    for(const auto& c : cases) {
        const auto answer = client.call(c.service, c.payload, c.service == 6 ? "binary" : "json");
        ASSERT_EQ(answer["ok"], c.ok) << c.why << ": " << answer.dump();
        if(c.ok) {
            EXPECT_EQ(answer["text"], c.expected) << c.why;
            EXPECT_EQ(answer["encoding"], "") << "answers carry no encoding: " << c.why;
            EXPECT_EQ(answer["serviceId"], c.service) << c.why;
        } else {
            EXPECT_NE(answer["message"].get<std::string>().find(c.expected), std::string::npos) << c.why << ": " << answer["message"];
        }
    }
    (void)a;
    (void)b;
}

// A service handler that lets go of its connection (a "quit" button in the page): the server thread
// running it must answer the call after the handler returns, and the server's stop joins that
// thread. The process lives on, the ended connection's server closes its clients, and the
// application can serve again.
TEST(RemoteConnection, AServiceHandlerMayEndItsOwnConnection) {
    const auto port = freePort();
    auto holder = std::make_shared<std::unique_ptr<RemoteConnection>>(std::make_unique<RemoteConnection>("127.0.0.1", port, false, 0));
    std::atomic<bool> ended{false};
    (*holder)->registerService("quit", [holder, &ended](const json&) {
        holder->reset();
        ended = true;
        return json{{"bye", true}};
    });
    Client client(port);
    const auto quit = client.serviceId("quit");
    ASSERT_NE(quit, 0u);
    // The answer may or may not get out before the connection closes: only the end is waited for.
    client.process->send({{"do", "callService"}, {"serviceId", quit}, {"callId", 1}, {"encoding", "json"}, {"hex", hexOf("{}")}});
    ASSERT_TRUE(zel::test::waitUntil([&] { return ended.load(); }));
    const auto closed = client.process->waitFor([](const json& e) { return e.value("event", "") == "close"; });
    ASSERT_FALSE(closed.is_null()) << "the ended connection's server closes its clients";
    EXPECT_EQ(closed["code"], 1001) << "going away: the server shut down";
    // The application goes on: a connection of its own on another port serves a client.
    const auto nextPort = freePort();
    RemoteConnection next("127.0.0.1", nextPort, false, 0);
    Client again(nextPort);
    EXPECT_EQ(again.call(3, "{}")["text"], zel::LIBRARY_VERSION);
}

TEST(RemoteConnection, KeysFromTheBrowserReachWaitKey) {
    const auto port = freePort();
    RemoteConnection connection("127.0.0.1", port, false, 0);
    Client client(port);
    const auto press = [&](const std::string& key) { EXPECT_EQ(client.call(1, json{{"key", key}}.dump())["text"], R"({"status": "Received key"})"); };

    // Nothing pressed: -1 once the delay ran out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connection.waitKey(100), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

    // A key pressed before the call is returned at once; of two, only the later one.
    press("a");
    press("q");
    EXPECT_EQ(connection.waitKey(1), 113);
    EXPECT_EQ(connection.waitKey(1), -1);

    // A delay of 0 waits until a key comes, however long that takes.
    auto waiting = std::async(std::launch::async, [&] { return connection.waitKey(0); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    press("z");
    ASSERT_EQ(waiting.wait_for(patience()), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 'z');
}

TEST(RemoteConnection, TopicPublishesFromItsSecondMessageUnderTheAdvertisedSchema) {
    zel::test::remote::LibraryLog log;
    const auto port = freePort();
    RemoteConnection connection("127.0.0.1", port, false, 0);
    auto queue = connection.addTopic("frames", "camera");
    Client client(port, {{"quietMessages", false}});
    queue->send(frame(0));
    const auto channel = client.channel("frames");
    ASSERT_FALSE(channel.is_null());
    EXPECT_EQ(channel["encoding"], "protobuf");
    EXPECT_EQ(channel["schemaName"], "zel.proto.img_frame.ImgFrame");
    const auto subscription = subscribe(*client.process, channel["id"]);
    ASSERT_TRUE(log.waitFor("subscribed to " + channel["id"].dump())) << "the server took the subscription";
    queue->send(frame(1));
    ASSERT_FALSE(client.process->waitFor([&](const json& e) { return e.value("event", "") == "message" && e["subscriptionId"] == subscription; }).is_null());

    const auto received = messagesOf(*client.process, subscription);
    const auto payload = bytesOfHex(received.front()["hex"]);
    const auto decoded = decodeWithOracles(zel::foxglove::base64Decode(channel["schema"]), "zel.proto.img_frame.ImgFrame", payload);
    EXPECT_EQ(decoded["python"]["sequenceNum"], "1") << "the first message only defines the channel";
    EXPECT_EQ(decoded["python"]["fb"]["width"], 8);
    if(!decoded["protobufjs"].is_null()) {
        EXPECT_EQ(decoded["protobufjs"]["sequenceNum"], "1");
    }
    // The timestamp is the wall clock at sending, in nanoseconds.
    const auto sentAt = std::stoull(received.front()["timestamp"].get<std::string>());
    const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    EXPECT_LE(sentAt, now);
    EXPECT_GT(sentAt, now - 60'000'000'000ull);
}

TEST(RemoteConnection, MessagesOfAnotherSchemaAreSkippedNotMislabelled) {
    zel::test::remote::LibraryLog log;
    const auto port = freePort();
    RemoteConnection connection("127.0.0.1", port, false, 0);
    auto queue = connection.addTopic("mixed");
    Client client(port, {{"briefMessages", true}});
    queue->send(frame(0));
    const auto channel = client.channel("mixed");
    ASSERT_FALSE(channel.is_null());
    const auto subscription = subscribe(*client.process, channel["id"]);
    ASSERT_TRUE(log.waitFor("subscribed to " + channel["id"].dump())) << "the server took the subscription";
    queue->send(detections(1));
    queue->send(frame(2));
    ASSERT_TRUE(log.waitFor("skipped on topic mixed"));
    ASSERT_FALSE(client.process->waitFor([&](const json& e) { return e.value("event", "") == "message" && e["subscriptionId"] == subscription; }).is_null());
    EXPECT_EQ(messagesOf(*client.process, subscription).size(), 1u) << "only the frame went out";
}

// With the visualization option a message with a drawable form is published as that form; one
// without is published as it is. The channel's schema is the sent kind's, read back by the oracles.
TEST(RemoteConnection, VisualizationFormsArePublishedInsteadOfTheirMessages) {
    zel::test::remote::LibraryLog log;
    const auto port = freePort();
    RemoteConnection connection("127.0.0.1", port, false, 0);
    auto keypoints = [](std::int64_t sequence) {
        auto k = std::make_shared<zel::beta::Keypoints>();
        zel::Keypoint point;
        point.imageCoordinates = zel::Point3f(0.5f, 0.25f, 0.0f);
        k->setKeypoints({point});
        k->setSequenceNum(sequence);
        return k;
    };
    auto map = [](std::int64_t sequence) {
        auto m = std::make_shared<zel::beta::Map2D>(std::vector<float>{0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, 3, 2);
        m->setSequenceNum(sequence);
        return m;
    };
    struct Case {
        std::string topic;
        std::function<std::shared_ptr<zel::ADatatype>(std::int64_t)> make;
        std::string schemaName;
        const char* why;
    };
    const std::vector<Case> cases{
        {"keypoints", keypoints, zel::ImgAnnotations().serializeSchema().schemaName, "keypoints are drawn as annotations"},
        {"map", map, zel::ImgFrame().serializeSchema().schemaName, "a map is drawn as an image"},
        {"frame", [](std::int64_t n) { return frame(n); }, zel::ImgFrame().serializeSchema().schemaName, "a frame has no other form: sent as it is"},
    };
    std::vector<std::shared_ptr<zel::MessageQueue>> queues;
    for(const auto& c : cases) queues.push_back(connection.addTopic(c.topic, "", 16, false, true));
    Client client(port, {{"quietMessages", false}});
    for(std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        queues[i]->send(c.make(0));
        const auto channel = client.channel(c.topic);
        ASSERT_FALSE(channel.is_null()) << c.why;
        EXPECT_EQ(channel["schemaName"], c.schemaName) << c.why;
        const auto subscription = subscribe(*client.process, channel["id"]);
        ASSERT_TRUE(log.waitFor("subscribed to " + channel["id"].dump())) << c.why;
        queues[i]->send(c.make(1));
        const auto message = client.process->waitFor([&](const json& e) { return e.value("event", "") == "message" && e["subscriptionId"] == subscription; });
        ASSERT_FALSE(message.is_null()) << c.why;
        const auto decoded = decodeWithOracles(zel::foxglove::base64Decode(channel["schema"]), c.schemaName, bytesOfHex(message["hex"]));
        EXPECT_FALSE(decoded["python"].is_null()) << c.why << ": " << decoded.dump();
    }
}

// Messages without a protobuf form: a first one ends the topic before any channel, a later one is
// skipped and the topic goes on.
TEST(RemoteConnection, MessagesWithoutAProtobufFormAreReported) {
    zel::test::remote::LibraryLog log;
    const auto port = freePort();
    RemoteConnection connection("127.0.0.1", port, false, 0);
    auto plain = connection.addTopic("plain");
    plain->send(std::make_shared<zel::Buffer>());
    EXPECT_TRUE(log.waitFor("First message is not a ProtoSerializable message for topic: plain"));

    auto later = connection.addTopic("later");
    Client client(port, {{"briefMessages", true}});
    later->send(frame(0));
    const auto channel = client.channel("later");
    ASSERT_FALSE(channel.is_null());
    const auto subscription = subscribe(*client.process, channel["id"]);
    ASSERT_TRUE(log.waitFor("subscribed to " + channel["id"].dump()));
    later->send(std::make_shared<zel::Buffer>());
    EXPECT_TRUE(log.waitFor("Message is not a ProtoSerializable message for topic: later"));
    later->send(frame(2));
    ASSERT_FALSE(client.process->waitFor([&](const json& e) { return e.value("event", "") == "message" && e["subscriptionId"] == subscription; }).is_null())
        << "the topic goes on after a skipped message";
    // The ended topic's thread was gone before "later" was advertised: had it made a channel, that came first.
    for(const auto& e : client.process->events()) {
        if(e.value("event", "") != "advertise") continue;
        for(const auto& c : e["channels"]) EXPECT_NE(c["topic"], "plain") << "no channel for the ended topic";
    }
}

TEST(RemoteConnection, TopicTableFaultsAreRefusedOrReported) {
    zel::test::remote::LibraryLog log;
    const auto port = freePort();
    RemoteConnection connection("127.0.0.1", port, false, 0);
    auto first = connection.addTopic("t");
    EXPECT_THROW(connection.addTopic("t"), std::runtime_error) << "a second queue under a taken name would never be read";
    EXPECT_TRUE(log.contains("Topic named t is already present"));
    zel::Pipeline pipeline(false);
    auto producer = pipeline.create<zel::node::test::MyProducer>();
    connection.addTopic("fromOutput", producer->out);
    EXPECT_THROW(connection.addTopic("fromOutput", producer->out), std::runtime_error);
    EXPECT_THROW(connection.addTopic("t", producer->out), std::runtime_error);
    EXPECT_EQ(producer->out.getQueueConnections().size(), 1u) << "a refused name leaves the output without another queue";
    EXPECT_FALSE(connection.removeTopic("missing"));
    EXPECT_TRUE(log.contains("Topic named missing not found"));

    // A topic that never got its first message has no channel: removal withdraws nothing.
    Client client(port);
    EXPECT_TRUE(connection.removeTopic("t"));
    EXPECT_TRUE(first->isClosed());
    // Added again, it gets a new channel, and removal withdraws exactly that one.
    auto again = connection.addTopic("t");
    again->send(frame(0));
    const auto channel = client.channel("t");
    ASSERT_FALSE(channel.is_null());
    EXPECT_EQ(channel["id"], 1);
    EXPECT_TRUE(connection.removeTopic("t"));
    const auto gone = client.process->waitForEvent("unadvertise");
    EXPECT_EQ(gone["channelIds"], json({1}));
    for(const auto& e : client.process->events()) {
        if(e.value("event", "") == "unadvertise") {
            EXPECT_EQ(e["channelIds"], json({1})) << "never a withdrawal of channel 0";
        }
    }
}

TEST(RemoteConnection, PriorityOnlyForDetectionsAndAnnotations) {
    using zel::DatatypeEnum;
    const std::vector<std::pair<DatatypeEnum, bool>> cases{
        {DatatypeEnum::ImgDetections, true},
        {DatatypeEnum::ImgAnnotations, true},
        {DatatypeEnum::SpatialImgDetections, false},
        {DatatypeEnum::ImgFrame, false},
    };
    for(const auto& [kind, high] : cases) EXPECT_EQ(zel::RemoteConnectionImpl::isHighPriority(kind), high) << static_cast<int>(kind);
}

// Waits until `client` has `count` messages of the subscription.
bool waitForMessages(zel::test::vis::ClientProcess& client, std::uint32_t subscriptionId, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + patience();
    while(messagesOf(client, subscriptionId).size() < count) {
        if(std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A client that stops reading keeps at most 3 messages of priority 0 queued and 5 in all: once
// images fill its queue, detections still get the places above the image limit, and no more.
TEST(RemoteConnection, StalledClientKeepsThreeImagesAndFiveMessagesInAll) {
    zel::test::remote::LibraryLog log;
    const auto port = freePort();
    RemoteConnection connection("127.0.0.1", port, false, 0);
    auto images = connection.addTopic("images", "cam");
    auto boxes = connection.addTopic("boxes", "cam");
    Client client(port, {{"briefMessages", true}});
    images->send(frame(0, 1024, 512));
    boxes->send(detections(0));
    const auto imageChannel = client.channel("images");
    const auto boxChannel = client.channel("boxes");
    ASSERT_FALSE(imageChannel.is_null());
    ASSERT_FALSE(boxChannel.is_null());
    const auto imageSub = subscribe(*client.process, imageChannel["id"]);
    const auto boxSub = subscribe(*client.process, boxChannel["id"]);
    ASSERT_TRUE(log.waitFor("subscribed to " + boxChannel["id"].dump()));
    ASSERT_TRUE(log.waitFor("subscribed to " + imageChannel["id"].dump()));
    client.process->send({{"do", "pause"}});
    ASSERT_FALSE(client.process->waitForEvent("paused").is_null());

    // Images until the socket buffers are full, the queue holds its three and a drop is reported
    // (the first drop starts the report clock, a later one is logged).
    int sentImages = 0;
    const auto deadline = std::chrono::steady_clock::now() + patience();
    while(!log.contains("Message dropped, priority level: 0") && std::chrono::steady_clock::now() < deadline) {
        images->send(frame(++sentImages, 1024, 512));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(log.contains("Message dropped, priority level: 0"));
    int sentBoxes = 0;
    while(!log.contains("Message dropped, priority level: 1") && std::chrono::steady_clock::now() < deadline + patience()) {
        boxes->send(detections(++sentBoxes));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(log.contains("Message dropped, priority level: 1"));
    // The server reports the drop as a warning; the library log takes every server line but debug at info.
    const auto drop = log.find("Message dropped, priority level: 1");
    EXPECT_EQ(drop->first, static_cast<int>(spdlog::level::info));
    EXPECT_EQ(drop->second.rfind("WebSocketServer: ", 0), 0u) << drop->second;

    client.process->send({{"do", "resume"}});
    ASSERT_TRUE(waitForMessages(*client.process, boxSub, 1));
    // With the queue drained, one more image arrives after everything queued before it.
    const auto imagesBefore = messagesOf(*client.process, imageSub).size();
    images->send(frame(++sentImages, 1024, 512));
    ASSERT_TRUE(waitForMessages(*client.process, imageSub, imagesBefore + 1));
    EXPECT_LT(messagesOf(*client.process, imageSub).size(), static_cast<std::size_t>(sentImages)) << "images were dropped for the stalled client";
    // With images at their limit of 3 (the one being written may count as queued), detections
    // still get one or two of the places up to their limit of 5, and no more.
    const auto boxesGot = messagesOf(*client.process, boxSub).size();
    EXPECT_GE(boxesGot, 1u) << "detections pass where images are dropped";
    EXPECT_LE(boxesGot, 2u) << "detections stop at their own limit";
}

class NoWindows : public zel::node::WindowSystem {
   public:
    void show(const std::string&, const cv::Mat&) override {}
    int pollKey(int) override {
        return -1;
    }
};

TEST(RemoteConnection, PipelineServicesOfAHostPipeline) {
    const auto port = freePort();
    RemoteConnection connection("127.0.0.1", port, false, 0);
    zel::Pipeline pipeline(false);
    auto producer = pipeline.create<zel::node::test::MyProducer>();
    auto display = pipeline.create<zel::node::Display>("preview");
    display->setWindowSystem(std::make_shared<NoWindows>());
    producer->out.link(display->input);
    try {
        connection.registerPipeline(pipeline);
        ADD_FAILURE() << "registered before build";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Pipeline is not built. Call Pipeline::build first!");
    }
    pipeline.build();
    connection.registerPipeline(pipeline);
    connection.registerPipeline(pipeline);
    Client client(port);
    std::vector<std::pair<std::uint32_t, std::string>> advertised;
    for(const auto& e : client.process->events()) {
        if(e.value("event", "") != "advertiseServices") continue;
        for(const auto& service : e["services"]) advertised.emplace_back(service["id"].get<std::uint32_t>(), service["name"].get<std::string>());
    }
    std::sort(advertised.begin(), advertised.end());
    const std::vector<std::pair<std::uint32_t, std::string>> expected{{4, "pipelineSchema"},    {5, "fullPipelineSchema"}, {6, "pipelineState"},
                                                                      {7, "pipelineSchema"},    {8, "fullPipelineSchema"}, {9, "pipelineState"}};
    ASSERT_GE(advertised.size(), 3u);
    const std::vector<std::pair<std::uint32_t, std::string>> pipelineServices(advertised.begin() + 3, advertised.end());
    ASSERT_EQ(pipelineServices, expected) << "nothing advertised by the refused registration; two of each name for two registrations";

    const auto device = json::parse(client.call(4, "{}")["text"].get<std::string>());
    EXPECT_EQ(device["pipeline"]["nodes"], json::array()) << "host nodes are not in the device schema";
    const auto full = json::parse(client.call(8, "{}")["text"].get<std::string>());
    ASSERT_EQ(full["pipeline"]["nodes"].size(), 2u);
    std::vector<std::string> names;
    for(const auto& node : full["pipeline"]["nodes"]) {
        names.push_back(node[1]["name"]);
        EXPECT_TRUE(node[1]["properties"].is_array()) << "the full schema keeps properties as byte values";
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"HostNode", "MyProducer"}));
    EXPECT_EQ(full["pipeline"]["connections"].size(), 1u);
    const auto state = client.call(6, "{}");
    EXPECT_EQ(state["text"], R"({"error": "Pipeline debugging disabled. Cannot get pipeline state."})");
    EXPECT_EQ(state["text"].get<std::string>().size(), 68u);
}

// A pipeline with a device node (on a stand-in device behind the pipeline's device hooks): the device
// schema holds the device node alone with its properties as a JSON value; the full schema holds both
// nodes, the properties as the byte values of the same JSON text.
TEST(RemoteConnection, DeviceSchemaReadsPropertiesAsJsonTheFullSchemaKeepsTheirBytes) {
    setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
    pipetest::FakeDevices devices;
    auto device = devices.make("A");
    zel::Pipeline pipeline(device);
    auto onDevice = pipeline.create<pipetest::DevNode>();
    auto display = pipeline.create<zel::node::Display>("preview");
    display->setWindowSystem(std::make_shared<NoWindows>());
    onDevice->out.link(display->input);
    pipeline.build();
    const auto port = freePort();
    RemoteConnection connection("127.0.0.1", port, false, 0);
    connection.registerPipeline(pipeline);
    Client client(port);

    const auto nodeOf = [](const json& schema, std::int64_t id) {
        for(const auto& node : schema["pipeline"]["nodes"]) {
            if(node.at(0).get<std::int64_t>() == id) return node.at(1);
        }
        return json();
    };
    const auto deviceSchema = json::parse(client.call(client.serviceId("pipelineSchema"), "{}")["text"].get<std::string>());
    const auto fullSchema = json::parse(client.call(client.serviceId("fullPipelineSchema"), "{}")["text"].get<std::string>());
    const auto onDeviceShort = nodeOf(deviceSchema, onDevice->id);
    const auto onDeviceFull = nodeOf(fullSchema, onDevice->id);
    ASSERT_FALSE(onDeviceShort.is_null()) << deviceSchema.dump();
    ASSERT_FALSE(onDeviceFull.is_null()) << fullSchema.dump();
    EXPECT_TRUE(nodeOf(deviceSchema, display->id).is_null()) << "no host node in the device schema";
    EXPECT_FALSE(nodeOf(fullSchema, display->id).is_null()) << "the full schema has the host node";

    EXPECT_TRUE(onDeviceShort["properties"].is_object()) << onDeviceShort["properties"].dump();
    ASSERT_TRUE(onDeviceFull["properties"].is_array());
    const auto bytes = onDeviceFull["properties"].get<std::vector<std::uint8_t>>();
    EXPECT_EQ(json::parse(bytes.begin(), bytes.end()), onDeviceShort["properties"]) << "the same properties, read by the JSON parser";
}

// With pipeline debugging on, "pipelineState" asks the pipeline on every call. Before the pipeline
// runs nobody answers: the wait is bounded and answered with an error, and the next call of any
// service is served. A running pipeline answers its nodes' states; a stopped one has closed queues.
TEST(RemoteConnection, PipelineStateBeforeWhileAndAfterRunning) {
    const auto port = freePort();
    RemoteConnection connection("127.0.0.1", port, false, 0);
    zel::Pipeline pipeline(false);
    auto producer = pipeline.create<zel::node::test::MyProducer>();
    auto display = pipeline.create<zel::node::Display>("preview");
    display->setWindowSystem(std::make_shared<NoWindows>());
    producer->out.link(display->input);
    pipeline.enablePipelineDebugging();
    pipeline.build();
    connection.registerPipeline(pipeline);
    Client client(port);
    const auto stateService = client.serviceId("pipelineState");
    ASSERT_NE(stateService, 0u);

    const auto early = client.call(stateService, "{}");
    ASSERT_EQ(early["ok"], true) << "a bounded wait is a normal answer: " << early.dump();
    const auto earlyText = json::parse(early["text"].get<std::string>());
    ASSERT_TRUE(earlyText.contains("error")) << earlyText.dump();
    EXPECT_NE(earlyText["error"].get<std::string>().find("No pipeline state arrived within"), std::string::npos) << earlyText.dump();
    EXPECT_EQ(client.call(3, "{}")["text"], zel::LIBRARY_VERSION) << "the service thread is free again";

    pipeline.start();
    json running;
    const bool answered = zel::test::waitUntil(
        [&] {
            const auto answer = client.call(stateService, "{}");
            if(answer["ok"] != true) return false;
            running = json::parse(answer["text"].get<std::string>());
            if(!running.contains("nodeStates")) return false;
            // The first answers may come before every node has reported.
            return running["nodeStates"].size() >= 2;
        },
        patience(), std::chrono::milliseconds(100));
    ASSERT_TRUE(answered) << running.dump();
    std::vector<std::int64_t> ids;
    for(const auto& entry : running["nodeStates"]) ids.push_back(entry.at(0).get<std::int64_t>());
    for(const auto id : {producer->id, display->id}) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << "node " << id << " in " << running.dump();

    pipeline.stop();
    const auto stopped = client.call(stateService, "{}");
    EXPECT_EQ(stopped["text"], R"({"error": "Message queue closed."})") << stopped.dump();
    EXPECT_EQ(stopped["text"].get<std::string>().size(), 34u);
}

// A WebSocket port that another server holds, and an address this machine does not have (TEST-NET-1,
// on no interface of the test's network): the connection is not made, and the log says why and what
// to pass instead. Before, it said only "Failed to listen on port N: Underlying Transport Error",
// the system's reason at the info level a user does not see.
TEST(RemoteConnection, APortTakenOrAnAddressNotHereFailsConstructionSayingWhatToPass) {
    const auto takenPort = freePort();
    RemoteConnection first("127.0.0.1", takenPort, false, 0);
    struct Case {
        const char* address;
        std::uint16_t port;
        std::string says;
    };
    const Case cases[] = {
        {"127.0.0.1",
         takenPort,
         "The visualizer's WebSocket server cannot listen at 127.0.0.1:" + std::to_string(takenPort)
             + ": Address already in use (another program, or another RemoteConnection, may serve there; pass another WebSocket port)"},
        {"192.0.2.1",
         freePort(),
         "Cannot assign requested address: the address is not one of this machine's (192.0.2.1; pass 127.0.0.1 for this machine alone, 0.0.0.0 for "
         "every interface, or one of its own addresses)"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.address);
        zel::test::remote::LibraryLog log;
        try {
            RemoteConnection second(c.address, c.port, false, 0);
            ADD_FAILURE() << "a server where it cannot listen";
        } catch(const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to initialize websocket server");
        }
        EXPECT_TRUE(log.contains("Failed to start server: "));
        const auto line = log.find(c.says);
        ASSERT_TRUE(line.has_value()) << c.says;
        EXPECT_EQ(line->first, static_cast<int>(spdlog::level::err)) << line->second;
    }
}

// Messages whose drawable form cannot be made (too many clusters to colour; a map whose packet
// promised more values than it carried): the topic logs the message's error and publishes the next
// one, and a topic beside it never stops. The bad map is decoded from a packet, as a device's would be.
TEST(RemoteConnection, AMessageWithoutAFormIsSkippedAndEveryTopicGoesOn) {
    zel::test::remote::LibraryLog log;
    const auto port = freePort();
    RemoteConnection connection("127.0.0.1", port, false, 0);
    auto clusters = [](std::int64_t sequence, int count) {
        auto c = std::make_shared<zel::beta::Clusters>();
        for(int i = 0; i < count; ++i) {
            zel::beta::Cluster cluster;
            cluster.label = i;
            cluster.points.push_back(zel::Point2f(0.5f, 0.5f));
            c->clusters.push_back(cluster);
        }
        c->setSequenceNum(sequence);
        return c;
    };
    auto map = [](std::int64_t sequence) {
        auto m = std::make_shared<zel::beta::Map2D>(std::vector<float>(16, 0.5f), 4, 4);
        m->setSequenceNum(sequence);
        return m;
    };
    auto shortMap = [&map] {
        // The metadata of a 4 x 4 map before a payload of two floats.
        const auto metadata = zel::StreamMessageParser::serializeMetadata(*map(1));
        std::vector<std::uint8_t> packet(2 * sizeof(float), 0);
        packet.insert(packet.end(), metadata.begin(), metadata.end());
        return zel::StreamMessageParser::parseMessage(packet.data(), packet.size());
    };
    struct Case {
        std::string topic;
        std::function<std::shared_ptr<zel::ADatatype>(std::int64_t)> good;
        std::function<std::shared_ptr<zel::ADatatype>()> bad;
        std::string error;
    };
    const std::vector<Case> cases{
        {"clusters", [&](std::int64_t n) { return clusters(n, 2); }, [&] { return clusters(1, 256); }, "Cannot visualize more than 255 clusters."},
        {"map", map, shortMap, "Map2D: map size does not match width*height"},
    };
    auto frames = connection.addTopic("frames");
    std::vector<std::shared_ptr<zel::MessageQueue>> queues;
    for(const auto& c : cases) queues.push_back(connection.addTopic(c.topic, "", 16, false, true));
    Client client(port, {{"briefMessages", true}});
    frames->send(frame(0));
    const auto frameChannel = client.channel("frames");
    ASSERT_FALSE(frameChannel.is_null());
    const auto frameSubscription = subscribe(*client.process, frameChannel["id"]);
    ASSERT_TRUE(log.waitFor("subscribed to " + frameChannel["id"].dump()));
    std::int64_t frameSequence = 1;
    auto framesGoOn = [&] {
        const auto before = messagesOf(*client.process, frameSubscription).size();
        frames->send(frame(frameSequence++));
        return zel::test::waitUntil([&] { return messagesOf(*client.process, frameSubscription).size() > before; });
    };
    for(std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.topic);
        ASSERT_NE(c.bad(), nullptr);
        // A bad first message defines no channel; the good one after it does.
        queues[i]->send(c.bad());
        ASSERT_TRUE(log.waitFor("Message skipped on topic " + c.topic + ": " + c.error));
        queues[i]->send(c.good(0));
        const auto channel = client.channel(c.topic);
        ASSERT_FALSE(channel.is_null());
        const auto subscription = subscribe(*client.process, channel["id"]);
        ASSERT_TRUE(log.waitFor("subscribed to " + channel["id"].dump()));
        EXPECT_TRUE(framesGoOn());
        queues[i]->send(c.bad());
        queues[i]->send(c.good(2));
        ASSERT_FALSE(client.process->waitFor([&](const json& e) { return e.value("event", "") == "message" && e["subscriptionId"] == subscription; }).is_null())
            << "the topic goes on after the skipped message";
        EXPECT_EQ(messagesOf(*client.process, subscription).size(), 1u) << "only the good message went out";
        EXPECT_TRUE(framesGoOn()) << "the topic beside it keeps publishing";
    }
}

TEST(RemoteConnection, DestructionEndsPublishThreadsWaitingOnEmptyQueues) {
    const auto port = freePort();
    auto finished = std::async(std::launch::async, [port] {
        RemoteConnection connection("127.0.0.1", port, false, 0);
        auto a = connection.addTopic("a");
        auto b = connection.addTopic("b", "", 1, true);
        b->send(frame(0));
    });
    EXPECT_EQ(finished.wait_for(patience()), std::future_status::ready);
}

}  // namespace
