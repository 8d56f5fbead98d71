// An application's host nodes at their limits on the emulated device, through the public headers
// only: a synchronised HostNode slower than its two cameras, threaded nodes behind blocking and
// non-blocking inputs, a chain of three, a host node that feeds the device faster than the device
// takes, and nodes whose processing throws. The oracles are the frames' sequence numbers and
// timestamps (the cameras of one device share one clock), the producers' own counts and the
// capacities the queues are given.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "support/EmulatedDeviceTest.hpp"
#include "support/ExpectMessage.hpp"
#include "support/QuietDevice.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/HostNode.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"

namespace zel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const auto Deadline = 2 * test::patience();

// Pipeline::run() on a thread of its own: what it ended with, and a join bounded by the deadline
// (a run that never returns is left to the process's end so that the test fails instead of hanging).
class RunThread {
   public:
    explicit RunThread(Pipeline& pipeline) : future_(ended_.get_future()) {
        thread_ = std::thread([&pipeline, this] {
            try {
                pipeline.run();
                ended_.set_value("returned");
            } catch(const std::exception& e) {
                ended_.set_value(e.what());
            }
        });
    }
    ~RunThread() {
        if(thread_.joinable()) thread_.detach();
    }
    RunThread(const RunThread&) = delete;
    RunThread& operator=(const RunThread&) = delete;
    /// "returned", the text of the error run() threw, or "run() did not return".
    std::string end() {
        if(future_.wait_for(Deadline) != std::future_status::ready) return "run() did not return";
        thread_.join();
        return future_.get();
    }

   private:
    std::promise<std::string> ended_;
    std::future<std::string> future_;
    std::thread thread_;
};

// Runs `call` on a thread of its own; false when it has not returned by the deadline.
template <typename F>
bool returnsInTime(F call) {
    return test::returnsWithin(std::move(call), Deadline);
}

// ---------------------------------------------------------------------------------------------
// A synchronised HostNode slower than its cameras.

struct Grouped {
    std::int64_t sequenceA;
    std::int64_t sequenceB;
    nanoseconds apart;                           // device times of the two members
    steady_clock::time_point captured;           // host time of member a
    bool metadataOfAMember;                      // the group's number and times are those of one member
};

class SlowGroups : public NodeCRTP<node::HostNode, SlowGroups> {
   public:
    static constexpr const char* NAME = "SlowGroups";
    std::shared_ptr<Buffer> handleGroup(std::shared_ptr<MessageGroup> group) override {
        auto a = group ? std::dynamic_pointer_cast<ImgFrame>((*group)["a"]) : nullptr;
        auto b = group ? std::dynamic_pointer_cast<ImgFrame>((*group)["b"]) : nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if(!a || !b) {
                ++incomplete_;
                return nullptr;
            }
            // The group carries the number and times of its newest member.
            const auto isGroupOf = [&](const ImgFrame& m) {
                return group->getSequenceNum() == m.getSequenceNum() && group->getTimestamp() == m.getTimestamp()
                       && group->getTimestampDevice() == m.getTimestampDevice();
            };
            seen_.push_back(
                {a->getSequenceNum(), b->getSequenceNum(), a->getTimestampDevice() - b->getTimestampDevice(), a->getTimestamp(), isGroupOf(*a) || isGroupOf(*b)});
        }
        if(slow) std::this_thread::sleep_for(SlowTurn);
        return a;
    }
    std::vector<Grouped> seen() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    std::size_t count() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return seen_.size();
    }
    int incomplete() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return incomplete_;
    }
    static constexpr auto SlowTurn = 120ms;  // seven camera frames at 60 fps
    std::atomic<bool> slow{false};

   private:
    mutable std::mutex mutex_;
    std::vector<Grouped> seen_;
    int incomplete_ = 0;
};

struct SlowCase {
    const char* name;
    const char* why;
    bool syncOnHost;
    bool processInPipeline;
    // Groups made of frames captured before the slow phase ended that may still be processed after
    // it: what the queues between the cameras and the processing hold by their capacities.
    std::size_t staleBound;
};

