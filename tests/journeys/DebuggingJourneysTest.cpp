// Pipeline debugging as a user meets it on the emulated device: switched on by the application or
// by the environment, a pipeline of device and host nodes queried once and again, its queue and
// rate statistics held against what the test itself sent, counted and timed, then a second
// pipeline on the same device, and the switch refused once a pipeline is built.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/EmulatedDeviceTest.hpp"
#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"

namespace zel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Times the test keeps itself: when each message was sent or taken.
class Stamps {
   public:
    void add(Clock::time_point t) {
        const std::lock_guard<std::mutex> lock(mutex_);
        stamps_.push_back(t);
    }
    std::vector<Clock::time_point> all() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return stamps_;
    }
    std::size_t size() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return stamps_.size();
    }
    /// Events a second over the stamps of the last `window` (the aggregation's own window is 5 s).
    double recentRate(std::chrono::milliseconds window) const {
        const auto stamps = all();
        if(stamps.size() < 2) return 0.0;
        const auto from = stamps.back() - window;
        const auto first = std::lower_bound(stamps.begin(), stamps.end(), from);
        const auto count = std::distance(first, stamps.end());
        if(count < 2) return 0.0;
        return static_cast<double>(count - 1) / std::chrono::duration<double>(stamps.back() - *first).count();
    }

   private:
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> stamps_;
};

// Sends a buffer every `period`, stamping each send.
class Paced : public NodeCRTP<node::ThreadedHostNode, Paced> {
   public:
    static constexpr const char* NAME = "Paced";
    void run() override {
        auto next = Clock::now();
        while(mainLoop()) {
            std::this_thread::sleep_until(next);
            next += period;
            sent.add(Clock::now());
            out.send(std::make_shared<Buffer>());
        }
    }
    std::chrono::milliseconds period{25};
    Stamps sent;
    Output out{*this, {"out", "", {{DatatypeEnum::Buffer, true}}}};
};

