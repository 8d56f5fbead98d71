// The remote connection under clients that take the protocol's roads the page never takes, all at
// once while a topic streams, with tests/remote/journeys.py (RFC 6455 on a plain socket) as the
// peer: each odd client gets the answer the protocol gives it (a status of its level, a service
// failure, a pong, the close code for a message too large, an answer to every request of a flood),
// the client that only watches keeps receiving the stream, and the process serves on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <opencv2/core.hpp>

#include "RemoteFixture.hpp"
#include "VisualizerFixture.hpp"
#include "support/PeakMemory.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/remote_connection/RemoteConnection.hpp"

namespace {

using nlohmann::json;
using zel::test::patience;

const std::string Journeys = std::string(ZELVIO_REMOTE_TEST_DIR) + "/journeys.py";

// The statuses of one journey, as texts.
std::multiset<std::string> statusTexts(const json& report) {
    std::multiset<std::string> texts;
    for(const auto& s : report.value("statuses", json::array())) texts.insert(s.is_string() ? s.get<std::string>() : s["message"].get<std::string>());
    return texts;
}

// A topic fed small frames at about 30 a second while it lives, counted as they are handed over.
class FramePublisher {
   public:
    explicit FramePublisher(std::shared_ptr<zel::MessageQueue> topic)
        : thread([this, topic = std::move(topic)] {
              while(publishing) {
                  auto f = std::make_shared<zel::ImgFrame>();
                  f->setCvFrame(cv::Mat(48, 64, CV_8UC1, cv::Scalar(static_cast<double>(published % 256))), zel::ImgFrame::Type::GRAY8);
                  f->setSequenceNum(published);
                  topic->send(f);
                  ++published;
                  std::this_thread::sleep_for(std::chrono::milliseconds(33));
              }
          }) {}
    ~FramePublisher() {
        publishing = false;
        thread.join();
    }
    FramePublisher(const FramePublisher&) = delete;
    FramePublisher& operator=(const FramePublisher&) = delete;

    std::atomic<std::int64_t> published{0};

   private:
    std::atomic<bool> publishing{true};
    std::thread thread;
};

std::vector<std::string> journeysCommand(std::uint16_t port, double seconds, const std::string& only = "") {
    std::vector<std::string> argv{"/usr/bin/env"};
    if(!only.empty()) argv.push_back("ZELVIO_JOURNEYS=" + only);
    for(const auto& a : {std::string("/usr/bin/python3"), Journeys, std::to_string(port), std::string("frames"), std::to_string(seconds)}) argv.push_back(a);
    return argv;
}

}  // namespace

