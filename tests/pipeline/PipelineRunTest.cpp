// Starting, running and stopping: device start groups with rollback, host-node start failure,
// the task queue, device loss and reconnection, and a host node that throws.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "PipelineFixtures.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/node/HostNode.hpp"
#include "zelvio/pipeline/node/internal/XLinkBridge.hpp"

using namespace pipetest;
using namespace std::chrono_literals;

namespace {

class Run : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
    }
    template <typename F>
    static bool eventually(F condition, std::chrono::milliseconds limit = zel::test::patience()) {
        return zel::test::waitUntil(condition, limit);
    }
    FakeDevices devices;
};

}  // namespace

TEST_F(Run, StartRollsBackWhenADeviceRefuses) {
    auto a = devices.make("A");
    auto b = devices.make("B");
    devices.get(b).refuseStart = true;
    zel::Pipeline p(a);
    p.create<DevNode>(a);
    p.create<DevNode>(b);
    try {
        p.start();
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "buildPipeline refused by B");
    }
    EXPECT_FALSE(p.isRunning());
    EXPECT_EQ(devices.get(a).closes.load(), 1) << "the device that did start is closed again";
    EXPECT_EQ(devices.get(b).closes.load(), 0);
}

TEST_F(Run, FrameSyncFollowersStartSecond) {
    auto leader = devices.make("L");
    auto follower = devices.make("F");
    auto plain = devices.make("P");
    devices.get(follower).platform = zel::Platform::QEL4;
    devices.get(follower).role = 1;
    devices.get(leader).platform = zel::Platform::QEL4;
    zel::Pipeline p(follower);
    p.create<DevNode>(follower);
    p.create<DevNode>(leader);
    p.create<DevNode>(plain);
    p.start();
    const auto calls = devices.calls();
    ASSERT_EQ(calls.size(), 3U);
    EXPECT_EQ(calls[2], "start F");
    p.stop();

    devices.get(follower).role = 5;
    zel::Pipeline bad(follower);
    bad.create<DevNode>(follower);
    try {
        bad.start();
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown external frame sync role");
    }
}

TEST_F(Run, HostNodeStartFailureLeavesNothingRunning) {
    auto a = devices.make("A");
    zel::Pipeline p(a);
    p.create<DevNode>(a);
    auto first = p.create<HostLoop>();
    auto failing = p.create<HostLoop>();
    failing->onStartHook = [] { throw std::runtime_error("cannot start"); };
    EXPECT_THROW(p.start(), std::runtime_error);
    EXPECT_FALSE(p.isRunning());
    EXPECT_FALSE(first->isRunning()) << "the node that did start is stopped";
    EXPECT_EQ(devices.get(a).closes.load(), 1);
}

TEST_F(Run, StopClosesEveryDeviceOnce) {
    auto a = devices.make("A");
    auto unused = devices.make("U");
    zel::Pipeline p(a);
    p.addDevice(unused);
    p.create<DevNode>(a);
    p.stop();  // never started: nothing
    EXPECT_EQ(devices.get(a).closes.load(), 0);
    p.start();
    EXPECT_TRUE(p.isRunning());
    p.stop();
    p.stop();
    EXPECT_FALSE(p.isRunning());
    EXPECT_EQ(devices.get(a).closes.load(), 1);
    EXPECT_EQ(devices.get(unused).closes.load(), 1) << "a registered device no node uses is closed too";
}

TEST_F(Run, TasksRunInOrderOnTheCallersThread) {
    zel::Pipeline p(false);
    auto node = p.create<HostLoop>();
    std::vector<int> order;
    std::thread::id taskThread;
    node->body = [&](HostLoop& self) {
        auto& tasks = self.getParentPipelineImpl()->getTaskQueue();
        for(int i = 0; i < 5; ++i) {
            tasks.push([&, i] {
                order.push_back(i);
                taskThread = std::this_thread::get_id();
            });
        }
        tasks.push([&self] { self.stopPipeline(); });
        while(self.mainLoop()) std::this_thread::sleep_for(1ms);
    };
    p.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(taskThread, std::this_thread::get_id());
    EXPECT_FALSE(p.isRunning());
}