// Sends `count` buffers, then only keeps its loop going.
class Burst : public NodeCRTP<node::ThreadedHostNode, Burst> {
   public:
    static constexpr const char* NAME = "Burst";
    void run() override {
        while(mainLoop()) {
            if(sent < count) {
                out.send(std::make_shared<Buffer>());
                ++sent;
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
    }
    int count = 3;
    std::atomic<int> sent{0};
    Output out{*this, {"out", "", {{DatatypeEnum::Buffer, true}}}};
};

// Takes nothing until released, then takes everything, stamping each message.
class Taker : public NodeCRTP<node::ThreadedHostNode, Taker> {
   public:
    static constexpr const char* NAME = "Taker";
    void run() override {
        while(mainLoop()) {
            if(!released) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            auto message = in.get<ImgFrame>();
            if(message) deviceTimes.add(Clock::time_point(message->getTimestampDevice().time_since_epoch()));
            taken.add(Clock::now());
        }
    }
    std::atomic<bool> released{true};
    Stamps taken;
    Stamps deviceTimes;
    Input in{*this, {"in", "", true, 8, {{DatatypeEnum::Buffer, true}}, false}};
};

struct Journey {
    std::shared_ptr<node::Camera> camera;
    std::shared_ptr<node::ImageManip> manip;
    std::shared_ptr<Taker> frames;
    std::shared_ptr<Paced> paced;
    std::shared_ptr<Taker> pacedSink;
    std::shared_ptr<Burst> burst;
    std::shared_ptr<Taker> held;
};

// Device camera and manipulator feeding a host node, beside two host-only chains.
Journey build(Pipeline& pipeline) {
    Journey j;
    j.camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    j.manip = pipeline.create<node::ImageManip>();
    j.manip->initialConfig->addFlipHorizontal();
    j.frames = pipeline.create<Taker>();
    j.camera->requestOutput({320, 200}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 15.0f)->link(j.manip->inputImage);
    j.manip->out.link(j.frames->in);
    j.paced = pipeline.create<Paced>();
    j.pacedSink = pipeline.create<Taker>();
    j.paced->out.link(j.pacedSink->in);
    j.burst = pipeline.create<Burst>();
    j.held = pipeline.create<Taker>();
    j.held->released = false;
    j.burst->out.link(j.held->in);
    return j;
}

std::set<std::int64_t> idsOf(const PipelineState& state) {
    std::set<std::int64_t> ids;
    for(const auto& [id, node] : state.nodeStates) ids.insert(id);
    return ids;
}

// The rate the aggregation reports against the rate the test measured over the same 5 s window:
// one smoothed estimate from the node's own event stamps, so a third either way is generous.
void expectRate(const char* what, float reported, double measured) {
    SCOPED_TRACE(what);
    ASSERT_GT(measured, 0.0);
    EXPECT_GT(reported, measured / 1.35) << "measured " << measured;
    EXPECT_LT(reported, measured * 1.35) << "measured " << measured;
}

void walk(Pipeline& pipeline) {
    const Journey j = build(pipeline);
    pipeline.start();
    ASSERT_TRUE(pipeline.isPipelineDebuggingEnabled());
    auto api = pipeline.getPipelineState();

    // The burst lies in the held node's queue, all of it, and the query says so.
    ASSERT_TRUE(test::waitUntil([&] { return j.burst->sent == j.burst->count; }));
    ASSERT_TRUE(test::waitUntil(
        [&] {
            // Until the node's first event is in, a query about it says the node is not found.
            const auto state = api.detailed();
            const auto held = state.nodeStates.find(j.held->id);
            return held != state.nodeStates.end() && held->second.inputStates.count("in")
                   && held->second.inputStates.at("in").numQueued == static_cast<std::uint32_t>(j.burst->count);
        },
        test::patience(),
        50ms))
        << "the held input never showed the burst's " << j.burst->count << " messages";
    // The queue statistics follow at a later refresh of the statistics (one may fall between two sends).
    ASSERT_TRUE(test::waitUntil([&] { return api.node(j.held->id).inputs("in").queueStats.maxQueued == static_cast<std::uint32_t>(j.burst->count); },
                                test::patience(),
                                50ms))
        << "the most queued is what was sent";
    j.held->released = true;
    ASSERT_TRUE(test::waitUntil([&] { return j.held->taken.size() == static_cast<std::size_t>(j.burst->count); }));
    ASSERT_TRUE(test::waitUntil([&] { return api.node(j.held->id).inputs("in").numQueued == 0; }, test::patience(), 50ms))
        << "the emptied queue is reported empty";
    EXPECT_EQ(api.node(j.held->id).inputs("in").queueStats.maxQueued, static_cast<std::uint32_t>(j.burst->count)) << "never more than was sent";

    // Rates, once every node has run more than the 5 s window.
    const auto started = Clock::now();
    ASSERT_TRUE(test::waitUntil([&] { return Clock::now() - started > 6s && j.frames->taken.size() > 20; }, test::patience() + 6s, 50ms));
    const auto state = api.detailed();
    const std::set<std::int64_t> expected = {j.camera->id, j.manip->id, j.frames->id, j.paced->id, j.pacedSink->id, j.burst->id, j.held->id};
    for(const auto id : expected) EXPECT_TRUE(state.nodeStates.count(id)) << "node " << id << " reported";

    const auto& pacedState = state.nodeStates.at(j.paced->id);
    ASSERT_TRUE(pacedState.outputStates.count("out"));
    expectRate("paced source's output", pacedState.outputStates.at("out").timing.fps, j.paced->sent.recentRate(5s));
    expectRate("paced source's loop", pacedState.mainLoopTiming.fps, j.paced->sent.recentRate(5s));
    const auto& sinkIn = state.nodeStates.at(j.pacedSink->id).inputStates.at("in");
    expectRate("paced sink's input", sinkIn.timing.fps, j.pacedSink->taken.recentRate(5s));
    EXPECT_LE(sinkIn.queueStats.maxQueued, 8u) << "a queue of 8 never holds more";

    const auto& framesIn = state.nodeStates.at(j.frames->id).inputStates.at("in");
    expectRate("host frames input", framesIn.timing.fps, j.frames->taken.recentRate(5s));
    // The device's nodes against the frames' own device times.
    const double deviceRate = j.frames->deviceTimes.recentRate(5s);
    expectRate("device manipulator's sends", state.nodeStates.at(j.manip->id).outputsSendTiming.fps, deviceRate);
    expectRate("device camera's sends", state.nodeStates.at(j.camera->id).outputsSendTiming.fps, deviceRate);
    EXPECT_NEAR(deviceRate, 15.0, 3.0) << "the camera runs at the rate asked";

    // Asked again and again, by query and then by subscription: every answer is of this pipeline.
    // (Once a subscription runs, its repeats may stand in for a query's answer, so the queries come first.)
    for(int i = 0; i < 5; ++i) {
        const auto summary = api.summary();
        for(const auto id : idsOf(summary)) EXPECT_TRUE(pipeline.getNode(id)) << "node " << id << " is of this pipeline";
        EXPECT_TRUE(summary.nodeStates.at(j.frames->id).inputStates.empty()) << "a summary has no port maps";
    }
    std::atomic<int> repeats{0};
    std::atomic<bool> foreign{false};
    api.stateAsync([&](const PipelineState& s) {
        for(const auto id : idsOf(s)) {
            if(!pipeline.getNode(id)) foreign = true;
        }
        ++repeats;
    });
    ASSERT_TRUE(test::waitUntil([&] { return repeats >= 2; }, test::patience(), 50ms)) << "the subscription repeats";
    EXPECT_FALSE(foreign);

    EXPECT_THROW(pipeline.enablePipelineDebugging(false), std::runtime_error) << "refused once built";
    pipeline.stop();
}

// The second pipeline on the same device reports its own nodes only, under its own rates.
void walkAgain(test::Emulator& emulator) {
    // The first pipeline's stop closed the device: it is opened anew.
    ASSERT_TRUE(emulator.waitListening()) << emulator.log();
    Pipeline again(std::make_shared<Device>(emulator.deviceInfo()));
    again.enablePipelineDebugging();
    auto camera = again.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto frames = again.create<Taker>();
    camera->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(frames->in);
    again.start();
    auto api = again.getPipelineState();
    PipelineState state;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            state = api.summary();
            return state.nodeStates.count(camera->id) && state.nodeStates.count(frames->id) && frames->taken.size() > 5
                   && state.nodeStates.at(camera->id).outputsSendTiming.fps > 0.0f;
        },
        test::patience(),
        100ms));
    for(const auto id : idsOf(state)) EXPECT_TRUE(again.getNode(id)) << "node " << id << " is of the second pipeline";
    again.stop();
}