std::ostream& operator<<(std::ostream& out, const SlowCase& c) {
    return out << c.why;
}

class SlowHostNode : public test::OnEmulatedDevice<::testing::TestWithParam<SlowCase>> {};

TEST_P(SlowHostNode, GroupsComeInOrderMatchedAndFreshOnceTheSlowPhaseEnds) {
    const auto& c = GetParam();
    Pipeline pipeline(device);
    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto node = pipeline.create<SlowGroups>();
    node->setSyncOnHost(c.syncOnHost);
    node->setProcessInPipeline(c.processInPipeline);
    left->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 60.0f)->link(node->inputs["a"]);
    right->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 60.0f)->link(node->inputs["b"]);
    auto results = node->resultOutput.createOutputQueue(4, false);

    std::unique_ptr<RunThread> runner;
    if(c.processInPipeline) {
        runner = std::make_unique<RunThread>(pipeline);
    } else {
        pipeline.start();
    }
    ASSERT_TRUE(test::waitUntil([&] { return node->count() >= 5; }, Deadline)) << "groups before the slow phase: " << node->count() << "\n"
                                                                               << emulator->log();
    node->slow = true;
    const auto slowFrom = node->count();
    // Long enough for the groups made meanwhile (some 140) to overrun every queue on the way.
    ASSERT_TRUE(test::waitUntil([&] { return node->count() >= slowFrom + 20; }, Deadline)) << "groups in the slow phase";
    node->slow = false;
    const auto slowEnd = steady_clock::now();
    const auto afterSlow = node->count();
    // Fresh: a group of frames captured after the slow phase comes.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto seen = node->seen();
            return std::any_of(seen.begin() + static_cast<std::ptrdiff_t>(afterSlow), seen.end(), [&](const Grouped& g) { return g.captured > slowEnd; });
        },
        Deadline))
        << "no group of frames captured after the slow phase ended";
    // A few fresh groups more, to see their order too.
    const auto freshFrom = node->count();
    ASSERT_TRUE(test::waitUntil([&] { return node->count() >= freshFrom + 5; }, Deadline)) << "groups after the slow phase";
    // What the application's queue kept of the results is in order too (read before the stop
    // closes it).
    std::vector<std::int64_t> kept;
    while(auto result = results->tryGet<ImgFrame>()) kept.push_back(result->getSequenceNum());
    EXPECT_FALSE(kept.empty());
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()) && std::adjacent_find(kept.begin(), kept.end()) == kept.end()) << "results out of order";

    if(runner) {
        pipeline.stop();
        EXPECT_EQ(runner->end(), "returned");
    } else {
        ASSERT_TRUE(returnsInTime([&pipeline] { pipeline.stop(); })) << "stop did not return";
    }

    const auto seen = node->seen();
    EXPECT_EQ(node->incomplete(), 0) << "groups without both members";
    std::size_t stale = 0;
    for(std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("group " + std::to_string(i) + " of " + std::to_string(seen.size()));
        // The Sync's promise: newest minus oldest strictly under its threshold (10 ms by default).
        EXPECT_LT(std::abs(seen[i].apart.count()), duration_cast<nanoseconds>(10ms).count());
        EXPECT_TRUE(seen[i].metadataOfAMember) << "the group's number and times are no member's";
        if(i > 0) {
            EXPECT_GT(seen[i].sequenceA, seen[i - 1].sequenceA) << "groups out of order or one grouped twice";
            EXPECT_GT(seen[i].sequenceB, seen[i - 1].sequenceB) << "groups out of order or one grouped twice";
        }
        if(i >= afterSlow && seen[i].captured <= slowEnd) ++stale;
    }
    EXPECT_LE(stale, c.staleBound) << "groups of frames taken before the slow phase ended, processed after it";
}

