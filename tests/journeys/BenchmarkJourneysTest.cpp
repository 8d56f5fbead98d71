// Measuring a link with the benchmark nodes, as an application does it through the public headers
// on the emulated device: BenchmarkOut on the host feeding BenchmarkIn on the device, the reverse,
// and both on the device. The test hands BenchmarkOut one message and knows what must come back:
// that message as many times as asked (a frame's pixels and metadata, a buffer's bytes and times),
// stamped no earlier than the absolute deadlines of the set rate allow, and one report per window
// of measured messages whose latencies lie between the send and the moment the test holds the
// report (host and emulator share the machine's steady clock). A node on the host stamps and reads
// a message's host timestamp, one on the device its device timestamp: the sent message's two stamps
// lie apart and far in the past, so each check sees which of them a node stamped or read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <future>
#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "support/Collected.hpp"
#include "support/Emulator.hpp"
#include "support/QuietDevice.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/BenchmarkReport.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/BenchmarkIn.hpp"
#include "zelvio/pipeline/node/BenchmarkOut.hpp"

namespace zel {
namespace {

using namespace std::chrono;
using Clock = steady_clock;

constexpr float Fps = 50.0f;
constexpr unsigned Window = 20;
// Three whole windows: each is its measured messages and the one that closes it.
constexpr int Messages = 3 * (Window + 1);
constexpr std::int64_t SentSequence = 4242;

struct Placement {
    const char* name;
    const char* why;
    bool outOnHost;
    bool inOnHost;
    bool frame;  // an image frame, else a plain buffer
};

std::ostream& operator<<(std::ostream& out, const Placement& p) {
    return out << p.why;
}

// How long before the send the sent message says it was made, on each clock: far apart, and far
// beyond any run of the test.
constexpr auto HostStampAge = seconds(1000);
constexpr auto DeviceStampAge = seconds(2000);

std::int64_t ns(Buffer::SteadyTimePoint time) {
    return time.time_since_epoch().count();
}

/// The stamp a node on the host (true) or on the device (false) stamps and reads.
Buffer::SteadyTimePoint stampOn(const Buffer& message, bool host) {
    return host ? message.getTimestamp() : message.getTimestampDevice();
}


/// The message the test hands to BenchmarkOut: a small grey frame of a known pattern, or a buffer
/// of the same bytes; stamped HostStampAge and DeviceStampAge ago.
std::shared_ptr<Buffer> sentMessage(bool frame) {
    cv::Mat picture(48, 64, CV_8UC1);
    for(int y = 0; y < picture.rows; ++y) {
        for(int x = 0; x < picture.cols; ++x) picture.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(x * 3 + y * 5);
    }
    std::shared_ptr<Buffer> message;
    if(frame) {
        auto image = std::make_shared<ImgFrame>();
        image->setCvFrame(picture, ImgFrame::Type::GRAY8);
        image->setInstanceNum(1);
        message = image;
    } else {
        message = std::make_shared<Buffer>();
        message->setData(std::vector<std::uint8_t>(picture.datastart, picture.dataend));
    }
    message->setSequenceNum(SentSequence);
    const auto now = time_point_cast<nanoseconds>(Clock::now());
    message->setTimestamp(Buffer::SteadyTimePoint((now - HostStampAge).time_since_epoch()));
    message->setTimestampDevice(Buffer::SteadyTimePoint((now - DeviceStampAge).time_since_epoch()));
    return message;
}

/// A table's test with an emulator of its own.
template <typename Param>
class WithEmulator : public ::testing::TestWithParam<Param> {
   protected:
    void SetUp() override {
        test::quietDevice();
        emulator = std::make_unique<test::Emulator>();
    }
    void TearDown() override {
        emulator.reset();
    }
    std::unique_ptr<test::Emulator> emulator;
};

class BenchmarkJourneys : public WithEmulator<Placement> {};

// Every message BenchmarkOut was asked for arrives on BenchmarkIn's passthrough as the one the test
// sent (a frame as fresh frames stamped at their send, a buffer unchanged), no faster than the set
// rate; BenchmarkIn reports each window of measured messages with latencies the test can bound.
TEST_P(BenchmarkJourneys, ReportsMatchWhatWasSent) {
    const auto& c = GetParam();
    // Before the pipeline, so that they outlive its callbacks.
    test::Collected<> passed, reports;
    Pipeline pipeline(std::make_shared<Device>(emulator->deviceInfo()));
    auto out = pipeline.create<node::BenchmarkOut>();
    out->setRunOnHost(c.outOnHost);
    out->setNumMessagesToSend(Messages);
    out->setFps(Fps);
    auto in = pipeline.create<node::BenchmarkIn>();
    in->setRunOnHost(c.inOnHost);
    in->sendReportEveryNMessages(Window);
    in->measureIndividualLatencies(true);
    in->logReportsAsWarnings(false);
    // The application wants every message measured: nothing is let go on the way in.
    in->input.setBlocking(true);
    in->input.setMaxSize(8);
    out->out.link(in->input);
    auto feed = out->input.createInputQueue();
    passed.attach(*in->passthrough.createOutputQueue(1, false));
    reports.attach(*in->report.createOutputQueue(1, false));
    pipeline.start();

    const auto sent = sentMessage(c.frame);
    const auto sentAt = Clock::now();
    feed->send(sent);
    const int windows = Messages / static_cast<int>(Window + 1);
    const auto deadline = 3 * test::patience();
    EXPECT_TRUE(passed.waitForCount(Messages, deadline)) << passed.messages().size() << " of " << Messages << " messages passed through";
    EXPECT_TRUE(reports.waitForCount(static_cast<std::size_t>(windows), deadline)) << reports.messages().size() << " reports";
    const auto heldAt = Clock::now();
    pipeline.stop();
    pipeline.wait();

    // What passed through: the sent message, as many times as asked, stamped by the schedule.
    const auto messages = passed.messages();
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(Messages)) << "BenchmarkOut sends as many as asked, and no more";
    const auto bytes = sent->getData();
    std::int64_t previousStamp = 0;
    for(std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        const auto buffer = std::dynamic_pointer_cast<Buffer>(messages[i]);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->getSequenceNum(), SentSequence);
        const auto data = buffer->getData();
        ASSERT_EQ(data.size(), bytes.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin())) << "the sent bytes";
        const auto frame = std::dynamic_pointer_cast<ImgFrame>(buffer);
        EXPECT_EQ(static_cast<bool>(frame), c.frame);
        if(!c.frame) {
            EXPECT_EQ(ns(buffer->getTimestamp()), ns(sent->getTimestamp())) << "a buffer goes out unchanged";
            EXPECT_EQ(ns(buffer->getTimestampDevice()), ns(sent->getTimestampDevice()));
            continue;
        }
        EXPECT_EQ(frame->getWidth(), 64u);
        EXPECT_EQ(frame->getHeight(), 48u);
        EXPECT_EQ(frame->getType(), ImgFrame::Type::GRAY8);
        EXPECT_EQ(frame->getInstanceNum(), 1u);
        // Each frame is stamped as it leaves, on the clock of the side BenchmarkOut runs on: after
        // the test sent the original, before it came back, later than the one before. The other
        // stamp is the original's.
        const auto stamp = ns(stampOn(*frame, c.outOnHost));
        EXPECT_GE(stamp, ns(sentAt)) << (c.outOnHost ? "the host stamp" : "the device stamp");
        EXPECT_LE(stamp, ns(heldAt));
        EXPECT_GT(stamp, previousStamp);
        previousStamp = stamp;
        EXPECT_EQ(ns(stampOn(*frame, !c.outOnHost)), ns(stampOn(*sent, !c.outOnHost))) << "the stamp of the other side is left as it was";
    }
    if(c.frame) {
        // Deadlines one period apart from the first send: the last leaves no sooner than the
        // schedule allows (less what the first send itself may have been held up).
        const auto frameStamp = [&](std::size_t i) { return ns(stampOn(*std::dynamic_pointer_cast<Buffer>(messages[i]), c.outOnHost)); };
        const double spanS = (frameStamp(messages.size() - 1) - frameStamp(0)) / 1e9;
        EXPECT_GE(spanS, (Messages - 1) / Fps - 0.05 * test::timeFactor()) << "seconds from the first send to the last";
    }

    // The reports: one per window, each of the window's measured messages.
    const auto got = reports.messages();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(windows));
    // BenchmarkIn reads the stamp of its own side: a frame's fresh one when BenchmarkOut stamped
    // that side, else the original's, which lies its age before the send.
    const bool freshStamp = c.frame && c.outOnHost == c.inOnHost;
    const double stampedS = freshStamp ? 0.0 : duration<double>(nanoseconds(ns(sentAt) - ns(stampOn(*sent, c.inOnHost)))).count();
    const double heldS = duration<double>(heldAt - sentAt).count() + stampedS;
    // A latency of thousands of seconds is a float of about a ten-thousandth of a second's steps.
    const double slack = 1e-3;
    for(std::size_t r = 0; r < got.size(); ++r) {
        SCOPED_TRACE("report " + std::to_string(r));
        const auto report = std::dynamic_pointer_cast<BenchmarkReport>(got[r]);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->numMessagesReceived, static_cast<float>(Window));
        ASSERT_EQ(report->latencies.size(), Window);
        EXPECT_NEAR(report->fps * report->timeTotal, static_cast<float>(Window), 1e-3f * Window) << "the rate is the window's messages over its time";
        // The window is its messages at the set rate; how much sooner or later they arrive than
        // they were sent depends on the machine's load.
        EXPECT_LT(report->fps, 2.0 * Fps * test::timeFactor());
        EXPECT_GT(report->fps, Fps / (2.0 * test::timeFactor()));
        const double sum = std::accumulate(report->latencies.begin(), report->latencies.end(), 0.0);
        EXPECT_NEAR(report->averageLatency, sum / Window, 1e-5 + 1e-6 * std::abs(sum / Window));
        double previousFromSend = -1.0;
        for(std::size_t i = 0; i < report->latencies.size(); ++i) {
            const float latency = report->latencies[i];
            SCOPED_TRACE("latency " + std::to_string(i));
            EXPECT_GE(latency, stampedS - slack) << "measured after the stamp, on the one clock";
            EXPECT_LE(latency, heldS + slack);
            if(!c.frame) {
                // The buffer keeps the test's stamp: its latency is the time since the test sent it,
                // growing message by message.
                EXPECT_GE(latency, previousFromSend);
                previousFromSend = latency;
            }
        }
    }
}