using DebuggingJourney = test::OnEmulatedDevice<>;

TEST_F(DebuggingJourney, SwitchedOnByTheApplication) {
    {
        Pipeline pipeline(device);
        EXPECT_FALSE(pipeline.isPipelineDebuggingEnabled());
        pipeline.enablePipelineDebugging();
        walk(pipeline);
    }
    device.reset();
    walkAgain(*emulator);
}

TEST_F(DebuggingJourney, SwitchedOnByTheEnvironment) {
    setenv("ZELVIO_PIPELINE_DEBUGGING", "1", 1);
    {
        Pipeline pipeline(device);
        walk(pipeline);
    }
    device.reset();
    walkAgain(*emulator);
}

// Host nodes only and no device at all: the host side answers alone.
TEST(DebuggingJourneyWithoutDevice, HostNodesAnswerAlone) {
    setenv("ZELVIO_PIPELINE_DEBUGGING", "1", 1);
    Pipeline pipeline(false);
    auto burst = pipeline.create<Burst>();
    auto held = pipeline.create<Taker>();
    held->released = false;
    burst->out.link(held->in);
    pipeline.start();
    auto api = pipeline.getPipelineState();
    // A query before the node's first event throws that the node is not in the answer.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto state = api.summary();
            return state.nodeStates.count(held->id) && state.nodeStates.count(burst->id)
                   && api.node(held->id).inputs(std::vector<std::string>{"in"}).at("in").numQueued == 3u;
        },
        test::patience(),
        50ms));
    EXPECT_EQ(idsOf(api.summary()), (std::set<std::int64_t>{burst->id, held->id}));
    pipeline.stop();
}