// Between the cameras and the processing, frames wait in: the Sync's inputs (10 a camera, keeping
// the newest), the group it holds, the node's group input (3) and what is on its way from the
// device (the device's stream writer holds 3, the link some more); handed over, also the
// pipeline's task queue (64 tasks). On the device the Sync's inputs and its group stand where the
// host's would, and the groups' way to the host holds the writer's 3 and the host reader's one.
constexpr std::size_t OnTheWay = 3 + 7;
constexpr std::size_t HostSyncHolds = 10 + 1 + 3 + OnTheWay;
constexpr std::size_t DeviceSyncHolds = 10 + 1 + 3 + 1 + 3 + OnTheWay;
constexpr std::size_t TaskQueue = 64;

const SlowCase SlowCases[] = {
    {"HostSyncInPlace", "Sync on the host, processing on the node's thread", true, false, HostSyncHolds},
    {"HostSyncHandedOver", "Sync on the host, processing on the thread run() lends", true, true, HostSyncHolds + TaskQueue},
    {"DeviceSyncInPlace", "Sync on the device, processing on the node's thread", false, false, DeviceSyncHolds},
    {"DeviceSyncHandedOver", "Sync on the device, processing on the thread run() lends", false, true, DeviceSyncHolds + TaskQueue},
};

INSTANTIATE_TEST_SUITE_P(Placements, SlowHostNode, ::testing::ValuesIn(SlowCases), [](const auto& info) { return std::string(info.param.name); });

struct PileEnd {
    const char* name;
    const char* why;
    bool stopFirst;  // the application stops the pipeline before letting go of it
};

std::ostream& operator<<(std::ostream& out, const PileEnd& c) {
    return out << c.why;
}

class HandedOverGroups : public test::OnEmulatedDevice<::testing::TestWithParam<PileEnd>> {};

// Groups handed over to the thread run() would lend, with the application calling start() only:
// the tasks pile up to the task queue's bound and then hold the node, whose group input fills; the
// end returns, and the tasks that never ran release the node with the pipeline.
TEST_P(HandedOverGroups, PileUpToTheirBoundWhenNobodyRunsThemAndGoWithThePipeline) {
    std::weak_ptr<SlowGroups> weak;
    {
        auto pipeline = std::make_unique<Pipeline>(device);
        auto left = pipeline->create<node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto right = pipeline->create<node::Camera>()->build(CameraBoardSocket::CAM_C);
        auto node = pipeline->create<SlowGroups>();
        weak = node;
        node->setProcessInPipeline(true);
        left->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 60.0f)->link(node->inputs["a"]);
        right->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 60.0f)->link(node->inputs["b"]);
        pipeline->start();
        // Some 70 groups fill the 64 tasks and the node's input of 3.
        ASSERT_TRUE(test::waitUntil([&] { return node->groupInput.isFull(); }, Deadline))
            << "the node's group input never filled: the tasks nobody runs are not bounded";
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(node->groupInput.isFull()) << "the node took groups again while its tasks could not be queued";
        EXPECT_EQ(node->count(), 0u) << "a group processed though nobody lent a thread";
        node.reset();
        auto* p = pipeline.get();
        if(GetParam().stopFirst) {
            ASSERT_TRUE(returnsInTime([p] { p->stop(); })) << "stop did not return while the node waited to queue a task";
            ASSERT_TRUE(returnsInTime([p] { p->wait(); })) << "the node's thread did not end";
        }
        auto* owned = pipeline.release();
        ASSERT_TRUE(returnsInTime([owned] { delete owned; })) << "the pipeline's end did not return while the node waited to queue a task";
    }
    // Let go of running, the pipeline ends on the node's thread once that stops waiting for room.
    EXPECT_TRUE(test::waitUntil([&] { return weak.expired(); }, Deadline)) << "the node, and with it its pipeline, outlived the application's hold";
}

const PileEnd PileEnds[] = {
    {"Stopped", "the application stops the pipeline, then lets go of it", true},
    {"LetGoRunning", "the application lets go of the running pipeline", false},
};

