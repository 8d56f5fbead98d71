// The watchdog's pings while one stream fills the link, from the device or towards it: the device
// keeps hearing them and the link stays up. A ping held behind the stream's messages (or behind a
// write that waits for the stream's credit) for the watchdog's time drops the link, and the
// application sees its device reconnect in the middle of the stream.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceTestSupport.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/node/BenchmarkIn.hpp"
#include "zelvio/pipeline/node/BenchmarkOut.hpp"

namespace {

// Large enough that each message takes the link a while, as a full-size camera frame does.
constexpr std::size_t kMessageBytes = 8 << 20;
// Pings the device must hear while the stream runs: several of the watchdog's periods.
constexpr int kPingsWhileFull = 6;

enum class Filling { FromTheDevice, ToTheDevice };

struct Case {
    Filling filling;
    const char* why;
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.why;
}

class WatchdogUnderLoad : public devtest::DeviceTest, public ::testing::WithParamInterface<Case> {};

std::shared_ptr<zel::Buffer> largeMessage() {
    auto message = std::make_shared<zel::Buffer>();
    message->setData(std::vector<std::uint8_t>(kMessageBytes, 0x5a));
    return message;
}

TEST_P(WatchdogUnderLoad, PingsReachTheDeviceAndTheLinkStaysUp) {
    auto& emu = emulator();
    auto device = std::make_shared<zel::Device>(emu.deviceInfo());
    std::atomic<int> reconnections{0};
    device->setMaxReconnectionAttempts(1, [&](zel::DeviceBase::ReconnectionStatus) { ++reconnections; });
    zel::Pipeline pipeline(device);
    std::atomic<long> moved{0};
    std::atomic<bool> stop{false};
    std::thread mover;
    std::shared_ptr<zel::MessageQueue> arriving;
    std::shared_ptr<zel::InputQueue> feed;
    if(GetParam().filling == Filling::FromTheDevice) {
        // Sent back to back as fast as the link takes them, read as fast as they come.
        auto out = pipeline.create<zel::node::BenchmarkOut>();
        out->setNumMessagesToSend(-1);
        out->setFps(0);
        feed = out->input.createInputQueue();
        arriving = out->out.createOutputQueue(4, false);
        pipeline.start();
        feed->send(largeMessage());
        mover = std::thread([&] {
            try {
                while(!stop) {
                    bool timedOut = false;
                    if(arriving->get<zel::Buffer>(std::chrono::milliseconds(100), timedOut)) ++moved;
                }
            } catch(const std::exception&) {
                // the queue closed with a lost link, which the checks below report
            }
        });
    } else {
        // A blocking queue of one: each send waits until the link has taken the one before.
        auto in = pipeline.create<zel::node::BenchmarkIn>();
        in->sendReportEveryNMessages(0);
        feed = in->input.createInputQueue(1, true);
        pipeline.start();
        mover = std::thread([&, message = largeMessage()] {
            try {
                while(!stop) {
                    feed->send(message);
                    ++moved;
                }
            } catch(const std::exception&) {
                // the queue closed with a lost link, which the checks below report
            }
        });
    }
    // The stream runs before the pings are counted, and runs on until the device heard enough.
    ASSERT_TRUE(zel::test::waitUntil([&] { return moved > 2; })) << "the stream did not start";
    const int pingsBefore = emu.control().status().at("pingsReceived").get<int>();
    const bool heard = zel::test::waitUntil([&] { return emu.control().status().at("pingsReceived").get<int>() >= pingsBefore + kPingsWhileFull; });
    const long movedMeanwhile = moved;
    const auto status = emu.control().status();
    stop = true;
    mover.join();
    EXPECT_TRUE(heard) << "pings heard while the stream ran: " << status.at("pingsReceived").get<int>() - pingsBefore;
    EXPECT_GT(movedMeanwhile, 2 + kPingsWhileFull) << "the stream stalled instead of filling the link";
    EXPECT_EQ(status.at("links").get<int>(), 1) << "the link was dropped and made again\n" << emu.log();
    EXPECT_EQ(reconnections.load(), 0);
    EXPECT_FALSE(device->isClosed());
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(OneStreamFillingTheLink,
                         WatchdogUnderLoad,
                         ::testing::Values(Case{Filling::FromTheDevice, "messages sent back to back by the device"},
                                           Case{Filling::ToTheDevice, "messages sent back to back to the device"}),
                         [](const auto& info) { return info.param.filling == Filling::FromTheDevice ? "FromTheDevice" : "ToTheDevice"; });

}  // namespace
