// An application's own host nodes on the emulated device, through the public headers only: a
// threaded node that passes frames on, a synchronised HostNode over two cameras, nodes that throw
// in their processing and one that blocks in a send nobody takes. Frames must flow (each at the
// size its camera output asked for, the oracle), a throw must be logged in the runtime's words and
// end the pipeline by itself, every stop must return within its deadline, and once the pipeline
// and its queues are gone no thread it started and no frame it handed out may be left behind
// (the process's own task list and weak references to every frame are the oracles).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Emulator.hpp"
#include "support/QuietDevice.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/HostNode.hpp"

namespace zel {
namespace {

using namespace std::chrono_literals;

const auto Deadline = 2 * test::patience();

enum class Behaviour {
    Pass,             // sends every frame on
    ThrowRuntime,     // throws std::runtime_error on its third frame
    ThrowLogic,       // throws std::logic_error (no runtime_error) on its third frame
    BlockOnSend,      // sends into a blocking queue of one that the application never reads
    Synced,           // a HostNode grouping two cameras, sending the group's first member on
    SyncedOnDevice,   // the same with its Sync on the device
    SyncedInPipeline, // the same processing its groups on the pipeline's thread, which run() lends
};

bool isSynced(Behaviour b) {
    return b == Behaviour::Synced || b == Behaviour::SyncedOnDevice || b == Behaviour::SyncedInPipeline;
}

// Every frame a node was handed, held weakly: once pipeline and queues are gone none may live.
class Seen {
   public:
    void add(const std::shared_ptr<ADatatype>& message) {
        const std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(message);
    }
    std::size_t size() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return seen_.size();
    }
    std::size_t alive() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::size_t count = 0;
        for(const auto& weak : seen_) count += weak.expired() ? 0 : 1;
        return count;
    }

   private:
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<ADatatype>> seen_;
};

class AppNode : public NodeCRTP<node::ThreadedHostNode, AppNode> {
   public:
    static constexpr const char* NAME = "AppNode";
    void run() override {
        int taken = 0;
        while(mainLoop()) {
            auto frame = in.get<ImgFrame>();
            seen->add(frame);
            if(++taken == 3) {
                if(behaviour == Behaviour::ThrowRuntime) throw std::runtime_error("the application's processing failed");
                if(behaviour == Behaviour::ThrowLogic) throw std::logic_error("the application's processing broke a rule");
            }
            out.send(frame);
        }
    }
    Behaviour behaviour = Behaviour::Pass;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    Input in{*this, {"in", "", true, 4, {{DatatypeEnum::ImgFrame, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::ImgFrame, true}}}};
};

class AppSynced : public NodeCRTP<node::HostNode, AppSynced> {
   public:
    static constexpr const char* NAME = "AppSynced";
    std::shared_ptr<Buffer> handleGroup(std::shared_ptr<MessageGroup> group) override {
        for(const auto& member : *group) seen->add(member.second);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            names = group->getMessageNames();
        }
        return std::dynamic_pointer_cast<ImgFrame>((*group)["a"]);
    }
    std::vector<std::string> memberNames() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return names;
    }
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();

   private:
    std::mutex mutex_;
    std::vector<std::string> names;
};

std::size_t threadCount() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// The names of the process's threads, for the report when one is left behind.
std::string threadNames() {
    std::string names;
    for(const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names += name + "; ";
    }
    return names;
}

// The process's standard output goes to a file while it lives: the node loggers write there.
class CapturedOutput {
   public:
    CapturedOutput() : path_(std::filesystem::temp_directory_path() / ("hostnode-journey-" + std::to_string(::getpid()) + ".log")) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, STDOUT_FILENO);
        ::close(file);
    }
    // What was captured goes to the real output after all when the test failed: it holds the
    // test's own failure lines too.
    ~CapturedOutput() {
        const auto captured = ::testing::Test::HasFailure() ? text() : std::string();
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        std::fputs(captured.c_str(), stdout);
        std::filesystem::remove(path_);
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    std::string text() const {
        std::fflush(stdout);
        std::ifstream in(path_);
        return {std::istreambuf_iterator<char>(in), {}};
    }

   private:
    std::filesystem::path path_;
    int saved_ = -1;
};