INSTANTIATE_TEST_SUITE_P(Ends, HandedOverGroups, ::testing::ValuesIn(PileEnds), [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Threaded host nodes behind blocking and non-blocking inputs, fed by a producer that counts.

// Sends `total` buffers numbered 0, 1, ... as fast as its output takes them; `sent` counts the
// sends that returned.
class Counter : public NodeCRTP<node::ThreadedHostNode, Counter> {
   public:
    static constexpr const char* NAME = "Counter";
    void run() override {
        for(std::int64_t i = 0; i < total && mainLoop(); ++i) {
            auto message = std::make_shared<Buffer>();
            message->setSequenceNum(i);
            message->setTimestamp(steady_clock::now());
            out.send(message);
            ++sent;
        }
    }
    std::int64_t total = 0;
    std::atomic<std::int64_t> sent{0};
    Output out{*this, {"out", "", {{DatatypeEnum::Buffer, true}}}};
};

// Takes what its input holds only once let go, then records each message's number.
class Taker : public NodeCRTP<node::ThreadedHostNode, Taker> {
   public:
    static constexpr const char* NAME = "Taker";
    void run() override {
        while(mainLoop() && !letGo) std::this_thread::sleep_for(1ms);
        while(mainLoop()) {
            auto message = in.get<Buffer>();
            const std::lock_guard<std::mutex> lock(mutex_);
            taken_.push_back(message->getSequenceNum());
        }
    }
    std::vector<std::int64_t> taken() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }
    std::atomic<bool> letGo{false};
    Input in{*this, {"in", "", true, 4, {{DatatypeEnum::Buffer, true}}, false}};

   private:
    mutable std::mutex mutex_;
    std::vector<std::int64_t> taken_;
};

TEST(ThreadedHostNodeInputs, ABlockingInputHoldsTheProducerAndLosesNothing) {
    constexpr int Size = 4;
    constexpr std::int64_t Total = 40;
    Pipeline pipeline(false);
    auto producer = pipeline.create<Counter>();
    producer->total = Total;
    auto taker = pipeline.create<Taker>();
    taker->in.setBlocking(true);
    taker->in.setMaxSize(Size);
    producer->out.link(taker->in);
    pipeline.start();

    // Nobody takes: the producer's sends return until the input holds its size, and then wait.
    ASSERT_TRUE(test::waitUntil([&] { return producer->sent >= Size; }, Deadline)) << "sends that returned: " << producer->sent;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(producer->sent, Size) << "sends that returned into a full blocking input of " << Size;
    EXPECT_EQ(taker->in.getSize(), static_cast<unsigned>(Size));

    taker->letGo = true;
    ASSERT_TRUE(test::waitUntil([&] { return taker->taken().size() >= static_cast<std::size_t>(Total); }, Deadline))
        << "taken " << taker->taken().size() << " of " << Total;
    ASSERT_TRUE(returnsInTime([&pipeline] { pipeline.stop(); }));
    const auto taken = taker->taken();
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(Total));
    for(std::int64_t i = 0; i < Total; ++i) EXPECT_EQ(taken[static_cast<std::size_t>(i)], i) << "every message, in order";
}

TEST(ThreadedHostNodeInputs, ANonBlockingInputKeepsTheNewestAndNeverHoldsTheProducer) {
    constexpr int Size = 4;
    constexpr std::int64_t Total = 40;
    Pipeline pipeline(false);
    auto producer = pipeline.create<Counter>();
    producer->total = Total;
    auto taker = pipeline.create<Taker>();
    taker->in.setBlocking(false);
    taker->in.setMaxSize(Size);
    producer->out.link(taker->in);
    pipeline.start();

    // Nobody takes, and yet every send returns: a full input drops its oldest.
    ASSERT_TRUE(test::waitUntil([&] { return producer->sent == Total; }, Deadline)) << "sends that returned: " << producer->sent;
    EXPECT_EQ(taker->in.getSize(), static_cast<unsigned>(Size));
    taker->letGo = true;
    ASSERT_TRUE(test::waitUntil([&] { return taker->taken().size() >= static_cast<std::size_t>(Size); }, Deadline));
    ASSERT_TRUE(returnsInTime([&pipeline] { pipeline.stop(); }));
    EXPECT_EQ(taker->taken(), (std::vector<std::int64_t>{Total - 4, Total - 3, Total - 2, Total - 1})) << "the newest four, in order";
}