TEST(RemoteClientJourneys, OddClientsGetTheirAnswersWhileAWatcherKeepsTheStream) {
    const auto port = zel::test::remote::freePort();
    zel::RemoteConnection connection("127.0.0.1", port, false, 0);
    FramePublisher stream(connection.addTopic("frames"));
    auto& published = stream.published;
    const double seconds = 6.0 * zel::test::timeFactor();
    zel::test::vis::ClientProcess client(journeysCommand(port, seconds));
    const auto watching = client.waitForEvent("watching");
    const auto publishedAtStart = published.load();
    const auto watched = client.waitForEvent("watched", patience() * 4);
    const auto publishedAtEnd = published.load();
    const auto done = client.waitForEvent("done", patience() * 2);
    std::map<std::string, json> journeys;
    for(const auto& e : client.events()) {
        if(e.contains("journey")) journeys[e["journey"].get<std::string>()] = e;
    }
    EXPECT_EQ(client.finish(), 0);
    ASSERT_FALSE(watching.is_null()) << "the watcher never got a frame";
    ASSERT_FALSE(watched.is_null()) << "the journeys did not end";
    ASSERT_FALSE(done.is_null());
    for(const char* name : {"unknown-channel", "subscribe-twice", "unsubscribe-unknown", "binary-opcodes", "service-payloads", "text-limits", "fragments", "ping-flood", "never-reads", "churn", "slow", "flood"}) {
        ASSERT_EQ(journeys.count(name), 1u) << name << " did not report";
        ASSERT_FALSE(journeys[name].contains("error")) << name << ": " << journeys[name].dump();
    }

    // The watcher went on receiving: at least half of what was published while the others ran
    // (on an idle machine all of it; the queue keeps three frames for a client that falls behind).
    EXPECT_FALSE(watched["ended"].get<bool>()) << "the server ended the watcher's connection";
    EXPECT_GE(watched["frames"].get<std::int64_t>() * 2, publishedAtEnd - publishedAtStart) << watched.dump();

    const auto& unknown = journeys["unknown-channel"];
    EXPECT_EQ(statusTexts(unknown), std::multiset<std::string>{"Channel 4000000000 is not available; ignoring subscription"}) << unknown.dump();
    EXPECT_EQ(unknown["statuses"][0]["level"], 1) << "a warning";
    EXPECT_EQ(unknown["messages"], 0) << "frames for a subscription refused";

    // The same id twice is an error; a second id for a channel already subscribed is ignored with a
    // warning, the frames keep the first; after the unsubscription nothing comes, and a second one
    // names the missing id.
    const auto& twice = journeys["subscribe-twice"];
    EXPECT_EQ(statusTexts(twice),
              (std::multiset<std::string>{"Client subscription id 5 was already used; ignoring subscription",
                                          "Client is already subscribed to channel " + twice["channel"].dump() + "; ignoring subscription",
                                          "Client subscription id 5 did not exist; ignoring unsubscription"}))
        << twice.dump();
    EXPECT_EQ(twice["ids"], json::array({5})) << twice.dump();
    EXPECT_EQ(twice["afterUnsubscribe"], 0) << twice.dump();

    const auto& never = journeys["unsubscribe-unknown"];
    EXPECT_EQ(statusTexts(never), std::multiset<std::string>{"Client subscription id 77 did not exist; ignoring unsubscription"}) << never.dump();

    // Every binary opcode: the empty frame, the publishing opcode this server does not offer, a
    // call of a service id that was never advertised, calls cut short, and every other opcode.
    const auto& binary = journeys["binary-opcodes"];
    std::multiset<std::string> expected{"Received an empty binary message",
                                        "Binary operation '1' not supported as server capability 'clientPublish' is missing",
                                        "Invalid service response encoding length, payload size: 16, offset: 12, encoding length: 100"};
    for(int opcode = 0; opcode < 256; ++opcode) {
        if(opcode != 1 && opcode != 2) expected.insert("Unrecognized client opcode " + std::to_string(opcode));
    }
    EXPECT_EQ(statusTexts(binary), expected) << binary.dump();
    EXPECT_EQ(binary["levels"], json::array({2})) << "errors";
    ASSERT_EQ(binary["failures"].size(), 2u) << binary.dump();
    EXPECT_EQ(binary["failures"][0]["message"], "Service 0 is not advertised");
    EXPECT_EQ(binary["failures"][1]["message"], "Invalid service call request length 5");
    EXPECT_EQ(binary["failures"][1]["serviceId"], 0);
    EXPECT_TRUE(binary["answered"].get<bool>());

    // Every call is answered, also one whose payload is not UTF-8 (its parse error quotes the bytes).
    const auto& calls = journeys["service-payloads"];
    EXPECT_GE(calls["calls"].get<int>(), 30) << calls.dump();
    EXPECT_EQ(calls["unanswered"], json::array()) << calls.dump();
    EXPECT_EQ(calls["statuses"], json::array()) << calls.dump();

    // An empty text is no JSON; the largest text and binary messages are read and answered; one
    // byte more closes with 1009.
    const auto& limits = journeys["text-limits"];
    ASSERT_EQ(limits["statuses"].size(), 2u) << limits.dump();
    EXPECT_NE(limits["statuses"][0].get<std::string>().find("parse"), std::string::npos) << limits.dump();
    EXPECT_EQ(limits["statuses"][1], "Unknown operation: " + std::to_string(532774179u)) << "the op \"largest\" by its hash";
    EXPECT_EQ(limits["failures"], json::array({"Service 0 is not advertised"}));
    EXPECT_EQ(limits["overClose"], 1009);

    // A subscription in one-byte fragments and a service call in fragments with pings between them.
    const auto& fragments = journeys["fragments"];
    EXPECT_TRUE(fragments["ok"].get<bool>()) << fragments.dump();
    EXPECT_EQ(fragments["ids"], json::array({9}));
    EXPECT_EQ(fragments["statuses"], json::array());

    const auto& flood = journeys["ping-flood"];
    EXPECT_TRUE(flood["answered"].get<bool>()) << flood.dump();
    EXPECT_GE(flood["pongs"].get<int>(), 1) << flood.dump();
    EXPECT_TRUE(flood["close"].is_null()) << flood.dump();

    const auto& unread = journeys["never-reads"];
    EXPECT_TRUE(unread["answered"].get<bool>()) << "a client that reads again is answered: " << unread.dump();

    const auto& churn = journeys["churn"];
    EXPECT_EQ(churn["failed"], 0) << churn.dump();
    EXPECT_EQ(churn["greeted"], churn["clients"]) << churn.dump();

    const auto& slow = journeys["slow"];
    EXPECT_GE(slow["messages"].get<int>(), 1) << slow.dump();

    // A client sending requests of 8 MB faster than the server handles them has every one answered,
    // and a newcomer that came mid-flood is served beside it. Before, the flood filled the queue of
    // requests all clients share: the newcomer's requests and most of the flood were dropped.
    const auto& requests = journeys["flood"];
    EXPECT_EQ(requests["floodAnswers"], requests["sent"]) << requests.dump();
    EXPECT_TRUE(requests["answered"].get<bool>()) << "the newcomer's request went unanswered: " << requests.dump();
    EXPECT_TRUE(requests["framed"].get<bool>()) << requests.dump();
    EXPECT_EQ(requests["statuses"], json::array()) << requests.dump();

    // The server serves a newcomer after all this.
    zel::test::remote::Client after(port);
    EXPECT_NE(after.serviceId("libraryVersion"), 0u);
}

