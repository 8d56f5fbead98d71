// The threaded node runtime: start, stop, wait, thread names, log levels and every way a run ends.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <future>
#include <nlohmann/json.hpp>

#include "support/Wait.hpp"
#include "NodeFixtures.hpp"
#include "TestPipeline.hpp"

using namespace std::chrono_literals;
using zel::LogLevel;
using zel::test::LoopNode;
using zel::test::TestPipeline;
using zel::Node;

namespace {
// Runs a LoopNode inside a fresh TestPipeline and watches it from the test's own thread. The
// threaded tests start the node, with its default body or one of their own, and then look at the
// running flag, the closed input or the pipeline's stop count. That count is polled every 2 ms up
// to a limit, with one last look after the deadline. The log level tests need no pipeline, but
// those that use the environment set it before building the node.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = zel::test::patience()) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while(std::chrono::steady_clock::now() < end) {
        if(pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}
std::shared_ptr<LoopNode> adopted(const std::shared_ptr<TestPipeline>& p, Node::Id id = -1) {
    auto n = std::make_shared<LoopNode>();
    n->getPipelineEventDispatcher()->eventsEnabled = false;
    // Has to happen before add(), which numbers a node whose id is still -1. In a fresh pipeline
    // that gives 0, the id quoted by the "already running" message below.
    if(id >= 0) n->id = id;
    p->add(n);
    return n;
}
}  // namespace

TEST(ThreadedNode, ThreadIsNamedAfterNodeAndId) {
    auto p = std::make_shared<TestPipeline>();
    auto n = adopted(p, 3);
    std::promise<std::string> name;
    n->body = [&](LoopNode&) {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        name.set_value(buf);
    };
    n->start();
    // get() blocks until the body has stored the name, so no sleep or polling is needed.
    EXPECT_EQ(name.get_future().get(), "Sync(3)");
    n->stop();
    // The body uses name by reference, so the thread must have ended before the test returns.
    n->wait();
}

TEST(ThreadedNode, StopClosesInputsAndTheRunEndsQuietly) {
    auto p = std::make_shared<TestPipeline>();
    auto n = adopted(p);
    n->start();
    EXPECT_TRUE(n->isRunning());
    try {
        n->start();
        // FAIL() returns from the test rather than throwing, so the handler sees just what start()
        // throws.
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Node with id 0 is already running. Cannot start it again. Node name: Sync");
    }
    n->stop();
    n->wait();
    EXPECT_FALSE(n->isRunning());
    EXPECT_TRUE(n->in.isClosed());
    EXPECT_EQ(p->stops.load(), 0) << "a queue exception does not stop the pipeline";
}

TEST(ThreadedNode, ReturningRunKeepsRunningFlagUntilStop) {
    auto p = std::make_shared<TestPipeline>();
    auto n = adopted(p);
    n->body = [](LoopNode&) {};
    n->start();
    n->wait();
    // The body has returned and wait() is over, yet the flag stays true: stop() is what clears it.
    EXPECT_TRUE(n->isRunning());
    n->stop();
    EXPECT_FALSE(n->isRunning());
    n->start();  // a stopped node starts again
    n->stop();
    n->wait();
    LoopNode never;
    never.wait();  // never started: returns at once
}

// Every kind of exception out of run() stops the pipeline; none ends the process.
TEST(ThreadedNode, AnyExceptionStopsThePipelineAndTheProcessGoesOn) {
    // An empty weak_ptr makes the shared_ptr constructor throw bad_weak_ptr, and the unclosed
    // brace is a JSON parse error. The int 42 does not derive from std::exception, so a handler
    // for that base class would miss it.
    const std::vector<std::pair<const char*, std::function<void()>>> throwers = {
        {"runtime_error", [] { throw std::runtime_error("r"); }},
        {"invalid_argument", [] { throw std::invalid_argument("i"); }},
        {"logic_error", [] { throw std::logic_error("l"); }},
        {"bad_weak_ptr", [] { std::shared_ptr<int>(std::weak_ptr<int>()); }},
        {"bad_alloc", [] { throw std::bad_alloc(); }},
        {"json", [] { [[maybe_unused]] const auto value = nlohmann::json::parse("{"); }},
        {"unknown", [] { throw 42; }},
    };
    for(const auto& [what, thrower] : throwers) {
        auto p = std::make_shared<TestPipeline>();
        auto n = adopted(p);
        n->body = [f = thrower](LoopNode&) { f(); };
        n->start();
        ASSERT_TRUE(eventually([&] { return p->stops.load() == 1; })) << what;
        n->wait();
        EXPECT_FALSE(n->isRunning()) << what;
    }
}

TEST(ThreadedNode, LogLevelsKeepZeroToSixAndTurnTheRestIntoWarn) {
    LoopNode n;
    EXPECT_EQ(n.getLogLevel(), LogLevel::WARN);  // ZELVIO_LEVEL is "warn" or unset under the test runner
    // Leaves WARN first, so the WARN expected after level 9 cannot be the starting level left in
    // place.
    n.setLogLevel(LogLevel::TRACE);
    EXPECT_EQ(n.getLogLevel(), LogLevel::TRACE);
    n.setLogLevel(static_cast<LogLevel>(9));
    EXPECT_EQ(n.getLogLevel(), LogLevel::WARN);
}

TEST(ThreadedNode, InvalidLevelNameWarnsAndUsesWarn) {
    setenv("ZELVIO_LEVEL", "loud", 1);  // read once per process: this test runs alone
    LoopNode n;
    EXPECT_EQ(n.getLogLevel(), LogLevel::WARN);
}

TEST(ThreadedNode, LevelNameInCapitals) {
    setenv("ZELVIO_LEVEL", "DEBUG", 1);
    LoopNode n;
    EXPECT_EQ(n.getLogLevel(), LogLevel::DEBUG);
}