// Sets a flag when the scope it guards is left, by a return or an exception.
struct Ended {
    std::atomic<bool>& flag;
    ~Ended() {
        flag = true;
    }
};

// Passes each frame on, the middle one slowly behind an input of two that keeps the newest; each
// records the numbers it saw.
class Relay : public NodeCRTP<node::ThreadedHostNode, Relay> {
   public:
    static constexpr const char* NAME = "Relay";
    void run() override {
        const Ended end{ended};
        while(mainLoop()) {
            auto frame = in.get<ImgFrame>();
            std::size_t count = 0;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                seen_.push_back(frame->getSequenceNum());
                count = seen_.size();
            }
            if(count == throwAt) throw std::runtime_error("the application's relay failed");
            if(turn.count() > 0) std::this_thread::sleep_for(turn);
            out.send(frame);
        }
    }
    std::vector<std::int64_t> seen() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    milliseconds turn{0};
    std::size_t throwAt = 0;  // the frame whose processing throws; 0: none
    std::atomic<bool> ended{false};  // run() has left, by any way
    Input in{*this, {"in", "", true, 4, {{DatatypeEnum::ImgFrame, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::ImgFrame, true}}}};

   private:
    mutable std::mutex mutex_;
    std::vector<std::int64_t> seen_;
};

using HostNodeChain = test::OnEmulatedDevice<>;

TEST_F(HostNodeChain, ThreeThreadedNodesKeepTheCamerasOrderEndToEnd) {
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto first = pipeline.create<Relay>();
    auto middle = pipeline.create<Relay>();
    auto last = pipeline.create<Relay>();
    middle->turn = 50ms;  // slower than the camera's 30 fps: its input drops
    middle->in.setBlocking(false);
    middle->in.setMaxSize(2);
    camera->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 30.0f)->link(first->in);
    first->out.link(middle->in);
    middle->out.link(last->in);
    auto frames = last->out.createOutputQueue(8, true);
    pipeline.start();

    constexpr int Frames = 30;
    std::vector<std::int64_t> received;
    for(int i = 0; i < Frames; ++i) received.push_back(test::expectMessage<ImgFrame>(*frames, "frame " + std::to_string(i))->getSequenceNum());
    ASSERT_TRUE(returnsInTime([&pipeline] { pipeline.stop(); }));

    for(const auto& [name, seen] : {std::pair{"first", first->seen()}, {"middle", middle->seen()}, {"last", last->seen()}, {"application", received}}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) && std::adjacent_find(seen.begin(), seen.end()) == seen.end())
            << "sequence numbers that do not increase";
    }
    // The drops happen at the middle node's input and nowhere after it.
    const auto lastSeen = last->seen();
    const auto middleSeen = middle->seen();
    ASSERT_GE(middleSeen.size(), received.size());
    EXPECT_TRUE(std::equal(received.begin(), received.end(), middleSeen.begin())) << "frames lost behind the middle node";
    EXPECT_TRUE(std::equal(received.begin(), received.end(), lastSeen.begin())) << "frames lost behind the middle node";
}

// ---------------------------------------------------------------------------------------------
// A host node feeding a device node faster than the device takes.

// Sends `burst` frames numbered 0, 1, ... as fast as its output takes them, then, once asked, one
// more numbered `burst`.
class Feeder : public NodeCRTP<node::ThreadedHostNode, Feeder> {
   public:
    static constexpr const char* NAME = "Feeder";
    void run() override {
        const cv::Mat picture(200, 320, CV_8UC1, cv::Scalar(90));
        for(std::int64_t i = 0; i <= burst && mainLoop(); ++i) {
            if(i == burst) {
                while(mainLoop() && !more) std::this_thread::sleep_for(1ms);
                if(!mainLoop()) return;
            }
            auto frame = std::make_shared<ImgFrame>();
            frame->setCvFrame(picture, ImgFrame::Type::GRAY8);
            frame->setSequenceNum(i);
            frame->setTimestamp(time_point_cast<nanoseconds>(steady_clock::now()));
            frame->setTimestampDevice(frame->getTimestamp());
            out.send(frame);
            ++sent;
        }
    }
    std::int64_t burst = 0;
    std::atomic<bool> more{false};
    std::atomic<std::int64_t> sent{0};
    Output out{*this, {"out", "", {{DatatypeEnum::ImgFrame, true}}}};
};

