// A pipeline on the emulated device: host input -> device Gate -> host output queue through the two
// stream bridges the build inserts; the device calls of the start, in order, and the schema it got;
// the pipeline across a dropped link and across a firmware that hangs and is booted again.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "support/Emulator.hpp"
#include "zelvio/device/CrashDump.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/node/Gate.hpp"
#include "zelvio/utility/Resources.hpp"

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

TEST(PipelineOnDevice, AHaltedFirmwareMovesNothingTheWatchdogFindsItAndTheRebootedDeviceRunsThePipelineAgain) {
    quietDefaults();
    // Pings a quarter of the time-out apart; a halted device reads none, so once the 64 bytes of its
    // ping stream are in flight the watchdog's writes stop and the monitor judges the ping missed.
    setenv("ZELVIO_WATCHDOG", zel::test::scaledMs(600).c_str(), 1);
    setenv("ZELVIO_RECONNECT_TIMEOUT", zel::test::scaledMs(8000).c_str(), 1);
    zel::test::Emulator emu;
    auto device = std::make_shared<zel::Device>(emu.deviceInfo());
    device->setMaxReconnectionAttempts(2);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<zel::DeviceState> states;
    std::shared_ptr<zel::CrashDump> dump;
    device->registerCrashdumpCallback([&](std::shared_ptr<zel::CrashDump> received) {
        std::lock_guard<std::mutex> lock(mutex);
        dump = std::move(received);
        changed.notify_all();
    });
    zel::Pipeline p(device);
    auto gate = p.create<zel::node::Gate>();
    auto input = gate->input.createInputQueue(8, true);
    auto output = gate->output.createOutputQueue(8, true);
    p.setDeviceStateCallback([&](std::shared_ptr<zel::Device>, zel::DeviceState state) {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(state);
        changed.notify_all();
    });
    p.start();
    const auto send = [&](std::int64_t seq) {
        auto b = std::make_shared<zel::Buffer>();
        b->setSequenceNum(seq);
        b->setData(std::vector<std::uint8_t>(16, 1));
        input->send(b);
    };
    const auto reported = [&](zel::DeviceState state) { return std::find(states.begin(), states.end(), state) != states.end(); };
    send(1);
    auto first = zel::test::nextMessage<zel::Buffer>(*output);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getSequenceNum(), 1);

    emu.control().halt();
    EXPECT_TRUE(emu.control().status().at("halted").get<bool>());
    send(2);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 2 * zel::test::patience(), [&] { return reported(zel::DeviceState::DISCONNECTED); }))
            << "the watchdog did not find the halted device";
    }
    // Until the host gave it up, the halted device neither took the message in nor sent anything.
    EXPECT_EQ(output->tryGet<zel::Buffer>(), nullptr);

    // Once the link is gone the device reboots and waits for an image, holding a crash dump; booted
    // again (as its boot loader would), it is found by the reconnection, hands its dump over and runs
    // the pipeline again.
    ASSERT_TRUE(zel::test::waitUntil([&] { return !emu.control().status().at("booted").get<bool>(); }, 2 * zel::test::patience()));
    EXPECT_TRUE(emu.control().status().at("crashHeld").get<bool>());
    ASSERT_EQ(emu.bootWith(zel::Resources::getInstance().getDeviceFirmware(false)), "");
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 3 * zel::test::patience(), [&] { return !states.empty() && states.back() == zel::DeviceState::CONNECTED && dump; }))
            << "no reconnection with the dump reported";
    }
    const auto* qel2 = dynamic_cast<const zel::CrashDumpQEL2*>(dump.get());
    ASSERT_NE(qel2, nullptr);
    EXPECT_EQ(qel2->crashReports.deviceId, emu.deviceId());
    std::shared_ptr<zel::Buffer> back;
    std::int64_t sequence = 100;
    zel::test::waitUntil(
        [&] {
            send(sequence++);
            back = zel::test::nextMessage<zel::Buffer>(*output, 250ms);
            return back && back->getSequenceNum() >= 100;
        },
        zel::test::patience(), 0ms);
    ASSERT_TRUE(back) << "nothing came back after the reboot";
    EXPECT_GE(back->getSequenceNum(), 100);
    p.stop();
}
