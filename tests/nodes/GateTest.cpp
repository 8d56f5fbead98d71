// The Gate node on the host: counts, pacing at 10 fps, command priority and the device settings.
#include <gtest/gtest.h>

#include "NodeFixtures.hpp"
#include "support/Wait.hpp"
#include "TestPipeline.hpp"
#include "zelvio/pipeline/node/Gate.hpp"

using namespace std::chrono_literals;
using zel::Buffer;
using zel::GateControl;
using zel::test::makeBuffer;
using zel::test::SinkNode;
using zel::test::TestPipeline;

namespace {
std::shared_ptr<GateControl> command(bool open, int count, int fps) {
    auto c = std::make_shared<GateControl>();
    c->open = open;
    c->numMessages = count;
    c->fps = fps;
    return c;
}

struct GateFixture : ::testing::Test {
    void SetUp() override {
        pipeline = std::make_shared<TestPipeline>();
        gate = std::make_shared<zel::node::Gate>();
        sink = std::make_shared<SinkNode>();
        pipeline->add(gate);
        pipeline->add(sink);
        gate->setRunOnHost(true);
        gate->output.link(sink->in);
    }
    void TearDown() override {
        pipeline->stop();
        gate->wait();
    }
    std::int64_t next(std::chrono::milliseconds limit = zel::test::patience()) {
        bool timedOut = false;
        auto m = sink->in.get<Buffer>(limit, timedOut);
        return m ? m->getSequenceNum() : -1;
    }
    // Feeds one message at a time, waiting until the gate has taken the previous one.
    void feed(std::int64_t seq) {
        zel::test::waitUntil([&] { return gate->input.getSize() == 0; });
        gate->input.send(makeBuffer(seq));
    }
    std::shared_ptr<TestPipeline> pipeline;
    std::shared_ptr<zel::node::Gate> gate;
    std::shared_ptr<SinkNode> sink;
};
}  // namespace

TEST_F(GateFixture, CountedOpeningClosesByItself) {
    *gate->initialConfig = *command(true, 3, -1);
    gate->start();
    for(int i = 1; i <= 4; ++i) feed(i);
    // The gate closed once it took the third, so nothing takes 4: 5 replaces it in the one-message input.
    gate->input.send(makeBuffer(5));
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(next(), 2);
    EXPECT_EQ(next(), 3);
    EXPECT_EQ(next(200ms), -1) << "closed after three";
    // The last message that arrived while closed is the first one out after opening.
    gate->inputControl.send(command(true, -1, -1));
    EXPECT_EQ(next(), 5);
}

TEST_F(GateFixture, ZeroCountClosesAtOnce) {
    *gate->initialConfig = *command(true, 0, -1);
    gate->start();
    feed(1);
    EXPECT_EQ(next(200ms), -1);
}

TEST_F(GateFixture, CommandTakesEffectBeforeDataThatCameWithIt) {
    *gate->initialConfig = *command(false, -1, -1);
    gate->start();
    gate->inputControl.send(command(true, 1, -1));
    gate->inputControl.send(command(false, -1, -1));
    feed(1);
    EXPECT_EQ(next(300ms), -1);
}

TEST_F(GateFixture, TenFpsPacesAfterTheFirstMessage) {
    *gate->initialConfig = *command(true, -1, 10);
    gate->start();
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::thread feeder([&] {
        for(int i = 0; i < 4; ++i) feed(i);
    });
    for(int i = 0; i < 4; ++i) {
        ASSERT_NE(next(), -1);
        arrivals.push_back(std::chrono::steady_clock::now());
    }
    feeder.join();
    // 100 ms apart at the least; a loaded machine may only add delay, so only the lower bound is checked.
    EXPECT_GE(arrivals[3] - arrivals[0], 290ms);
}

TEST_F(GateFixture, ScheduleCatchesUpAfterAPause) {
    bool started = false;
    gate->sleepUntilNextSending(10, started);  // first: no sleep
    std::this_thread::sleep_for(400ms);
    const auto t0 = std::chrono::steady_clock::now();
    for(int i = 0; i < 3; ++i) gate->sleepUntilNextSending(10, started);
    // Three periods would take 300 ms; the rest of the bound is room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms) << "the next sends owe no wait";
}

TEST_F(GateFixture, PropertiesFollowInitialConfig) {
    std::vector<std::uint8_t> bytes;
    gate->getProperties().serialize(bytes, zel::SerializationType::LIBNOP);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xB9, 0x01, 0xB9, 0x03, 0x01, 0xFF, 0xFF}));
    gate->initialConfig->open = false;
    gate->initialConfig->fps = 5;
    bytes.clear();
    gate->getProperties().serialize(bytes, zel::SerializationType::LIBNOP);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xB9, 0x01, 0xB9, 0x03, 0x00, 0xFF, 0x05}));
    gate->getProperties().serialize(bytes, zel::SerializationType::JSON);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), R"({"initialConfig":{"fps":5,"numMessages":-1,"open":false}})");
}

TEST_F(GateFixture, NonCommandOnControlInputIsIgnored) {
    *gate->initialConfig = *command(false, -1, -1);
    gate->start();
    gate->inputControl.send(makeBuffer(1));
    gate->inputControl.send(command(true, -1, -1));
    feed(7);
    EXPECT_EQ(next(), 7);
}
