// A pipeline on the emulated device whose device ends under it: closed from another thread while
// the application waits in a queue's get(), closed from within a queue callback, a start asked
// twice, and the device rebooting while the pipeline starts. A waiting get() returns with the
// queue's error, nothing hangs, and a refused second start leaves the running pipeline as it was.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/MessageQueue.hpp"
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
    setenv("ZELVIO_RECONNECT_TIMEOUT", zel::test::scaledMs(4000).c_str(), 0);
    setenv("ZELVIO_CRASHDUMP_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
}

std::shared_ptr<zel::Buffer> buffer(std::int64_t sequence) {
    auto b = std::make_shared<zel::Buffer>();
    b->setSequenceNum(sequence);
    b->setData(std::vector<std::uint8_t>(16, 1));
    return b;
}

// host input -> device Gate -> host output, running on the emulated device.
struct GatePipeline {
    std::shared_ptr<zel::Device> device;
    zel::Pipeline pipeline;
    std::shared_ptr<zel::InputQueue> input;
    std::shared_ptr<zel::MessageQueue> output;

    explicit GatePipeline(zel::test::Emulator& emu) : device(std::make_shared<zel::Device>(emu.deviceInfo())), pipeline(device) {
        auto gate = pipeline.create<zel::node::Gate>();
        input = gate->input.createInputQueue(8, true);
        output = gate->output.createOutputQueue(8, true);
    }

    /// One message through the device and back; its sequence number, -1 when none came.
    std::int64_t roundTrip(std::int64_t sequence) {
        input->send(buffer(sequence));
        bool timedOut = false;
        const auto back = output->get<zel::Buffer>(zel::test::patience(), timedOut);
        return back ? back->getSequenceNum() : -1;
    }
};

struct Waiter {
    const char* name;
    /// ZELVIO_WATCHDOG: the device's monitor runs (it reports the close to the pipeline) or not.
    const char* watchdog;
};

std::ostream& operator<<(std::ostream& out, const Waiter& w) {
    return out << w.name;
}

class ClosedUnderAWaitingGet : public ::testing::TestWithParam<Waiter> {};

TEST_P(ClosedUnderAWaitingGet, TheGetEndsWithTheQueueError) {
    quietDefaults();
    setenv("ZELVIO_WATCHDOG", GetParam().watchdog, 1);
    zel::test::Emulator emu;
    GatePipeline p(emu);
    p.pipeline.start();
    ASSERT_EQ(p.roundTrip(1), 1);

    auto waiting = std::async(std::launch::async, [&] {
        try {
            p.output->get<zel::Buffer>();
            return std::string("a message");
        } catch(const zel::MessageQueue::QueueException& e) {
            return std::string(e.what());
        }
    });
    // The get waits (nothing was sent); the device is closed from this thread meanwhile.
    ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    p.device->close();
    ASSERT_EQ(waiting.wait_for(zel::test::patience()), std::future_status::ready) << "get() still waits on the closed device's queue";
    EXPECT_EQ(waiting.get(), "MessageQueue was closed");
    EXPECT_TRUE(zel::test::waitUntil([&] { return !p.pipeline.isRunning(); })) << "the pipeline runs on without its only device";
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         ClosedUnderAWaitingGet,
                         ::testing::Values(Waiter{"WithItsMonitor", "600"},
                                           // No watchdog, no monitor: nobody reported the close to the
                                           // pipeline, and the get waited for ever.
                                           Waiter{"WithoutAWatchdog", "0"}),
                         [](const ::testing::TestParamInfo<Waiter>& info) { return std::string(info.param.name); });

TEST(PipelineDeviceEnds, ClosedFromWithinAQueueCallback) {
    quietDefaults();
    zel::test::Emulator emu;
    GatePipeline p(emu);
    std::atomic<bool> closedInCallback{false};
    std::weak_ptr<zel::Device> weak = p.device;
    p.output->addCallback([&](std::shared_ptr<zel::ADatatype>) {
        // Runs on the pipeline's stream reader thread.
        if(auto device = weak.lock()) device->close();
        closedInCallback = true;
    });
    p.pipeline.start();
    p.input->send(buffer(1));
    ASSERT_TRUE(zel::test::waitUntil([&] { return closedInCallback.load(); })) << "the callback's close did not return";
    EXPECT_TRUE(p.device->isClosed());
    EXPECT_TRUE(zel::test::waitUntil([&] { return !p.pipeline.isRunning(); }));
    p.pipeline.stop();
}

TEST(PipelineDeviceEnds, ASecondStartIsRefusedAndTheRunningPipelineGoesOn) {
    quietDefaults();
    zel::test::Emulator emu;
    GatePipeline p(emu);
    p.pipeline.start();
    ASSERT_EQ(p.roundTrip(1), 1);
    EXPECT_THROW(p.pipeline.start(), std::exception);
    EXPECT_TRUE(p.pipeline.isRunning());
    EXPECT_FALSE(p.device->isClosed());
    EXPECT_EQ(p.roundTrip(2), 2) << "the refused start broke the running pipeline";
    p.pipeline.stop();
    EXPECT_FALSE(p.pipeline.isRunning());
}

TEST(PipelineDeviceEnds, ADeviceThatRebootsDuringTheStartFailsItOrRunsIt) {
    quietDefaults();
    zel::test::Emulator emu;
    GatePipeline p(emu);
    // The link goes while the device builds its part: the start fails with the link's error, or
    // the reconnection brings the device back and the pipeline runs on it.
    emu.control().delay("buildPipeline", 300);
    std::thread dropper([&] {
        zel::test::waitUntil([&] {
            const auto names = emu.control().callNames();
            return std::find(names.begin(), names.end(), "buildPipeline") != names.end();
        });
        emu.control().dropLink();
    });
    auto started = std::async(std::launch::async, [&] {
        try {
            p.pipeline.start();
            return std::string();
        } catch(const std::exception& e) {
            return std::string(e.what());
        }
    });
    const bool returned = started.wait_for(2 * zel::test::patience()) == std::future_status::ready;
    dropper.join();
    ASSERT_TRUE(returned) << "the start hangs on a device that went away";
    const std::string failure = started.get();
    if(failure.empty()) {
        emu.control().clearFaults();
        std::int64_t back = -1;
        std::int64_t sequence = 100;
        zel::test::waitUntil([&] { return (back = p.roundTrip(sequence++)) >= 100; }, 2 * zel::test::patience(), 0ms);
        EXPECT_GE(back, 100) << "a start that succeeded runs nothing";
    } else {
        EXPECT_FALSE(p.pipeline.isRunning()) << failure;
    }
    p.pipeline.stop();
}

}  // namespace