// Runs `call` on a thread of its own; false when it has not returned by the deadline (the thread is
// then left to finish, so a hang fails the test instead of the whole run).
template <typename F>
bool returnsInTime(F call) {
    return test::returnsWithin(std::move(call), Deadline);
}

struct Case {
    const char* name;
    const char* why;
    Behaviour behaviour;
    bool stopsByItself;
    const char* logLine;  // what the node's logger must say, or null
    bool destroyedRunning = false;  // the application lets go of the pipeline without stopping it
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.why;
}

class HostNodeJourneys : public ::testing::TestWithParam<Case> {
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

TEST_P(HostNodeJourneys, FramesFlowTheEndIsAsPromisedAndNothingIsLeftBehind) {
    const auto& c = GetParam();
    CapturedOutput output;
    // The library's USB event thread lives as long as the process once the first search made it:
    // it is no pipeline's.
    (void)Device::getAllAvailableDevices();
    const auto threadsBefore = threadCount();
    const auto namesBefore = threadNames();
    std::shared_ptr<Seen> seen;
    std::shared_ptr<AppSynced> synced;
    std::shared_ptr<MessageQueue> results;
    {
        auto device = std::make_shared<Device>(emulator->deviceInfo());
        auto pipeline = std::make_unique<Pipeline>(device);
        auto left = pipeline->create<node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto leftOut = left->requestOutput({320, 200}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 15.0f);
        if(isSynced(c.behaviour)) {
            auto right = pipeline->create<node::Camera>()->build(CameraBoardSocket::CAM_C);
            synced = pipeline->create<AppSynced>();
            if(c.behaviour == Behaviour::SyncedOnDevice) synced->setSyncOnHost(false);
            if(c.behaviour == Behaviour::SyncedInPipeline) synced->setProcessInPipeline(true);
            leftOut->link(synced->inputs["a"]);
            right->requestOutput({256, 160}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 15.0f)->link(synced->inputs["b"]);
            results = synced->resultOutput.createOutputQueue(4, false);
            seen = synced->seen;
        } else {
            auto app = pipeline->create<AppNode>();
            app->behaviour = c.behaviour;
            leftOut->link(app->in);
            results = c.behaviour == Behaviour::BlockOnSend ? app->out.createOutputQueue(1, true) : app->out.createOutputQueue(4, false);
            seen = app->seen;
        }
        // run() starts the pipeline and lends the calling thread to its tasks until the stop.
        std::promise<std::string> ran;
        auto runEnded = ran.get_future();
        std::thread runner;
        if(c.behaviour == Behaviour::SyncedInPipeline) {
            auto* p = pipeline.get();
            runner = std::thread([p, &ran] {
                try {
                    p->run();
                    ran.set_value("returned");
                } catch(const std::exception& e) {
                    ran.set_value(e.what());
                }
            });
            ASSERT_TRUE(test::waitUntil([&] { return pipeline->isRunning(); }, Deadline));
        } else {
            pipeline->start();
        }

        if(c.behaviour == Behaviour::BlockOnSend) {
            // The node's second frame finds the queue of one full and waits there.
            ASSERT_TRUE(test::waitUntil([&] { return seen->size() >= 2 && results->isFull(); }, Deadline)) << emulator->log();
        } else if(!c.stopsByItself) {
            for(int i = 0; i < 3; ++i) {
                bool timedOut = false;
                const auto frame = results->get<ImgFrame>(Deadline, timedOut);
                ASSERT_TRUE(frame) << (timedOut ? "no frame before the deadline" : "not a frame") << "\n" << emulator->log();
                EXPECT_EQ(frame->getWidth(), 320u);
                EXPECT_EQ(frame->getHeight(), 200u);
                EXPECT_EQ(frame->getInstanceNum(), static_cast<std::uint32_t>(CameraBoardSocket::CAM_B));
            }
        }
        if(synced) {
            EXPECT_EQ(synced->memberNames(), (std::vector<std::string>{"a", "b"})) << "members of the last group";
        }

        if(c.stopsByItself) {
            ASSERT_TRUE(test::waitUntil([&] { return !pipeline->isRunning(); }, Deadline)) << "the pipeline still runs after its node threw";
            // Its queues are closed: a read fails at once instead of waiting for frames that stopped.
            bool timedOut = false;
            EXPECT_THROW(results->get<ImgFrame>(Deadline, timedOut), MessageQueue::QueueException);
        } else if(!c.destroyedRunning) {
            EXPECT_TRUE(pipeline->isRunning());
            auto* p = pipeline.get();
            ASSERT_TRUE(returnsInTime([p] { p->stop(); })) << "stop did not return";
            EXPECT_FALSE(pipeline->isRunning());
        }
        if(runner.joinable()) {
            const bool returned = runEnded.wait_for(Deadline) == std::future_status::ready;
            if(!returned) runner.detach();
            ASSERT_TRUE(returned) << "run() did not return after the stop";
            runner.join();
            EXPECT_EQ(runEnded.get(), "returned");
        }
        if(!c.destroyedRunning) {
            auto* p = pipeline.get();
            ASSERT_TRUE(returnsInTime([p] { p->wait(); })) << "the node threads did not end";
        }
        auto* owned = pipeline.release();
        ASSERT_TRUE(returnsInTime([owned] { delete owned; })) << "the pipeline's end did not return";
        if(c.destroyedRunning) {
            bool timedOut = false;
            EXPECT_THROW(results->get<ImgFrame>(Deadline, timedOut), MessageQueue::QueueException) << "a queue of the pipeline that is gone";
        }
        synced.reset();
        results.reset();
    }

    if(c.logLine != nullptr) {
        EXPECT_TRUE(test::waitUntil([&] { return output.text().find(c.logLine) != std::string::npos; }, Deadline)) << output.text();
    }
    // The record of what the nodes took outlives them; the frames themselves must not.
    EXPECT_GT(seen->size(), 0u);
    EXPECT_EQ(seen->alive(), 0u) << "frames still held after pipeline, nodes and queues are gone";
    EXPECT_TRUE(test::waitUntil([&] { return threadCount() <= threadsBefore; }, Deadline))
        << threadCount() << " threads now, " << threadsBefore << " before the device was opened: " << threadNames() << " then " << namesBefore;
}

const Case Cases[] = {
    {"Pass", "a threaded node that passes every frame on", Behaviour::Pass, false, nullptr},
    {"Synced", "a synchronised HostNode over two cameras", Behaviour::Synced, false, nullptr},
    {"SyncedOnDevice", "a synchronised HostNode whose Sync runs on the device", Behaviour::SyncedOnDevice, false, nullptr},
    {"SyncedInPipeline", "a synchronised HostNode processing on the thread run() lends", Behaviour::SyncedInPipeline, false, nullptr},
    {"ThrowsRuntimeError", "a node whose processing throws a runtime error", Behaviour::ThrowRuntime, true,
     "Node threw exception, stopping the node. Exception message: the application's processing failed"},
    {"ThrowsLogicError", "a node whose processing throws a logic error", Behaviour::ThrowLogic, true,
     "Node threw exception, stopping the node. Exception message: the application's processing broke a rule"},
    {"BlocksOnSend", "a node blocked sending into a full blocking queue", Behaviour::BlockOnSend, false, nullptr},
    {"PassDestroyedRunning", "a passing node whose running pipeline the application lets go of", Behaviour::Pass, false, nullptr, true},
    {"BlocksOnSendDestroyedRunning", "a node blocked in its send when the application lets go of the running pipeline", Behaviour::BlockOnSend, false,
     nullptr, true},
    {"SyncedDestroyedRunning", "a synchronised HostNode whose running pipeline the application lets go of", Behaviour::Synced, false, nullptr, true},
};

INSTANTIATE_TEST_SUITE_P(Nodes, HostNodeJourneys, ::testing::ValuesIn(Cases), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
