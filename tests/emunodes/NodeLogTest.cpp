// What a node of the emulated device logs on its own thread also goes to the host's log stream,
// under the node's name: the reason a node stopped included. Nothing else a thread logs does.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/NodeLog.hpp"
#include "zelvio/LogLevel.hpp"
#include "nodes/NodeRunner.hpp"
#include "support/Wait.hpp"

namespace {

using zel::emulator::NodeLogSink;
using zel::emulator::NodeSpec;

struct Record {
    int level;
    std::int64_t nodeId;
    std::string source;
    std::string text;
};

// The records a sink took, waited for by count.
class Records {
   public:
    NodeLogSink sink() {
        return [this](int level, std::int64_t nodeId, const std::string& source, const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back({level, nodeId, source, text});
            changed_.notify_all();
        };
    }
    std::vector<Record> waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, zel::test::patience(), [&] { return records_.size() >= count; });
        return records_;
    }
    std::vector<Record> now() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Record> records_;
};

// A node that warns once and then meets what it cannot handle.
class BreakingRunner final : public zel::emulator::ThreadedRunner {
   public:
    explicit BreakingRunner(const NodeSpec& spec) : ThreadedRunner(spec) {}

   private:
    void loop() override {
        spdlog::warn("{} (id {}): frame 3 skipped: too short", spec_.name, spec_.id);
        throw std::runtime_error("the group has no member 'left'");
    }
};

NodeSpec spec(std::int64_t id, const std::string& name) {
    NodeSpec s;
    s.id = id;
    s.name = name;
    return s;
}

TEST(NodeLog, ANodesWarningsAndItsStopReachTheHostUnderItsName) {
    zel::emulator::forwardNodeLogs();
    Records records;
    BreakingRunner runner(spec(7, "StereoDepth"));
    runner.logTo(records.sink());
    runner.start();
    const auto got = records.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].level, static_cast<int>(zel::LogLevel::WARN));
    EXPECT_EQ(got[0].source, "StereoDepth");
    EXPECT_EQ(got[0].nodeId, 7) << "the device filters a record by the level of the node that logged it";
    EXPECT_EQ(got[0].text, "StereoDepth (id 7): frame 3 skipped: too short");
    EXPECT_EQ(got[1].level, static_cast<int>(zel::LogLevel::ERR));
    EXPECT_EQ(got[1].source, "StereoDepth");
    EXPECT_EQ(got[1].text, "StereoDepth (id 7) stopped: the group has no member 'left'");
    runner.stop();

    // Threads outside a node's loop (the test's, the emulator's own) keep their records to themselves.
    spdlog::warn("a record of no node");
    std::thread([] { spdlog::error("another record of no node"); }).join();
    EXPECT_EQ(records.now().size(), 2u);
}

TEST(NodeLog, ANodeWithoutASinkLogsOnlyToTheEmulatorsLog) {
    zel::emulator::forwardNodeLogs();
    Records records;
    {
        const zel::emulator::NodeLogScope outer(1, "Outer", records.sink());
        {
            const zel::emulator::NodeLogScope inner(2, "Inner", nullptr);
            spdlog::warn("inside a scope without a sink");
        }
        spdlog::warn("back in the outer scope");
    }
    const auto got = records.now();
    ASSERT_EQ(got.size(), 1u) << "the innermost scope decides";
    EXPECT_EQ(got[0].source, "Outer");
    EXPECT_EQ(got[0].text, "back in the outer scope");
}

}  // namespace