struct FeedCase {
    const char* name;
    const char* why;
    bool deviceInputBlocking;
    bool stopWhileHeld = false;  // the application stops the pipeline while the feeder's send waits
    bool linkDrops = false;      // and before that the device's link drops
};

std::ostream& operator<<(std::ostream& out, const FeedCase& c) {
    return out << c.why;
}

class HostFeedsDevice : public test::OnEmulatedDevice<::testing::TestWithParam<FeedCase>> {};

TEST_P(HostFeedsDevice, TheSendWaitsOrTheDeviceInputDropsAndTheOutputIsFreshAfterwards) {
    const auto& c = GetParam();
    constexpr std::int64_t Burst = 200;
    Pipeline pipeline(device);
    auto feeder = pipeline.create<Feeder>();
    feeder->burst = Burst;
    auto manip = pipeline.create<node::ImageManip>();
    manip->initialConfig->setOutputSize(160, 100);
    manip->inputImage.setBlocking(c.deviceInputBlocking);
    feeder->out.link(manip->inputImage);
    // The application reads nothing until the burst is over: the device's output waits for it.
    auto outputs = manip->out.createOutputQueue(4, true);
    pipeline.start();

    if(c.deviceInputBlocking) {
        // Every queue on the way blocks: the feeder's sends stop returning once the device's input,
        // the link and the host's writer hold all they can, and stay stopped while nobody reads.
        std::int64_t before = -1;
        ASSERT_TRUE(test::waitUntil(
            [&] {
                const auto now = feeder->sent.load();
                const bool still = now == before;
                before = now;
                return still && now > 0;
            },
            Deadline, 500ms))
            << "the feeder's sends never stopped returning: " << feeder->sent;
        EXPECT_LT(feeder->sent, Burst) << "a device input that blocks did not hold the host's sends";
        if(c.stopWhileHeld) {
            if(c.linkDrops) {
                emulator->control().dropLink();
                // The writer to the device is parked and drains: the feeder's sends return again.
                const auto held = feeder->sent.load();
                EXPECT_TRUE(test::waitUntil([&] { return feeder->sent > held || !pipeline.isRunning(); }, Deadline))
                    << "the feeder's send still waits after the device's link dropped";
            }
            ASSERT_TRUE(returnsInTime([&pipeline] { pipeline.stop(); })) << "stop did not return while a send to the device waited";
            ASSERT_TRUE(returnsInTime([&pipeline] { pipeline.wait(); })) << "the node threads did not end";
            return;
        }
    } else {
        // The device's input keeps its newest frames and drops the others: the host is not held.
        ASSERT_TRUE(test::waitUntil([&] { return feeder->sent == Burst; }, Deadline)) << "sends that returned: " << feeder->sent << "\n"
                                                                                       << emulator->log();
    }

    // Read up to the burst's last frame (and no further: a stream that passed it fails below).
    std::vector<std::int64_t> received;
    while(received.empty() || received.back() < Burst - 1) {
        const auto frame = test::expectMessage<ImgFrame>(*outputs, "output after " + std::to_string(received.size()) + " frames");
        received.push_back(frame->getSequenceNum());
        ASSERT_EQ(frame->getWidth(), 160u);
        ASSERT_EQ(frame->getHeight(), 100u);
    }
    EXPECT_EQ(received.back(), Burst - 1) << "the burst's newest frame reached the output";
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()) && std::adjacent_find(received.begin(), received.end()) == received.end())
        << "sequence numbers that do not increase";
    if(c.deviceInputBlocking) {
        EXPECT_EQ(received.size(), static_cast<std::size_t>(Burst)) << "a frame lost on the way to a blocking device input";
    }
    // Fresh afterwards: the next frame sent is the next one out.
    feeder->more = true;
    EXPECT_EQ(test::expectMessage<ImgFrame>(*outputs, "the frame sent after the burst")->getSequenceNum(), Burst);
    ASSERT_TRUE(returnsInTime([&pipeline] { pipeline.stop(); }));
}