// A client that sends pings as fast as its socket takes them and reads nothing: the server answers
// while a few pongs wait and leaves the other pings unanswered, so its memory stays where it was
// (a pong was queued for every ping before: about 100 MB a second of a loopback flood, until the
// system ended the process). The client gets its pongs once it reads, and the watcher its frames.
TEST(RemoteClientJourneys, APingFloodNeverReadHoldsNoMemory) {
    const auto port = zel::test::remote::freePort();
    zel::RemoteConnection connection("127.0.0.1", port, false, 0);
    FramePublisher stream(connection.addTopic("frames"));
    json flood;
    json watched;
    const auto growth = zel::test::peakResidentGrowth([&] {
        zel::test::vis::ClientProcess client(journeysCommand(port, 6.0 * zel::test::timeFactor(), "ping-flood"));
        flood = client.waitFor([](const json& e) { return e.value("journey", "") == "ping-flood"; }, patience() * 4);
        watched = client.waitForEvent("watched", patience() * 2);
        EXPECT_EQ(client.finish(), 0);
    });
    ASSERT_FALSE(flood.is_null());
    ASSERT_FALSE(flood.contains("error")) << flood.dump();
    EXPECT_GT(flood["sent"].get<std::int64_t>(), 10000) << flood.dump();
    EXPECT_TRUE(flood["answered"].get<bool>()) << flood.dump();
    // Once it reads, the client has the pongs that reached the socket's buffers before it stopped
    // taking them (some 4 MB), and the few that waited: far from one a ping.
    EXPECT_GE(flood["pongs"].get<std::int64_t>(), 1) << flood.dump();
    EXPECT_LT(flood["pongs"].get<std::int64_t>() * 4, flood["sent"].get<std::int64_t>()) << "a pong for every ping: " << flood.dump();
    EXPECT_GT(watched["frames"].get<std::int64_t>(), 0) << watched.dump();
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer keeps 256 MiB of freed memory from reuse; a flood frees that much early.
    const std::uint64_t allowance = std::uint64_t{640} << 20;
#else
    const std::uint64_t allowance = std::uint64_t{64} << 20;
#endif
    EXPECT_LT(growth, allowance) << "resident memory rose by " << (growth >> 20) << " MiB during the flood of " << flood.dump();
}
