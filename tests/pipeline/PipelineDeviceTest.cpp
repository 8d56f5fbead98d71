// A pipeline on the emulated device: host input -> device Gate -> host output queue through the two
// stream bridges the build inserts; the device calls of the start, in order, and the schema it got.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/node/Gate.hpp"

using namespace std::chrono_literals;

namespace {

void quietDefaults() {
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    setenv("ZELVIO_SEARCH_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
}

// Whether `wanted` appears in `calls` in this order, other calls in between allowed.
bool inOrder(const std::vector<std::string>& calls, const std::vector<std::string>& wanted) {
    std::size_t next = 0;
    for(const auto& call : calls) {
        if(next < wanted.size() && call == wanted[next]) ++next;
    }
    return next == wanted.size();
}

}  // namespace

TEST(PipelineOnDevice, MessagesCrossTheDeviceAndBack) {
    quietDefaults();
    zel::test::Emulator emu;
    auto device = std::make_shared<zel::Device>(emu.deviceInfo());
    emu.control().clearCalls();

    zel::Pipeline p(device);
    auto gate = p.create<zel::node::Gate>();
    auto input = gate->input.createInputQueue(8, true);
    auto output = gate->output.createOutputQueue(8, true);
    p.start();
    ASSERT_TRUE(p.isRunning());

    const auto names = emu.control().callNames();
    EXPECT_TRUE(inOrder(names, {"setPipelineSchema", "buildPipeline", "startPipeline"})) << ::testing::PrintToString(names);
    EXPECT_TRUE(std::find(names.begin(), names.end(), "setAssets") == names.end()) << "no assets, no asset calls";

    // The device part: the gate and the two stream ends, no host node.
    std::string schema;
    for(const auto& call : emu.control().calls()) {
        if(call.at("name") == "setPipelineSchema") schema = call.at("args").dump();
    }
    for(const char* name : {"\"Gate\"", "\"XLinkIn\"", "\"XLinkOut\""}) EXPECT_NE(schema.find(name), std::string::npos) << name << " in " << schema;
    for(const char* name : {"XLinkInHost", "XLinkOutHost", "InputQueue"}) EXPECT_EQ(schema.find(name), std::string::npos) << name;

    // The gate's input holds one message and drops older ones: one message in flight at a time.
    for(int i = 0; i < 3; ++i) {
        auto b = std::make_shared<zel::Buffer>();
        b->setSequenceNum(100 + i);
        b->setData(std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(i)));
        input->send(b);
        bool timedOut = false;
        auto m = output->get<zel::Buffer>(zel::test::patience(), timedOut);
        ASSERT_FALSE(timedOut) << "message " << i << " did not come back";
        ASSERT_TRUE(m);
        EXPECT_EQ(m->getSequenceNum(), 100 + i);
        EXPECT_EQ(m->getData().size(), 64U);
        EXPECT_EQ(m->getData()[0], static_cast<std::uint8_t>(i));
    }
    p.stop();
    EXPECT_FALSE(p.isRunning());
}

TEST(PipelineOnDevice, RefusedBuildLeavesNothingRunning) {
    quietDefaults();
    zel::test::Emulator emu;
    auto device = std::make_shared<zel::Device>(emu.deviceInfo());
    emu.control().refuse("buildPipeline", "cannot build");
    zel::Pipeline p(device);
    auto gate = p.create<zel::node::Gate>();
    auto output = gate->output.createOutputQueue();
    EXPECT_THROW(p.start(), std::exception);
    EXPECT_FALSE(p.isRunning());
}

TEST(PipelineOnDevice, ReconnectionRebindsTheStreamNodes) {
    quietDefaults();
    setenv("ZELVIO_RECONNECT_TIMEOUT", zel::test::scaledMs(4000).c_str(), 0);
    zel::test::Emulator emu;
    auto device = std::make_shared<zel::Device>(emu.deviceInfo());
    device->setMaxReconnectionAttempts(1);
    zel::Pipeline p(device);
    auto gate = p.create<zel::node::Gate>();
    auto input = gate->input.createInputQueue(8, true);
    auto output = gate->output.createOutputQueue(8, true);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<zel::DeviceState> states;
    p.setDeviceStateCallback([&](std::shared_ptr<zel::Device>, zel::DeviceState state) {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(state);
        changed.notify_all();
    });
    p.start();
    const auto roundTrip = [&](std::int64_t seq, std::chrono::milliseconds wait) {
        auto b = std::make_shared<zel::Buffer>();
        b->setSequenceNum(seq);
        b->setData(std::vector<std::uint8_t>(16, 1));
        input->send(b);
        bool timedOut = false;
        auto m = output->get<zel::Buffer>(wait, timedOut);
        return m ? m->getSequenceNum() : -1;
    };
    ASSERT_EQ(roundTrip(1, zel::test::patience()), 1);

    emu.control().dropLink();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 2 * zel::test::patience(), [&] { return !states.empty() && states.back() == zel::DeviceState::CONNECTED; }))
            << "no reconnection reported";
    }
    // The stream nodes parked during the loss and now use the new link: messages flow again.
    std::int64_t back = -1;
    std::int64_t sequence = 100;
    zel::test::waitUntil([&] { return (back = roundTrip(sequence++, 250ms)) >= 100; }, zel::test::patience(), 0ms);
    EXPECT_GE(back, 100) << "nothing came back after the reconnection";
    EXPECT_TRUE(p.isRunning());
    p.stop();
}