const FeedCase FeedCases[] = {
    {"BlockingDeviceInput", "the device node's input blocks when full (its default)", true},
    {"NonBlockingDeviceInput", "the device node's input drops its oldest when full", false},
    {"StopWhileHeld", "the application stops while the host's send to a full device input waits", true, true},
    {"LinkDropsWhileHeld", "the device's link drops while the host's send to a full device input waits", true, true, true},
};

INSTANTIATE_TEST_SUITE_P(DeviceInputs, HostFeedsDevice, ::testing::ValuesIn(FeedCases), [](const auto& info) { return std::string(info.param.name); });

using GroupsBackToTheDevice = test::OnEmulatedDevice<>;

// The results of a synchronised HostNode go back to the device: its output (declared a Buffer)
// feeds an ImageManip there, whose frames are the groups' own, resized, in the groups' order.
TEST_F(GroupsBackToTheDevice, TheDeviceNodeTurnsEachResultIntoAFrameInOrder) {
    Pipeline pipeline(device);
    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto node = pipeline.create<SlowGroups>();
    left->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 30.0f)->link(node->inputs["a"]);
    right->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 30.0f)->link(node->inputs["b"]);
    auto manip = pipeline.create<node::ImageManip>();
    manip->initialConfig->setOutputSize(80, 50);
    node->resultOutput.link(manip->inputImage);
    auto frames = manip->out.createOutputQueue(8, true);
    pipeline.start();

    constexpr int Frames = 15;
    std::vector<std::int64_t> received;
    for(int i = 0; i < Frames; ++i) {
        const auto frame = test::expectMessage<ImgFrame>(*frames, "frame " + std::to_string(i) + " from the device");
        EXPECT_EQ(frame->getWidth(), 80u);
        EXPECT_EQ(frame->getHeight(), 50u);
        received.push_back(frame->getSequenceNum());
    }
    ASSERT_TRUE(returnsInTime([&pipeline] { pipeline.stop(); }));
    const auto seen = node->seen();
    std::vector<std::int64_t> grouped;
    for(const auto& g : seen) grouped.push_back(g.sequenceA);
    // Nothing on the way drops: a blocking device input behind a node the cameras do not outrun.
    ASSERT_GE(grouped.size(), received.size());
    EXPECT_TRUE(std::equal(received.begin(), received.end(), grouped.begin())) << "the device's frames are not the groups' in their order";
}

// ---------------------------------------------------------------------------------------------
// Host nodes whose processing throws.

class ThrowingGroups : public NodeCRTP<node::HostNode, ThrowingGroups> {
   public:
    static constexpr const char* NAME = "ThrowingGroups";
    std::shared_ptr<Buffer> handleGroup(std::shared_ptr<MessageGroup> group) override {
        if(++groups_ == 3) {
            if(!stopInstead) throw std::runtime_error("the application's grouping failed");
            getParentPipeline().stop();
        }
        return group ? std::dynamic_pointer_cast<ImgFrame>((*group)["a"]) : nullptr;
    }
    bool stopInstead = false;  // the third group stops the pipeline from inside the processing

   private:
    int groups_ = 0;
};

enum class Thrower {
    GroupsInPlace,       // a HostNode throwing on its own thread
    GroupsHandedOver,    // a HostNode throwing on the thread run() lends
    ThreadedInChain,     // the middle one of three threaded nodes throwing in its loop
    StopsInPlace,        // a HostNode stopping its pipeline from its processing, on its own thread
    StopsHandedOver,     // the same on the thread run() lends
};

struct ThrowCase {
    const char* name;
    const char* why;
    Thrower thrower;
    bool useRun;
    const char* runEnd;  // what run() ends with
};

