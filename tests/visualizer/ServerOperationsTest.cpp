// Client operations of the visualizer server through the protocol's own client class (npm
// @foxglove/ws-protocol over npm ws): service calls and their opcode 3 responses, fetchAsset, time,
// parameters, the connection graph and client-published channels; and the mended bookkeeping of
// subscriptions and graph subscribers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "VisualizerFixture.hpp"
#include "zelvio/visualizer/ServerInterface.hpp"

namespace {

using namespace zel::foxglove;
using zel::test::waitUntil;
using zel::test::vis::ClientProcess;
using zel::test::vis::LogCapture;
using zel::test::vis::startNodeClient;
using nlohmann::json;

/// A started server with a captured log; stopped and destroyed with the fixture.
struct Running {
    // Handlers go in before start, so no client can connect while they are still unset. Port 0
    // lets the system pick a free port, which is why the URL is built only afterwards from
    // getPort().
    Running(const ServerOptions& options, const ServerHandlers<ConnHandle>& handlers) {
        server = ServerFactory::createServer<ConnHandle>("zelvio-test", log.callback(), options);
        // The parameter is const and setHandlers is given an rvalue, so a copy is moved in and the
        // test's own handlers stay as they were.
        auto copy = handlers;
        server->setHandlers(std::move(copy));
        server->start("127.0.0.1", 0);
        url = "ws://127.0.0.1:" + std::to_string(server->getPort());
    }
    // Runs on a failed ASSERT too, since that returns from the test. The tests declare what their
    // handlers capture by reference (Calls, serverPtr, mutexes) before Running, so those objects
    // outlive the server that calls into them; keep that order.
    ~Running() {
        server->stop();
    }
    // Must stay declared before the server: members are destroyed in reverse order, so the server
    // goes while the log its callback writes to still exists.
    LogCapture log;
    std::unique_ptr<ServerInterface<ConnHandle>> server;
    std::string url;
};

/// Calls of one callback as text, with the last client handle.
struct Calls {
    // Guards the fields below: callbacks add from the server's threads while the test thread
    // reads.
    std::mutex mutex;
    std::vector<std::string> seen;
    ConnHandle handle;
    void add(const std::string& text, ConnHandle hdl = {}) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(text);
        if(!hdl.expired()) handle = hdl;
    }
    // Looks through the whole record, so a text added before the call satisfies it at once. The
    // lock is taken anew for each check and not held over the wait, which leaves add() free to run
    // in between. Texts must match in full: "unsub a" is not found in "unsub a,b".
    bool waitFor(const std::string& text) {
        return waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return std::find(seen.begin(), seen.end(), text) != seen.end();
        });
    }
    // Reads the present state without waiting. An expected 0 therefore means something only after
    // another event has shown that the server has already dealt with the request in question.
    std::size_t count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), text));
    }
    ConnHandle last() {
        std::lock_guard<std::mutex> lock(mutex);
        return handle;
    }
};

// Sorting a copy makes the text independent of the order in which names arrive: {"gain", "blob"}
// gives "blob,gain", and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& names) {
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    std::string text;
    for(const auto& n : sorted) text += (text.empty() ? "" : ",") + n;
    return text;
}

// Waits for a status event with exactly this message; a null result means none came in time. The
// event check must stay first: the events are const, and reading a missing "status" key from a
// const json object is undefined.
bool statusSeen(ClientProcess& client, const std::string& message) {
    return !client.waitFor([&](const json& e) { return e.value("event", "") == "status" && e["status"].value("message", "") == message; }).is_null();
}