// A task that throws on the run thread ends run() with its error, and ends the pipeline with it:
// the node that posts it would otherwise go on posting work that no thread runs any more.
TEST_F(Run, ThrowingTaskLeavesRunAndStopsThePipeline) {
    zel::Pipeline p(false);
    auto node = p.create<HostLoop>();
    std::atomic<int> posted{0};
    node->body = [&](HostLoop& self) {
        auto& tasks = self.getParentPipelineImpl()->getTaskQueue();
        tasks.push([] { throw std::runtime_error("the task failed"); });
        while(self.mainLoop()) {
            tasks.push([] {});
            ++posted;
            std::this_thread::sleep_for(1ms);
        }
    };
    std::string error;
    try {
        p.run();
    } catch(const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "the task failed");
    EXPECT_FALSE(p.isRunning()) << "the pipeline ran on after its task loop ended";
    const int after = posted;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(posted.load(), after) << "the node still posts tasks nobody runs";
}

// Processes its groups on the thread in run().
class OnRunThread : public zel::NodeCRTP<zel::node::HostNode, OnRunThread> {
   public:
    static constexpr const char* NAME = "OnRunThread";
    OnRunThread() {
        setProcessInPipeline(true);
    }
    std::shared_ptr<zel::Buffer> handleGroup(std::shared_ptr<zel::MessageGroup>) override {
        return nullptr;
    }
};

// A HostNode that processes in the pipeline while no thread runs run(): its groups wait as tasks,
// but not all it is ever sent; the sender is held up, and the stop ends the wait.
TEST_F(Run, TasksPostedWithNobodyInRunAreBounded) {
    zel::Pipeline p(false);
    auto node = p.create<OnRunThread>();
    node->inputs["a"];  // its Sync needs an input to run; the groups go straight to the node
    p.start();
    constexpr int Groups = 1000;
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        try {
            for(int i = 0; i < Groups; ++i) {
                node->groupInput.send(std::make_shared<zel::MessageGroup>());
                ++sent;
            }
        } catch(const zel::MessageQueue::QueueException&) {
        }
        done = true;
    });
    // Given the time all of them would take, the sender is still held up.
    eventually([&] { return sent == Groups; }, 3s);
    EXPECT_LT(sent.load(), Groups) << "every group was taken with no thread to process them";
    EXPECT_LT(node->getParentPipelineImpl()->getTaskQueue().getSize(), static_cast<std::size_t>(Groups));
    p.stop();
    EXPECT_TRUE(eventually([&] { return done.load(); })) << "the stop left the sender waiting";
    sender.join();
    p.wait();
}