// A subscription's callback runs on the thread that sends the states: a query made there could
// only wait for an answer that thread can no longer send. It fails at once in those words, and the
// application's own queries go on.
TEST(DebuggingJourneyWithoutDevice, AQueryInsideAStateCallbackFailsAtOnce) {
    Pipeline pipeline(false);
    pipeline.enablePipelineDebugging();
    auto burst = pipeline.create<Burst>();
    burst->out.link(pipeline.create<Taker>()->in);
    // Long enough that a query waiting for its answer is told apart from one refused at once.
    pipeline.setPipelineStateTimeout(test::patience());
    pipeline.start();
    auto api = pipeline.getPipelineState();
    std::atomic<int> states{0};
    auto inner = std::make_shared<std::promise<std::string>>();
    auto innerOutcome = inner->get_future();
    api.stateAsync([&api, &states, inner](const PipelineState&) {
        if(++states != 1) return;
        try {
            api.summary();
            inner->set_value("answered");
        } catch(const std::runtime_error& e) {
            inner->set_value(e.what());
        }
    });
    ASSERT_EQ(innerOutcome.wait_for(test::patience() / 2), std::future_status::ready) << "the query inside the callback waited";
    EXPECT_EQ(innerOutcome.get(), "A pipeline state query cannot wait inside a stateAsync callback: the callback runs on the thread that sends the states");
    EXPECT_TRUE(test::waitUntil([&] { return api.summary().nodeStates.count(burst->id) == 1; }, test::patience(), 50ms))
        << "the application's own queries after it";
    pipeline.stop();
}

// Throws on its second message, ending its pipeline.
class Failing : public NodeCRTP<node::ThreadedHostNode, Failing> {
   public:
    static constexpr const char* NAME = "Failing";
    void run() override {
        for(int taken = 0; mainLoop(); ++taken) {
            in.get();
            if(taken == 1) throw std::runtime_error("failing node gives up");
        }
    }
    Input in{*this, {"in", "", true, 4, {{DatatypeEnum::Buffer, true}}, false}};
};

enum class End { Stop, NodeThrew, DeviceClosed };

struct EndCase {
    const char* name;
    const char* why;
    End end;
};

std::ostream& operator<<(std::ostream& out, const EndCase& c) {
    return out << c.why;
}

class StateAfterTheEnd : public test::OnEmulatedDevice<::testing::TestWithParam<EndCase>> {};

// Queries of a pipeline that answered while it ran, asked once it has ended: each fails at once
// with the queue's exception instead of waiting for an answer that can no longer come.
TEST_P(StateAfterTheEnd, QueriesFailAtOnceInsteadOfWaiting) {
    const auto& c = GetParam();
    Pipeline pipeline(device);
    pipeline.enablePipelineDebugging();
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto output = camera->requestOutput({160, 100}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f);
    auto frames = output->createOutputQueue(4, false);
    auto taker = pipeline.create<Taker>();
    output->link(taker->in);
    if(c.end == End::NodeThrew) output->link(pipeline.create<Failing>()->in);
    pipeline.start();
    auto api = pipeline.getPipelineState();
    if(c.end != End::NodeThrew) {
        ASSERT_TRUE(test::waitUntil([&] { return api.summary().nodeStates.count(taker->id) == 1; }, 2 * test::patience(), 50ms)) << emulator->log();
    }
    switch(c.end) {
        case End::Stop:
            pipeline.stop();
            break;
        case End::DeviceClosed:
            device->close();
            break;
        case End::NodeThrew:
            break;
    }
    ASSERT_TRUE(test::waitUntil([&] { return !pipeline.isRunning(); }, 2 * test::patience())) << emulator->log();

    const struct {
        const char* what;
        std::function<void()> query;
    } queries[] = {
        {"summary", [&] { api.summary(); }},
        {"detailed", [&] { api.detailed(); }},
        {"one node's events", [&] { api.node(taker->id).events(); }},
    };
    for(const auto& q : queries) {
        SCOPED_TRACE(q.what);
        auto outcome = std::make_shared<std::promise<std::string>>();
        auto answered = outcome->get_future();
        std::thread([query = q.query, outcome] {
            try {
                query();
                outcome->set_value("an answer");
            } catch(const MessageQueue::QueueException& e) {
                outcome->set_value(e.what());
            } catch(const std::exception& e) {
                outcome->set_value(std::string("another error: ") + e.what());
            }
        }).detach();
        ASSERT_EQ(answered.wait_for(2 * test::patience()), std::future_status::ready) << "the query still waits";
        EXPECT_EQ(answered.get(), "MessageQueue was closed");
    }
}

const EndCase EndCases[] = {
    {"Stop", "the application stops the pipeline", End::Stop},
    {"NodeThrew", "a host node throws and so ends the pipeline", End::NodeThrew},
    {"DeviceClosed", "the application closes the device", End::DeviceClosed},
};

INSTANTIATE_TEST_SUITE_P(Ends, StateAfterTheEnd, ::testing::ValuesIn(EndCases), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