// The handler sends the request's bytes back reversed and under another encoding, so a reply that
// merely echoed the request would not pass: 010203 sent as "json" returns as 030201 in "text".
TEST(VisualizerOperations, ServiceCallsAndResponses) {
    Calls calls;
    // The handlers need the server, but it is created only after they are filled in, so they reach
    // it through this pointer. It is atomic because they run on other threads, and it is set
    // before the first client starts, so no request finds it null.
    std::atomic<ServerInterface<ConnHandle>*> serverPtr{nullptr};
    ServerHandlers<ConnHandle> handlers;
    handlers.onServiceRequest = [&](const ServiceResponse& request, ConnHandle hdl) {
        calls.add("call " + std::to_string(request.serviceId) + " " + std::to_string(request.callId) + " " + request.encoding, hdl);
        // Call id 99 is this test's signal for a handler that fails: it throws before a response
        // is sent, so the answer the client gets must come from the exception.
        if(request.callId == 99) throw std::runtime_error("handler refused");
        ServiceResponse response{request.serviceId, request.callId, "text", std::vector<std::uint8_t>(request.data.rbegin(), request.data.rend())};
        serverPtr.load()->sendServiceResponse(hdl, response);
    };
    ServerOptions options;
    options.capabilities = {CAPABILITY_SERVICES};
    Running running(options, handlers);
    serverPtr = running.server.get();
    const auto ids = running.server->addServices({ServiceWithoutId{"/sum", "zel.Sum", std::nullopt, std::nullopt, std::string("rq"), std::string("rs")}});
    // The first service gets id 1; the calls below use that number literally.
    ASSERT_EQ(ids, (std::vector<ServiceId>{1}));
    // Differs from the accepted service in its fifth field, here left empty: a service with a
    // response schema but no request schema is refused with an exception.
    EXPECT_THROW(running.server->addServices({ServiceWithoutId{"/bad", "t", std::nullopt, std::nullopt, std::nullopt, std::string("rs")}}), std::runtime_error);

    auto client = startNodeClient(running.url, "protocol");
    // The client class can call a service only once it knows of it, so the advertisement has to
    // arrive first.
    ASSERT_FALSE(client->waitForEvent("advertiseServices").is_null());
    client->send({{"do", "callService"}, {"serviceId", 1}, {"callId", 7}, {"encoding", "json"}, {"hex", "010203"}});
    const json response = client->waitForEvent("serviceCallResponse");
    ASSERT_FALSE(response.is_null());
    EXPECT_EQ(response["serviceId"], 1);
    EXPECT_EQ(response["callId"], 7);
    EXPECT_EQ(response["encoding"], "text");
    EXPECT_EQ(response["hex"], "030201");
    EXPECT_TRUE(calls.waitFor("call 1 7 json"));

    struct Case {
        json call;
        std::string message;
        const char* why;
    };
    // The first case never reaches the handler, because only service 1 exists. The second reaches
    // it with call id 99 and brings back the text of its exception.
    const std::vector<Case> failures{
        {{{"serviceId", 5}, {"callId", 8}, {"encoding", "json"}, {"hex", ""}}, "Service 5 is not advertised", "unknown service"},
        {{{"serviceId", 1}, {"callId", 99}, {"encoding", "json"}, {"hex", ""}}, "handler refused", "the handler's exception"},
    };
    for(const auto& c : failures) {
        json command = c.call;
        command["do"] = "callService";
        client->send(command);
        // Matching on the call id as well keeps the failure of one case from being taken for that
        // of the next.
        const json failure = client->waitFor([&](const json& e) { return e.value("event", "") == "serviceCallFailure" && e["callId"] == c.call["callId"]; });
        ASSERT_FALSE(failure.is_null()) << c.why;
        EXPECT_EQ(failure["message"], c.message) << c.why;
        EXPECT_EQ(failure["serviceId"], c.call["serviceId"]) << c.why;
    }
    // A call frame of 12 bytes: the failure names its length with ids 0 and 0.
    auto raw = startNodeClient(running.url, "raw");
    ASSERT_FALSE(raw->waitForEvent("open").is_null());
    // Sent raw because the client class builds only complete frames. The 22 hex digits are 11
    // bytes: opcode 02, service id 1 and call id 7 in four little-endian bytes each, then two of
    // the four bytes of the encoding length.
    raw->send({{"do", "sendBinary"}, {"hex", "0201000000070000000000"}});
    const json shortCall = raw->waitFor([](const json& e) { return e.value("event", "") == "text" && e["text"].get<std::string>().find("serviceCallFailure") != std::string::npos; });
    // The text can be compared whole because nlohmann::json writes object keys in alphabetical
    // order. The ids are 0 although the frame carried 1 and 7: a frame this short is not read for
    // its ids.
    EXPECT_EQ(shortCall["text"], R"({"callId":0,"message":"Invalid service call request length 11","op":"serviceCallFailure","serviceId":0})");
}

