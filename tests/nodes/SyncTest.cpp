// The Sync node on the host: grouping by threshold, replacing the oldest, giving up, ties, links.
#include <gtest/gtest.h>

#include <cstdint>

#include "NodeFixtures.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/node/Sync.hpp"

using namespace std::chrono_literals;
using zel::Buffer;
using zel::MessageGroup;
using zel::SyncProperties;
using zel::node::Sync;
using zel::test::SinkNode;

namespace {
// Makes a message at the given time plus one hour. The hour is the same for all messages made
// here, so the distances between them are unaffected.
std::shared_ptr<Buffer> at(std::chrono::milliseconds ms, std::int64_t seq) {
    auto b = std::make_shared<Buffer>();
    b->setTimestamp(Buffer::SteadyTimePoint(std::chrono::nanoseconds(ms)) + 1h);
    b->setSequenceNum(seq);
    return b;
}

// Messages sent to the inputs of sync come out as groups in the sink's queue. Most tests fill the
// inputs before start(), so the outcome does not depend on how the threads are timed.
struct SyncFixture : ::testing::Test {
    void SetUp() override {
        sync = std::make_shared<Sync>();
        sink = std::make_shared<SinkNode>();
        // Events are switched off before the ids are set, so these tests do not depend on event
        // reporting. The casts give both list entries one type, which the loop needs.
        for(zel::Node* n : {static_cast<zel::Node*>(sync.get()), static_cast<zel::Node*>(sink.get())}) n->getPipelineEventDispatcher()->eventsEnabled = false;
        sync->id = 3;
        sink->id = 4;
        sync->setRunOnHost(true);
        sync->out.link(sink->in);
    }
    // Also runs after tests that did not start the node, and a second time on the last node of
    // GivingUpAfterSyncAttempts, so stop and wait must accept both.
    void TearDown() override {
        sync->stop();
        sync->wait();
    }
    // Gives null if no group arrives in time, so callers check the pointer before they use it.
    std::shared_ptr<MessageGroup> nextGroup() {
        bool timedOut = false;
        return sink->in.get<MessageGroup>(zel::test::patience(), timedOut);
    }
    std::int64_t seq(const std::shared_ptr<MessageGroup>& g, const std::string& name) {
        return std::dynamic_pointer_cast<Buffer>(g->group.at(name))->getSequenceNum();
    }
    std::shared_ptr<Sync> sync;
    std::shared_ptr<SinkNode> sink;
};
}  // namespace

// The messages are 5 ms apart, inside the default threshold of 10 ms. The newest is b at 105 ms,
// so the group takes number 2 from it.
TEST_F(SyncFixture, MessagesWithinThresholdFormOneGroup) {
    sync->inputs["a"].send(at(100ms, 1));
    sync->inputs["b"].send(at(105ms, 2));
    sync->start();
    auto g = nextGroup();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->getNumMessages(), 2u);
    EXPECT_EQ(seq(g, "a"), 1);
    EXPECT_EQ(seq(g, "b"), 2);
    EXPECT_EQ(g->getSequenceNum(), 2) << "the group carries the newest member's metadata";
    EXPECT_EQ(g->timestampSource, SyncProperties::TimestampSource::HOST) << "DEFAULT resolves to HOST";
}

// The first pair is 100 ms and 110 ms, exactly the threshold apart, so the spread has to be
// smaller than it. The older message gives way to the next one of input a, at 110 ms, and the
// spread becomes 0.
TEST_F(SyncFixture, SpreadEqualToThresholdIsNotInSync) {
    sync->inputs["a"].send(at(100ms, 1));
    sync->inputs["a"].send(at(110ms, 3));
    sync->inputs["b"].send(at(110ms, 2));
    sync->start();
    auto g = nextGroup();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(seq(g, "a"), 3) << "the oldest was replaced once";
    EXPECT_EQ(seq(g, "b"), 2);
}

// Messages at both ends of the clock are as far apart as can be: not in sync, however the
// difference of their times is computed.
TEST_F(SyncFixture, ExtremeTimestampsAreNotInSync) {
    // Takes raw nanoseconds and adds no hour as at() does, because that would overflow at the end
    // of the range.
    const auto stampedNs = [](std::int64_t ns, std::int64_t sequence) {
        auto b = std::make_shared<Buffer>();
        b->setTimestamp(Buffer::SteadyTimePoint(std::chrono::nanoseconds(ns)));
        b->setSequenceNum(sequence);
        return b;
    };
    // Against INT64_MAX the true distance is 2^64 - 1, which does not fit a signed 64-bit number.
    // Wrapped around it would be -1 and look smaller than the threshold. The replacement is just
    // 1000 ns away and does match.
    sync->inputs["a"].send(stampedNs(INT64_MIN, 1));
    sync->inputs["a"].send(stampedNs(INT64_MAX - 1000, 3));
    sync->inputs["b"].send(stampedNs(INT64_MAX, 2));
    sync->start();
    auto g = nextGroup();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(seq(g, "a"), 3) << "the message at the start of the clock was replaced";
    EXPECT_EQ(seq(g, "b"), 2);
}