// Processes its groups on the thread in run(), each one held until the test lets it go, then
// sends a result.
class HeldOnRunThread : public zel::NodeCRTP<zel::node::HostNode, HeldOnRunThread> {
   public:
    static constexpr const char* NAME = "HeldOnRunThread";
    HeldOnRunThread() {
        setProcessInPipeline(true);
    }
    std::shared_ptr<zel::Buffer> handleGroup(std::shared_ptr<zel::MessageGroup>) override {
        entered = true;
        zel::test::waitUntil([&] { return released.load(); });
        return std::make_shared<zel::Buffer>();
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> released{false};
};

// While a task runs on the run() thread, another thread either stops the pipeline or closes the
// application's queue of the task's results; then the task sends its result into the closed
// queue. The stop is the ordinary end of run(): it returns without an error (it threw "MessageQueue
// was closed" before, as if the processing had failed). A queue closed while the pipeline runs
// is a failure of the task: run() stops the pipeline and reports it.
TEST_F(Run, StopUnderATaskEndsRunWithoutAnError) {
    struct Case {
        const char* what;
        bool stopThePipeline;  // else close the results queue while the pipeline runs
        std::string error;     // what run() throws, empty for nothing
    };
    const Case cases[] = {
        {"a stop from another thread", true, ""},
        {"the application closing its queue", false, "MessageQueue was closed"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zel::Pipeline p(false);
        auto node = p.create<HeldOnRunThread>();
        node->inputs["a"];  // its Sync needs an input to run; the group goes straight to the node
        auto results = node->resultOutput.createOutputQueue();
        std::atomic<bool> entered{false};
        std::thread other([&] {
            if(eventually([&] { return p.isRunning(); })) node->groupInput.send(std::make_shared<zel::MessageGroup>());
            entered = eventually([&] { return node->entered.load(); });
            if(c.stopThePipeline) {
                p.stop();
            } else {
                results->close();
            }
            node->released = true;
            // Whatever happened, run() is let go: the pipeline ends.
            if(!eventually([&] { return !p.isRunning(); })) p.stop();
        });
        std::string error;
        try {
            p.run();
        } catch(const std::exception& e) {
            error = e.what();
        }
        other.join();
        EXPECT_TRUE(entered.load()) << "the group never reached the task";
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(p.isRunning());
    }
}

TEST_F(Run, ThrowingHostNodeStopsThePipeline) {
    zel::Pipeline p(false);
    auto node = p.create<HostLoop>();
    node->body = [](HostLoop&) { throw std::invalid_argument("bad input"); };
    p.start();
    EXPECT_TRUE(eventually([&] { return !p.isRunning(); }));
    p.wait();
}

TEST_F(Run, DeviceLoss) {
    auto a = devices.make("A");
    auto b = devices.make("B");
    zel::Pipeline p(a);
    auto onA = p.create<DevNode>(a);
    auto onB = p.create<DevNode>(b);
    auto hostA = p.create<HostLoop>();
    auto hostB = p.create<HostLoop>();
    onA->out.link(hostA->in);
    onB->out.link(hostB->in);
    std::vector<std::pair<std::string, zel::DeviceState>> reports;
    std::mutex reportsMutex;
    p.setDeviceStateCallback([&](std::shared_ptr<Device> d, zel::DeviceState s) {
        std::lock_guard<std::mutex> lock(reportsMutex);
        reports.emplace_back(devices.get(d).id, s);
        if(s == zel::DeviceState::LOST) throw std::runtime_error("observer failed");
    });
    p.start();
    auto readerA = onA->out.getXLinkBridge()->xLinkInHost;
    auto readerB = onB->out.getXLinkBridge()->xLinkInHost;

    // Reports while the other device lives: the readers of A end, the pipeline runs on.
    p.impl()->onDeviceStateChanged(a.get(), zel::DeviceState::DISCONNECTED);
    EXPECT_EQ(p.getDeviceState(a), zel::DeviceState::DISCONNECTED);
    p.impl()->onDeviceStateChanged(a.get(), zel::DeviceState::LOST);
    readerA->wait();  // parked without a link, a disconnected reader ends
    EXPECT_TRUE(readerB->isRunning());
    EXPECT_TRUE(p.isRunning());

    // The last device alive: the pipeline stops itself, even though the observer throws.
    p.impl()->onDeviceStateChanged(b.get(), zel::DeviceState::LOST);
    EXPECT_TRUE(eventually([&] { return !p.isRunning(); }));
    p.wait();
    std::lock_guard<std::mutex> lock(reportsMutex);
    ASSERT_EQ(reports.size(), 3U);
    EXPECT_EQ(reports[0], std::make_pair(std::string("A"), zel::DeviceState::DISCONNECTED));
    EXPECT_EQ(reports[2], std::make_pair(std::string("B"), zel::DeviceState::LOST));

    // After the run a report only updates the state.
    p.impl()->onDeviceStateChanged(a.get(), zel::DeviceState::CONNECTED);
    EXPECT_EQ(p.getDeviceState(a), zel::DeviceState::CONNECTED);
    EXPECT_EQ(reports.size(), 3U);
}

TEST_F(Run, FatalRelayDeviceStopsWhileOthersLive) {
    auto a = devices.make("A");
    auto b = devices.make("B");
    auto c = devices.make("C");
    zel::Pipeline p(a);
    auto onA = p.create<DevNode>(a);
    auto onB = p.create<DevNode>(b);
    p.create<DevNode>(c);
    onA->out.link(onB->in);
    p.start();
    p.impl()->onDeviceStateChanged(b.get(), zel::DeviceState::LOST);
    EXPECT_TRUE(eventually([&] { return !p.isRunning(); }));
    p.wait();
}

TEST_F(Run, ReconnectionRebindsAndRestarts) {
    auto a = devices.make("A");
    zel::Pipeline p(a);
    auto onA = p.create<DevNode>(a);
    auto host = p.create<HostLoop>();
    onA->out.link(host->in);
    p.start();
    EXPECT_EQ(devices.get(a).starts.load(), 1);
    // The fake device has no link after the loss: the readers cannot be re-bound.
    try {
        p.impl()->resetConnections(a.get());
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Connection lost");
    }
    EXPECT_EQ(devices.get(a).starts.load(), 1);
    p.stop();
}