TEST(VisualizerOperations, FetchAssetAndTime) {
    std::atomic<ServerInterface<ConnHandle>*> serverPtr{nullptr};
    ServerHandlers<ConnHandle> handlers;
    // The request id is copied into the response in both branches; the client finds its answer by
    // it, as the two waits below do with 7 and 8.
    handlers.onFetchAsset = [&](const std::string& uri, std::uint32_t requestId, ConnHandle hdl) {
        FetchAssetResponse response;
        response.requestId = requestId;
        if(uri == "package://ok") {
            response.status = FetchAssetStatus::Success;
            response.data = {0x41, 0x42};
        } else {
            response.status = FetchAssetStatus::Error;
            response.errorMessage = "no";
        }
        serverPtr.load()->sendFetchAssetResponse(hdl, response);
    };
    ServerOptions options;
    options.capabilities = {CAPABILITY_ASSETS};
    Running running(options, handlers);
    serverPtr = running.server.get();
    auto client = startNodeClient(running.url, "protocol");
    ASSERT_FALSE(client->waitForEvent("serverInfo").is_null());
    client->send({{"do", "fetchAsset"}, {"uri", "package://ok"}, {"requestId", 7}});
    const json ok = client->waitFor([](const json& e) { return e.value("event", "") == "fetchAssetResponse" && e["requestId"] == 7; });
    EXPECT_EQ(ok["status"], 0);
    EXPECT_EQ(ok["hex"], "4142");
    client->send({{"do", "fetchAsset"}, {"uri", "package://missing"}, {"requestId", 8}});
    const json failed = client->waitFor([](const json& e) { return e.value("event", "") == "fetchAssetResponse" && e["requestId"] == 8; });
    EXPECT_EQ(failed["status"], 1);
    EXPECT_EQ(failed["error"], "no");

    // The value is larger than 32 bits can hold, so a cut-off timestamp would show. The client
    // process reports it as a string.
    running.server->broadcastTime(1234567890123ull);
    EXPECT_EQ(client->waitForEvent("time")["timestamp"], "1234567890123");

    // The raw frames, byte for byte.
    auto raw = startNodeClient(running.url, "raw");
    ASSERT_FALSE(raw->waitForEvent("open").is_null());
    raw->send({{"do", "sendText"}, {"text", R"({"op":"fetchAsset","uri":"package://missing","requestId":7})"}});
    // Opcode 04, request id 7 as 07000000, status 01 for an error, error length 2 as 02000000,
    // then the text "no" as 6e6f. The numbers are little-endian.
    EXPECT_EQ(raw->waitForEvent("binary")["hex"], "04070000000102000000" "6e6f");
    // A request without its uri must be answered with a status text that names the missing key and
    // the operation.
    raw->send({{"do", "sendText"}, {"text", R"({"op":"fetchAsset","requestId":7})"}});
    EXPECT_FALSE(raw->waitFor([](const json& e) { return e.value("event", "") == "text" && e["text"].get<std::string>().find("key 'uri' not found (op: fetchAsset)") != std::string::npos; })
                     .is_null());
}

TEST(VisualizerOperations, ParametersGetSetSubscribeAndUpdate) {
    Calls calls;
    std::atomic<ServerInterface<ConnHandle>*> serverPtr{nullptr};
    ServerHandlers<ConnHandle> handlers;
    handlers.onGetParameters = [&](const std::vector<std::string>& names, const std::optional<std::string>& id, ConnHandle hdl) {
        calls.add("get " + joined(names), hdl);
        // Publishes the same three parameters whatever names were asked for. "empty" has no value
        // and must be missing from what the client receives. Passing the id on is what lets the
        // client match the answer to its request.
        serverPtr.load()->publishParameterValues(hdl, {Parameter("gain", ParameterValue(3)), Parameter("empty"), Parameter("blob", ParameterValue(std::vector<std::uint8_t>{1, 2}))}, id);
    };
    handlers.onSetParameters = [&](const std::vector<Parameter>& parameters, const std::optional<std::string>&, ConnHandle hdl) {
        // The type is recorded as its enumerator's number: the checks below expect 7 for the byte
        // array and 3 for 1.5.
        for(const auto& p : parameters) calls.add("set " + p.getName() + " " + std::to_string(static_cast<int>(p.getType())), hdl);
    };
    handlers.onParameterSubscription = [&](const std::vector<std::string>& names, ParameterSubscriptionChange change, ConnHandle hdl) {
        calls.add((change == ParameterSubscriptionChange::Subscribe ? "sub " : "unsub ") + joined(names), hdl);
    };
    ServerOptions options;
    options.capabilities = {CAPABILITY_PARAMETERS, CAPABILITY_PARAMETERS_SUBSCRIBE};
    Running running(options, handlers);
    serverPtr = running.server.get();

    auto a = startNodeClient(running.url, "protocol");
    auto b = startNodeClient(running.url, "protocol");
    ASSERT_FALSE(a->waitForEvent("serverInfo").is_null());
    ASSERT_FALSE(b->waitForEvent("serverInfo").is_null());
    a->send({{"do", "getParameters"}, {"names", {"gain", "blob"}}, {"id", "r1"}});
    const json values = a->waitForEvent("parameterValues");
    EXPECT_EQ(values["id"], "r1");
    // The bytes 1 and 2 travel as base64, "AQI=", and the type "byte_array" sets them apart from
    // an ordinary string. Comparing the whole array also proves that "empty" was left out.
    EXPECT_EQ(values["parameters"], json::parse(R"([{"name":"gain","value":3},{"name":"blob","type":"byte_array","value":"AQI="}])"));
    EXPECT_TRUE(calls.waitFor("get blob,gain"));

    a->send({{"do", "setParameters"}, {"parameters", json::parse(R"([{"name":"blob","type":"byte_array","value":"AQI="},{"name":"x","value":1.5}])")}});
    EXPECT_TRUE(calls.waitFor("set blob 7"));
    EXPECT_TRUE(calls.waitFor("set x 3"));

    // First subscriber of a name is reported; a later one only for its new names.
    a->send({{"do", "subscribeParameterUpdates"}, {"names", {"a"}}});
    // Without this wait b's request could be handled first, and the report would then be "sub a,b"
    // instead of one for each client.
    ASSERT_TRUE(calls.waitFor("sub a"));
    b->send({{"do", "subscribeParameterUpdates"}, {"names", {"a", "b"}}});
    ASSERT_TRUE(calls.waitFor("sub b"));
    // Nobody subscribed to "c", so it must be filtered out: both clients are expected to get an
    // array that holds "a" alone.
    running.server->updateParameterValues({Parameter("a", ParameterValue("x")), Parameter("c", ParameterValue(true))});
    EXPECT_FALSE(a->waitFor([](const json& e) { return e.value("event", "") == "parameterValues" && e["parameters"] == json::parse(R"([{"name":"a","value":"x"}])"); }).is_null());
    EXPECT_FALSE(b->waitFor([](const json& e) { return e.value("event", "") == "parameterValues" && e["parameters"] == json::parse(R"([{"name":"a","value":"x"}])"); }).is_null());
    a->send({{"do", "unsubscribeParameterUpdates"}, {"names", {"a"}}});
    // One worker handles requests in order: the answer to a later request means the
    // unsubscription is done before b leaves.
    a->send({{"do", "getParameters"}, {"names", json::array()}, {"id", "barrier"}});
    ASSERT_FALSE(a->waitFor([](const json& e) { return e.value("event", "") == "parameterValues" && e["id"] == "barrier"; }).is_null());
    // b still holds "a": nothing reported until b leaves, then both of its names at once.
    b->send({{"do", "close"}});
    ASSERT_TRUE(calls.waitFor("unsub a,b"));
    // This 0 is reliable because the answer to "barrier" showed that a's unsubscription had been
    // handled while b was still there.
    EXPECT_EQ(calls.count("unsub a"), 0u);
    EXPECT_TRUE(running.log.contains("Unsubscribing from parameter 'b'."));
}

TEST(VisualizerOperations, ConnectionGraphUpdatesAndSubscriberCount) {
    Calls calls;
    std::atomic<ServerInterface<ConnHandle>*> serverPtr{nullptr};
    ServerHandlers<ConnHandle> handlers;
    handlers.onConnectionGraphSubscription = [&](bool start) {
        calls.add(start ? "start" : "stop");
        // Handing over a graph from inside the stop callback (the disconnect path) must not
        // deadlock: the graph lock is released before the callback.
        if(!start) serverPtr.load()->updateConnectionGraph({}, {}, {});
    };
    ServerOptions options;
    options.capabilities = {CAPABILITY_CONNECTION_GRAPH};
    Running running(options, handlers);
    serverPtr = running.server.get();
    // Set while nobody is subscribed, so nothing is sent yet; the first subscriber must get this
    // graph in full. The arguments are published topics, subscribed topics and services.
    running.server->updateConnectionGraph({{"/a", {"p1"}}}, {}, {{"/srv", {"n1"}}});

    auto a = startNodeClient(running.url, "protocol");
    auto b = startNodeClient(running.url, "protocol");
    ASSERT_FALSE(a->waitForEvent("serverInfo").is_null());
    ASSERT_FALSE(b->waitForEvent("serverInfo").is_null());
    a->send({{"do", "subscribeConnectionGraph"}});
    const json first = a->waitForEvent("connectionGraphUpdate");
    ASSERT_FALSE(first.is_null());
    EXPECT_EQ(first["update"]["publishedTopics"], json::parse(R"([{"name":"/a","publisherIds":["p1"]}])"));
    EXPECT_EQ(first["update"]["advertisedServices"], json::parse(R"([{"name":"/srv","providerIds":["n1"]}])"));
    a->send({{"do", "subscribeConnectionGraph"}});  // repeated: not counted again
    b->send({{"do", "subscribeConnectionGraph"}});
    ASSERT_FALSE(b->waitForEvent("connectionGraphUpdate").is_null());
    EXPECT_EQ(calls.count("start"), 1u);

    // Only the change is sent; the same graph twice sends nothing more.
    running.server->updateConnectionGraph({{"/a", {"p1", "p2"}}}, {}, {});
    // Tells the change from the first update, which removes nothing: "/srv" is gone from the new
    // graph. Topic "/a" is sent again because its publishers grew from p1 to p1 and p2.
    const auto isChange = [](const json& e) { return e.value("event", "") == "connectionGraphUpdate" && !e["update"]["removedServices"].empty(); };
    const json change = a->waitFor(isChange);
    ASSERT_FALSE(change.is_null());
    EXPECT_EQ(change["update"]["publishedTopics"].size(), 1u);
    EXPECT_EQ(change["update"]["removedServices"], json({"/srv"}));
    EXPECT_FALSE(b->waitFor(isChange).is_null());

    // One unsubscribe and one disconnect bring the count to 0 once: a repeated subscription did
    // not leave a count behind.
    a->send({{"do", "unsubscribeConnectionGraph"}});
    // The refusal of this second request shows that one unsubscribe was enough although a had
    // subscribed twice. Once the status is seen both requests are done, so the stop count of 0
    // below can be trusted: b is still subscribed.
    a->send({{"do", "unsubscribeConnectionGraph"}});
    EXPECT_TRUE(statusSeen(*a, "Client was not subscribed to connection graph updates"));
    EXPECT_EQ(calls.count("stop"), 0u);
    b->send({{"do", "close"}});
    ASSERT_TRUE(calls.waitFor("stop"));
    EXPECT_EQ(calls.count("stop"), 1u);
}

// With several callback workers a client's two subscriptions are handled at the same time: it is
// counted once, so that when it leaves the count reaches 0 and the stop callback comes. The start
// callback takes a while, as a real graph source would, which keeps both requests in flight.
TEST(VisualizerOperations, TwoSubscriptionsOnParallelWorkersStillEndInAStop) {
    Calls calls;
    ServerHandlers<ConnHandle> handlers;
    handlers.onConnectionGraphSubscription = [&](bool start) {
        // The sleep comes before the record, so the second request can arrive while the first is
        // still inside the callback.
        if(start) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        calls.add(start ? "start" : "stop");
    };
    ServerOptions options;
    options.capabilities = {CAPABILITY_CONNECTION_GRAPH};
    options.callbackThreadCount = 4;
    Running running(options, handlers);
    // A race need not show on the first try, hence several rounds, each with a new client. After
    // round 3 there must be exactly three starts and three stops.
    for(std::size_t round = 1; round <= 12; ++round) {
        SCOPED_TRACE(round);
        auto client = startNodeClient(running.url, "protocol");
        ASSERT_FALSE(client->waitForEvent("serverInfo").is_null());
        client->send({{"do", "subscribeConnectionGraph"}});
        client->send({{"do", "subscribeConnectionGraph"}});
        ASSERT_FALSE(client->waitForEvent("connectionGraphUpdate").is_null());
        client->send({{"do", "close"}});
        // Equality, not "at least": a surplus stop would push the count past the round and fail
        // the test as surely as a missing one.
        ASSERT_TRUE(waitUntil([&] { return calls.count("stop") == round; })) << "no stop after the client left";
        EXPECT_EQ(calls.count("start"), round);
    }
}

TEST(VisualizerOperations, FailingGraphStartLeavesNoCount) {
    Calls calls;
    std::atomic<bool> failStart{true};
    ServerHandlers<ConnHandle> handlers;
    handlers.onConnectionGraphSubscription = [&](bool start) {
        // Recorded before the throw, so the failed attempt is counted as a start as well; that
        // gives the 2 expected below.
        calls.add(start ? "start" : "stop");
        if(start && failStart) throw std::runtime_error("graph unavailable");
    };
    ServerOptions options;
    options.capabilities = {CAPABILITY_CONNECTION_GRAPH};
    Running running(options, handlers);
    auto client = startNodeClient(running.url, "protocol");
    ASSERT_FALSE(client->waitForEvent("serverInfo").is_null());
    client->send({{"do", "subscribeConnectionGraph"}});
    EXPECT_TRUE(statusSeen(*client, "graph unavailable (op: subscribeConnectionGraph)"));
    // Changed only after the error status has arrived, so the first attempt has certainly failed
    // by then.
    failStart = false;
    client->send({{"do", "subscribeConnectionGraph"}});
    ASSERT_FALSE(client->waitForEvent("connectionGraphUpdate").is_null());
    EXPECT_EQ(calls.count("start"), 2u);  // the count went back to 0, so the second is a start too
    // A count left over from the failed start would make this unsubscribe go from 2 to 1, and the
    // stop would never come.
    client->send({{"do", "unsubscribeConnectionGraph"}});
    EXPECT_TRUE(calls.waitFor("stop"));
}

TEST(VisualizerOperations, SubscriptionsAreReportedOncePerEntry) {
    Calls calls;
    ServerHandlers<ConnHandle> handlers;
    handlers.onSubscribe = [&](ChannelId id, ConnHandle hdl) { calls.add("sub " + std::to_string(id), hdl); };
    handlers.onUnsubscribe = [&](ChannelId id, ConnHandle hdl) { calls.add("unsub " + std::to_string(id), hdl); };
    ServerOptions options;
    Running running(options, handlers);
    running.server->addChannels({ChannelWithoutId{"/a", "json", "A", "", std::nullopt}, ChannelWithoutId{"/b", "json", "B", "", std::nullopt}});
    auto raw = startNodeClient(running.url, "raw");
    ASSERT_FALSE(raw->waitForEvent("open").is_null());
    // The raw client hands over each text frame as a string inside its event, so the frame is
    // parsed a second time to reach its message.
    const auto statusText = [&](const std::string& message) {
        return !raw->waitFor([&](const json& e) { return e.value("event", "") == "text" && json::parse(e["text"].get<std::string>()).value("message", "") == message; })
                    .is_null();
    };
    // The same channel twice under two ids, and one id for two channels: one entry each.
    raw->send({{"do", "sendText"}, {"text", R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":1},{"id":2,"channelId":1},{"id":1,"channelId":2}]})"}});
    // Entry by entry: id 1 takes channel 1; id 2 is refused because channel 1 is already
    // subscribed; id 1 for channel 2 is refused because the id is in use. So "sub 1" is recorded
    // once and "sub 2" not at all.
    EXPECT_TRUE(statusText("Client is already subscribed to channel 1; ignoring subscription"));
    EXPECT_TRUE(statusText("Client subscription id 1 was already used; ignoring subscription"));
    EXPECT_EQ(calls.count("sub 1"), 1u);
    EXPECT_EQ(calls.count("sub 2"), 0u);
    // The same id twice in one unsubscription: applied and reported once.
    raw->send({{"do", "sendText"}, {"text", R"({"op":"unsubscribe","subscriptionIds":[1,1]})"}});
    EXPECT_TRUE(statusText("Client subscription id 1 did not exist; ignoring unsubscription"));
    // The number recorded is the channel's, not the subscription id from the request; here both
    // happen to be 1.
    EXPECT_EQ(calls.count("unsub 1"), 1u);
    // An unsubscribed id may be used again; a removed channel's subscription goes without a callback.
    raw->send({{"do", "sendText"}, {"text", R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":2}]})"}});
    ASSERT_TRUE(calls.waitFor("sub 2"));
    running.server->removeChannels({2});
    raw->send({{"do", "close"}});
    ASSERT_FALSE(raw->waitForEvent("close").is_null());
    // Waits until the server itself has handled the disconnect. The client's own close event would
    // be too early to conclude that no "unsub 2" follows.
    ASSERT_TRUE(running.log.waitFor("disconnected"));
    EXPECT_EQ(calls.count("unsub 2"), 0u);
}

TEST(VisualizerOperations, ClientPublishedChannels) {
    Calls calls;
    std::mutex messageMutex;
    std::vector<ClientMessage> messages;
    ServerHandlers<ConnHandle> handlers;
    handlers.onClientAdvertise = [&](const ClientAdvertisement& ad, ConnHandle hdl) { calls.add("advertise " + std::to_string(ad.channelId) + " " + ad.topic, hdl); };
    handlers.onClientUnadvertise = [&](ClientChannelId id, ConnHandle hdl) { calls.add("unadvertise " + std::to_string(id), hdl); };
    handlers.onClientMessage = [&](const ClientMessage& message, ConnHandle) {
        // The data holds the whole frame: one opcode byte, four id bytes, then the payload. Size 6
        // with 0xEE at index 5 is thus the one-byte payload "ee" sent below. It throws before
        // storing, and the client gets the error's text as a status.
        if(message.data.size() == 6 && message.data[5] == 0xEE) throw ClientChannelError(1, "refused by the user");
        std::lock_guard<std::mutex> lock(messageMutex);
        messages.push_back(message);
    };
    ServerOptions options;
    options.capabilities = {CAPABILITY_CLIENT_PUBLISH};
    // The pattern has to match the whole topic: "/other/cmd/vel" contains "/cmd/vel" but is still
    // refused.
    options.clientTopicWhitelist = {std::regex("/cmd/.*")};
    Running running(options, handlers);
    auto client = startNodeClient(running.url, "protocol");
    ASSERT_FALSE(client->waitForEvent("serverInfo").is_null());
    client->send({{"do", "advertise"}, {"channel", {{"topic", "/cmd/vel"}, {"encoding", "json"}, {"schemaName", "Twist"}}}});
    const json advertised = client->waitForEvent("advertised");
    const int id = advertised["channelId"];
    ASSERT_TRUE(calls.waitFor("advertise " + std::to_string(id) + " /cmd/vel"));
    client->send({{"do", "advertise"}, {"channel", {{"topic", "/other/cmd/vel"}, {"encoding", "json"}, {"schemaName", "Twist"}}}});
    // The client class numbers its channels in sequence, so the refused one carries the id after
    // the accepted one.
    EXPECT_TRUE(statusSeen(*client, "Can't advertise channel " + std::to_string(id + 1) + ", topic '/other/cmd/vel' not whitelisted"));

    client->send({{"do", "publish"}, {"channelId", id}, {"hex", "7b7d"}});
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(messageMutex);
        return !messages.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(messageMutex);
        const ClientMessage& m = messages.front();
        EXPECT_EQ(m.advertisement.topic, "/cmd/vel");
        // 1 opcode byte + 4 id bytes + 2 payload bytes = 7. The expected bytes below put the id in
        // the lowest byte, little-endian, which holds for ids under 256.
        EXPECT_EQ(m.dataLength, 7u);
        EXPECT_EQ(m.data, (std::vector<std::uint8_t>{1, static_cast<std::uint8_t>(id), 0, 0, 0, 0x7B, 0x7D}));
        EXPECT_EQ(m.logTime, m.publishTime);
    }
    client->send({{"do", "publish"}, {"channelId", id}, {"hex", "ee"}});
    EXPECT_TRUE(statusSeen(*client, "refused by the user"));
    client->send({{"do", "unadvertise"}, {"channelId", id}});
    ASSERT_TRUE(calls.waitFor("unadvertise " + std::to_string(id)));
    // Past the withdrawal the client class would refuse to send; the frame goes out through ws.
    client->send({{"do", "sendBinary"}, {"hex", "01" + std::string(1, "0123456789abcdef"[id >> 4]) + std::string(1, "0123456789abcdef"[id & 15]) + "00000000"}});
    EXPECT_TRUE(statusSeen(*client, "Channel " + std::to_string(id) + " is not advertised"));
}

}  // namespace