const Placement Placements[] = {
    {"HostToDevice", "BenchmarkOut on the host sending frames to BenchmarkIn on the device", true, false, true},
    {"DeviceToHost", "BenchmarkOut on the device sending frames to BenchmarkIn on the host", false, true, true},
    {"OnDevice", "both on the device, frames", false, false, true},
    {"OnDeviceBuffer", "both on the device, a plain buffer sent unchanged each time", false, false, false},
};

INSTANTIATE_TEST_SUITE_P(Placements, BenchmarkJourneys, ::testing::ValuesIn(Placements), [](const auto& info) { return std::string(info.param.name); });

class BenchmarkNoWindow : public WithEmulator<bool> {};

// A report window of no messages has nothing to measure (0 messages over no time, a rate that is no
// number, on every message): wherever BenchmarkIn runs it takes the default window of 50 instead.
TEST_P(BenchmarkNoWindow, AWindowOfNoMessagesIsTheDefaultWindow) {
    const bool inOnHost = GetParam();
    test::Collected<> passed, reports;
    Pipeline pipeline(std::make_shared<Device>(emulator->deviceInfo()));
    auto out = pipeline.create<node::BenchmarkOut>();
    out->setRunOnHost(!inOnHost);
    out->setNumMessagesToSend(2 * 51);
    auto in = pipeline.create<node::BenchmarkIn>();
    in->setRunOnHost(inOnHost);
    in->sendReportEveryNMessages(0);
    in->logReportsAsWarnings(false);
    in->input.setBlocking(true);
    in->input.setMaxSize(8);
    out->out.link(in->input);
    auto feed = out->input.createInputQueue();
    passed.attach(*in->passthrough.createOutputQueue(1, false));
    reports.attach(*in->report.createOutputQueue(1, false));
    pipeline.start();
    feed->send(sentMessage(false));
    EXPECT_TRUE(passed.waitForCount(2 * 51, 3 * test::patience())) << passed.messages().size() << " messages passed through";
    EXPECT_TRUE(reports.waitForCount(2, test::patience()));
    pipeline.stop();
    pipeline.wait();
    const auto got = reports.messages();
    ASSERT_EQ(got.size(), 2u) << "a report for each window of 50 and the message that closes it";
    for(const auto& message : got) {
        const auto report = std::dynamic_pointer_cast<BenchmarkReport>(message);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->numMessagesReceived, 50.0f);
        EXPECT_TRUE(std::isfinite(report->fps) && report->fps > 0.0f) << report->fps;
        EXPECT_TRUE(std::isfinite(report->averageLatency)) << report->averageLatency;
    }
}