// None of the six messages of input a, at 0 to 5 ms, comes near b at 5000 ms, so the number of
// attempts alone decides which one goes out. A setting n of 0 or more allows n + 1 replacements: 3
// drops messages 0 to 3 and sends 4.
TEST_F(SyncFixture, GivingUpAfterSyncAttempts) {
    struct Case {
        int attempts;
        std::int64_t expectedA;  // which queued message of input a goes out
        const char* why;
    };
    for(const auto& c : {Case{-2, 0, "any negative but -1 sends the first set unchecked"},
                         Case{0, 1, "0 replaces the oldest once, then sends"},
                         Case{3, 4, "3 replaces it four times, then sends"}}) {
        // Each case needs a fresh node with empty queues, so the fixture's own steps are run again
        // by hand. The node from the framework's SetUp is dropped without having been started.
        SetUp();
        sync->setSyncAttempts(c.attempts);
        for(int i = 0; i < 6; ++i) sync->inputs["a"].send(at(std::chrono::milliseconds(i), i));
        sync->inputs["b"].send(at(5000ms, 100));
        sync->start();
        auto g = nextGroup();
        ASSERT_NE(g, nullptr) << c.why;
        EXPECT_EQ(seq(g, "a"), c.expectedA) << c.why;
        TearDown();
    }
}

TEST_F(SyncFixture, NeverGivingUpKeepsReplacing) {
    sync->setSyncAttempts(-1);
    for(int i = 0; i < 6; ++i) sync->inputs["a"].send(at(std::chrono::milliseconds(i), i));
    sync->inputs["b"].send(at(5000ms, 100));
    sync->start();
    bool timedOut = false;
    // All six messages of input a are too old for b, so no group can form and the wait has to run
    // out.
    EXPECT_EQ(sink->in.get<MessageGroup>(300ms, timedOut), nullptr);
    EXPECT_TRUE(timedOut);
    // At 4995 ms this is 5 ms from b, which the node must still be holding after its many
    // replacements.
    sync->inputs["a"].send(at(4995ms, 7));
    auto g = nextGroup();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(seq(g, "a"), 7);
}

TEST_F(SyncFixture, TieTakesMetadataFromLaterParticipant) {
    sync->inputs["a"];
    sync->inputs["b"];
    std::vector<std::string> order;
    // Which input comes later depends on the order of the container, so the test reads that order
    // instead of assuming one. The name is the second part of the key.
    for(const auto& entry : sync->inputs) order.push_back(entry.first.second);
    sync->inputs[order[0]].send(at(100ms, 10));
    // Both times are equal, so only the position decides, and the expected number 20 belongs to
    // the input visited last.
    sync->inputs[order[1]].send(at(100ms, 20));
    sync->start();
    auto g = nextGroup();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->getSequenceNum(), 20);
}

TEST_F(SyncFixture, OnlyLinkedInputsTakePartWhenAnyIsLinked) {
    auto source = std::make_shared<zel::test::LoopNode>();
    // The source has no id, so its dispatcher would refuse to send events if they were left on.
    source->getPipelineEventDispatcher()->eventsEnabled = false;
    source->out.link(sync->inputs["linked"]);
    // This input exists but is neither linked nor fed. If it took part, the node would wait for it
    // and no group would arrive.
    sync->inputs["idle"];
    sync->start();
    source->out.send(at(1ms, 5));
    auto g = nextGroup();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->getNumMessages(), 1u);
    EXPECT_EQ(seq(g, "linked"), 5);
}

// DEFAULT is refused by getTimestampMs because it names no clock; it has to be resolved to a real
// one first.
TEST_F(SyncFixture, SystemClockWithoutSystemTimestampFails) {
    zel::Buffer plain;
    EXPECT_THROW(zel::node::getTimestampMs(SyncProperties::TimestampSource::SYSTEM, plain), zel::node::InvalidTimestampException);
    EXPECT_THROW(zel::node::getTimestampMs(SyncProperties::TimestampSource::DEFAULT, plain), std::runtime_error);
    zel::Buffer withSystem;
    withSystem.setTimestampSystem(Buffer::SystemTimePoint(2ms));
    // A buffer without a system time loses to one that has it. Both argument orders are tried, so
    // the result cannot come from a preference for the first or the second.
    EXPECT_EQ(zel::node::getNewerBuffer(SyncProperties::TimestampSource::SYSTEM, &withSystem, &plain), &withSystem);
    EXPECT_EQ(zel::node::getNewerBuffer(SyncProperties::TimestampSource::SYSTEM, &plain, &withSystem), &withSystem);
    EXPECT_DOUBLE_EQ(zel::node::getTimestampMs(SyncProperties::TimestampSource::SYSTEM, withSystem), 2.0);
}

TEST_F(SyncFixture, NoInputsFailsTheRun) {
    // Calls run() directly on the test's thread, so the exception reaches the check.
    EXPECT_THROW(sync->run(), std::runtime_error);
}

// Pins the exact serialized form of the defaults, so a change to a default value or to the layout
// of the fields shows up here.
TEST(SyncProperties, LinkFormOfDefaults) {
    SyncProperties p;
    std::vector<std::uint8_t> bytes;
    p.serialize(bytes, zel::SerializationType::LIBNOP);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xB9, 0x04, 0x86, 0x80, 0x96, 0x98, 0x00, 0xFF, 0x00, 0x00}));
    // The same vector is used again without clearing. The comparison holds only because serialize
    // replaces the old content instead of appending to it.
    p.serialize(bytes, zel::SerializationType::JSON);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), R"({"processor":0,"syncAttempts":-1,"syncThresholdNs":10000000,"timestampSource":0})");
}