std::ostream& operator<<(std::ostream& out, const ThrowCase& c) {
    return out << c.why;
}

class ThrowingHostNode : public test::OnEmulatedDevice<::testing::TestWithParam<ThrowCase>> {};

TEST_P(ThrowingHostNode, ThePipelineStopsTheOtherNodesEndAndTheProcessGoesOn) {
    const auto& c = GetParam();
    std::vector<std::shared_ptr<Relay>> others;
    {
        Pipeline pipeline(device);
        auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto leftOut = left->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 30.0f);
        auto downstream = pipeline.create<Relay>();
        others.push_back(downstream);
        if(c.thrower == Thrower::ThreadedInChain) {
            auto upstream = pipeline.create<Relay>();
            auto middle = pipeline.create<Relay>();
            middle->throwAt = 3;
            others.push_back(upstream);
            leftOut->link(upstream->in);
            upstream->out.link(middle->in);
            middle->out.link(downstream->in);
        } else {
            auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
            auto groups = pipeline.create<ThrowingGroups>();
            groups->setProcessInPipeline(c.thrower == Thrower::GroupsHandedOver || c.thrower == Thrower::StopsHandedOver);
            groups->stopInstead = c.thrower == Thrower::StopsInPlace || c.thrower == Thrower::StopsHandedOver;
            leftOut->link(groups->inputs["a"]);
            right->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 30.0f)->link(groups->inputs["b"]);
            groups->resultOutput.link(downstream->in);
        }
        auto results = downstream->out.createOutputQueue(8, false);

        std::unique_ptr<RunThread> runner;
        if(c.useRun) {
            runner = std::make_unique<RunThread>(pipeline);
            EXPECT_EQ(runner->end(), c.runEnd);
        } else {
            pipeline.start();
        }
        ASSERT_TRUE(test::waitUntil([&] { return !pipeline.isRunning(); }, Deadline)) << "the pipeline still runs after its node threw";
        ASSERT_TRUE(returnsInTime([&pipeline] { pipeline.wait(); })) << "the node threads did not end";
        for(const auto& other : others) EXPECT_TRUE(other->ended) << "a node beside the one that threw still runs";
        EXPECT_FALSE(downstream->seen().empty()) << "nothing flowed before the throw";
        bool timedOut = false;
        EXPECT_THROW(results->get<ImgFrame>(Deadline, timedOut), MessageQueue::QueueException) << "the application's queue of a stopped pipeline";
    }
    // The process and the device serve on: a new pipeline on the device streams again.
    ASSERT_TRUE(emulator->waitListening()) << emulator->log();
    auto again = std::make_shared<Device>(emulator->deviceInfo());
    Pipeline pipeline(again);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto frames = camera->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 30.0f)->createOutputQueue(4, false);
    pipeline.start();
    EXPECT_TRUE(test::expectMessage<ImgFrame>(*frames, "a frame of the next pipeline"));
    ASSERT_TRUE(returnsInTime([&pipeline] { pipeline.stop(); }));
}

const ThrowCase ThrowCases[] = {
    {"GroupsInPlace", "a HostNode throwing on its own thread, the pipeline started", Thrower::GroupsInPlace, false, ""},
    {"GroupsInPlaceRun", "a HostNode throwing on its own thread while run() lends its thread", Thrower::GroupsInPlace, true, "returned"},
    {"GroupsHandedOver", "a HostNode throwing on the thread run() lends", Thrower::GroupsHandedOver, true, "the application's grouping failed"},
    {"ThreadedInChain", "the middle of three threaded nodes throwing", Thrower::ThreadedInChain, false, ""},
    {"StopsInPlace", "a HostNode stopping its pipeline from its own thread", Thrower::StopsInPlace, true, "returned"},
    {"StopsHandedOver", "a HostNode stopping its pipeline from the thread run() lends", Thrower::StopsHandedOver, true, "returned"},
};

INSTANTIATE_TEST_SUITE_P(Throwers, ThrowingHostNode, ::testing::ValuesIn(ThrowCases), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