INSTANTIATE_TEST_SUITE_P(Placements, BenchmarkNoWindow, ::testing::Bool(), [](const auto& info) { return std::string(info.param ? "OnHost" : "OnDevice"); });

/// A rate so low that the next send lies far beyond any wait of the test.
struct SlowRate {
    const char* name;
    const char* why;
    bool onHost;
    float fps;
};

std::ostream& operator<<(std::ostream& out, const SlowRate& r) {
    return out << r.why;
}

class BenchmarkSlowRate : public WithEmulator<SlowRate> {};

// BenchmarkOut sends its first message at once and waits for the next one's deadline; a stop in
// that wait ends the node there, however far the deadline lies.
TEST_P(BenchmarkSlowRate, AStopEndsTheWaitForTheNextSend) {
    const auto& c = GetParam();
    test::Collected<> passed;
    auto pipeline = std::make_shared<Pipeline>(std::make_shared<Device>(emulator->deviceInfo()));
    auto out = pipeline->create<node::BenchmarkOut>();
    out->setRunOnHost(c.onHost);
    out->setFps(c.fps);
    auto feed = out->input.createInputQueue();
    passed.attach(*out->out.createOutputQueue(1, false));
    pipeline->start();
    feed->send(sentMessage(true));
    EXPECT_TRUE(passed.waitForCount(1, test::patience())) << "the first send comes at once";
    if(!test::returnsWithin([pipeline] { pipeline->stop(); }, test::patience())) {
        // The node still sleeps and holds the pipeline: end the process now rather than in the
        // test's time-out.
        ADD_FAILURE() << "the stop waits for the next send";
        std::fflush(stdout);
        std::_Exit(1);
    }
    EXPECT_EQ(passed.messages().size(), 1u) << "nothing more before the next deadline";
}

const SlowRate SlowRates[] = {
    {"HostHourly", "on the host, one message an hour", true, 1.0f / 3600.0f},
    {"HostBeyondClock", "on the host, a period longer than the steady clock counts", true, 1e-12f},
    {"DeviceBeyondClock", "on the device, a period longer than the steady clock counts", false, 1e-12f},
};

INSTANTIATE_TEST_SUITE_P(SlowRates, BenchmarkSlowRate, ::testing::ValuesIn(SlowRates), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
