// A pool's runs: every part once, parts at the same moment on several threads, a part's failure
// thrown to the caller after the rest, callers on several threads in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utility/WorkerPool.hpp"

namespace {

using zel::utility::WorkerPool;

TEST(WorkerPool, RunsEveryPartOnce) {
    struct Case {
        const char* why;
        int workers;
        int parts;
    };
    const Case cases[] = {
        {"no workers: the caller runs every part", 0, 7},
        {"no parts: nothing runs, nothing waits", 3, 0},
        {"a negative count is no parts", 3, -2},
        {"one part, which the caller takes", 3, 1},
        {"fewer parts than threads", 5, 3},
        {"many more parts than threads", 3, 1000},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.why);
        WorkerPool pool(c.workers);
        EXPECT_EQ(pool.size(), c.workers + 1);
        // Twice on one pool: the second run's parts are counted afresh.
        for(int run = 0; run < 2; ++run) {
            std::vector<std::atomic<int>> runs(static_cast<std::size_t>(std::max(c.parts, 0)));
            pool.run(c.parts, [&](int part) { ++runs.at(static_cast<std::size_t>(part)); });
            for(std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << "part " << i;
        }
    }
}

// Each part waits until every part has started: on a pool that ran its parts one after the other
// the first would wait for ever (here until the deadline, and the test fails).
TEST(WorkerPool, RunsPartsOnSeveralThreadsAtOnce) {
    constexpr int Parts = 4;
    WorkerPool pool(Parts - 1);
    std::mutex mutex;
    std::condition_variable allStarted;
    int started = 0;
    std::set<std::thread::id> threads;
    bool together = true;
    pool.run(Parts, [&](int) {
        std::unique_lock<std::mutex> lock(mutex);
        ++started;
        threads.insert(std::this_thread::get_id());
        allStarted.notify_all();
        if(!allStarted.wait_for(lock, std::chrono::seconds(30), [&] { return started == Parts; })) together = false;
    });
    EXPECT_TRUE(together);
    EXPECT_EQ(threads.size(), static_cast<std::size_t>(Parts));
}

TEST(WorkerPool, ThrowsAPartsFailureAfterTheOtherParts) {
    WorkerPool pool(3);
    std::atomic<int> ran{0};
    try {
        pool.run(50, [&](int part) {
            ++ran;
            if(part == 7) throw std::runtime_error("part 7 failed");
        });
        ADD_FAILURE() << "the failure was not thrown";
    } catch(const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "part 7 failed");
    }
    EXPECT_EQ(ran.load(), 50);
    // The pool goes on after a failure.
    std::atomic<int> again{0};
    pool.run(10, [&](int) { ++again; });
    EXPECT_EQ(again.load(), 10);
}

TEST(WorkerPool, CallersOnSeveralThreadsTakeTurns) {
    WorkerPool pool(2);
    constexpr int Callers = 4, Runs = 50, Parts = 9;
    std::vector<std::atomic<int>> partsRun(Callers);
    std::vector<std::thread> callers;
    for(int c = 0; c < Callers; ++c) {
        callers.emplace_back([&, c] {
            for(int r = 0; r < Runs; ++r) pool.run(Parts, [&](int) { ++partsRun[static_cast<std::size_t>(c)]; });
        });
    }
    for(auto& caller : callers) caller.join();
    for(int c = 0; c < Callers; ++c) EXPECT_EQ(partsRun[static_cast<std::size_t>(c)].load(), Runs * Parts) << "caller " << c;
}

}  // namespace
