// The limit check and drop-report window of message delivery, the shared payload buffers and the
// callback queue, on their own (the window on an injected clock, so no test waits 2.5 s).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "VisualizerFixture.hpp"
#include "visualizer/CallbackQueue.hpp"
#include "visualizer/DeliveryPolicy.hpp"
#include "visualizer/PayloadPool.hpp"

namespace {

using namespace zel::foxglove;
using zel::test::waitUntil;

// A payload buffer is never handed out again while a frame still holds it, comes back when the last
// share goes, and at most two idle buffers are kept; a buffer outliving its pool is simply freed.
TEST(PayloadPool, BuffersReturnOnlyWhenTheLastShareGoes) {
    // Four buffers take part in this test. The first three check reuse and the idle limit, and the
    // last one outlives its pool.
    PayloadPool pool;
    const std::vector<std::uint8_t> a(100, 0xAA), b(50, 0xBB);
    auto first = pool.copy(a.data(), a.size());
    // A second owner of the same buffer, so that resetting the first owner gives up a share
    // without giving back the buffer.
    auto share = first;
    auto second = pool.copy(b.data(), b.size());
    EXPECT_NE(first.get(), second.get()) << "a held buffer is not reused";
    EXPECT_EQ(*first, std::string(100, '\xAA'));
    EXPECT_EQ(*second, std::string(50, '\xBB'));
    first.reset();
    EXPECT_EQ(pool.idle(), 0u) << "one share is left";
    // The address is kept only to be compared later. It is never read through, since the buffer
    // belongs to the pool once the last share goes.
    const std::string* firstBuffer = share.get();
    share.reset();
    EXPECT_EQ(pool.idle(), 1u);
    // The idle buffer last held 100 bytes of 0xAA and now takes 50 of 0xBB, so the content check
    // below would show any old bytes left behind.
    auto again = pool.copy(b.data(), b.size());
    EXPECT_EQ(again.get(), firstBuffer) << "the returned buffer is reused";
    EXPECT_EQ(*again, std::string(50, '\xBB'));
    // The one idle buffer went to the copy above and the second is still held, so this has to be a
    // third buffer. Size 0 must give an empty string.
    auto third = pool.copy(a.data(), 0);
    EXPECT_TRUE(third->empty());
    // Three buffers come back in turn: the idle count goes 0, 1, 2 and stays at 2, because the
    // last one is freed instead of kept.
    again.reset();
    second.reset();
    third.reset();
    EXPECT_EQ(pool.idle(), PayloadPool::MaxIdle);

    // Declared outside the block below, so that it still holds its buffer after the pool is
    // destroyed.
    std::shared_ptr<const std::string> survivor;
    {
        PayloadPool shortLived;
        survivor = shortLived.copy(a.data(), a.size());
    }
    EXPECT_EQ(survivor->size(), 100u);
    survivor.reset();  // freed without its pool (ASan checks)
}

TEST(DeliveryPolicy, LimitBoundariesByPolicy) {
    ServerOptions frames;
    // No policy is set here, so these cases run on the default, which counts queued frames. Each
    // entry pairs a priority with its limit.
    frames.queuedMessagesLimitByPriority = {{0, 10}, {2, 0}};
    ServerOptions bytes;
    bytes.messageDroppingPolicy = MessageDroppingPolicy::ByBufferedBytes;
    // The highest possible limit makes the overflow case meaningful: UINT64_MAX plus 2 would wrap
    // to 1, far below the limit, and the message would wrongly be let through.
    bytes.bufferedBytesLimitByPriority = {{0, 1000}, {3, UINT64_MAX}};
    struct Case {
        const ServerOptions* options;
        std::uint8_t priority;
        std::uint64_t payload;
        // Queued frames come first, buffered bytes second: {9, 0} is nine frames and no bytes.
        ConnectionLoad load;
        bool dropped;
        const char* why;
    };
    const std::vector<Case> cases{
        {&frames, 0, 100, {9, 0}, false, "9 queued frames are below the limit of 10"},
        {&frames, 0, 100, {10, 0}, true, "10 queued frames reach it"},
        {&frames, 0, 1u << 30, {0, 1u << 30}, false, "bytes do not count under ByQueuedMessages"},
        {&frames, 2, 0, {0, 0}, true, "a limit of 0 drops everything"},
        {&bytes, 0, 99, {50, 900}, false, "900 buffered plus 99 is 999, below 1000"},
        {&bytes, 0, 100, {0, 900}, true, "900 plus 100 reaches 1000"},
        {&bytes, 0, 0, {0, 1000}, true, "buffered bytes alone at the limit"},
        {&bytes, 0, 1000, {0, 0}, true, "a payload alone at the limit"},
        {&bytes, 3, UINT64_MAX, {0, 2}, true, "the sum past 64 bits does not wrap around"},
        {&bytes, 3, 5, {1000000, 2}, false, "frames do not count under ByBufferedBytes"},
    };
    for(const auto& c : cases) EXPECT_EQ(exceedsLimit(*c.options, c.priority, c.payload, c.load), c.dropped) << c.why;
}

TEST(DeliveryPolicy, MissingLimitAndInvalidPolicyFail) {
    ServerOptions defaults;
    // The default options hold no limit for priority 1. A missing entry is an error, not "no
    // limit" and not "drop everything".
    EXPECT_THROW(exceedsLimit(defaults, 1, 0, {}), std::out_of_range);
    ServerOptions invalid;
    // The cast makes a value the policy check does not accept. Only std::runtime_error is caught
    // below, so a std::out_of_range from a missing limit would fail the test instead of passing
    // for this error.
    invalid.messageDroppingPolicy = static_cast<MessageDroppingPolicy>(2);
    try {
        exceedsLimit(invalid, 0, 0, {});
        ADD_FAILURE() << "policy 2 accepted";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid message dropping policy");
    }
}

TEST(DeliveryPolicy, DropReportWindowOnAnInjectedClock) {
    using namespace std::chrono;
    system_clock::time_point now{seconds(1000)};
    // The clock captures the local variable by reference, so adding to it moves the limiter's
    // time.
    DropReportLimiter limiter([&] { return now; });
    struct Step {
        milliseconds advance;
        bool reported;
        const char* why;
    };
    // Each advance counts from the step before, not from the start: 0 + 1000 + 1500 + 1 gives 2501
    // ms at the first report. The steps share one limiter, so their order matters.
    const std::vector<Step> steps{
        {milliseconds(0), false, "the first drop only starts the clock"},
        {milliseconds(1000), false, "1 s later: inside the window"},
        {milliseconds(1500), false, "2.5 s after the first: not more than 2500 ms"},
        {milliseconds(1), true, "2501 ms after the first: reported, the clock restarts"},
        {milliseconds(2500), false, "2500 ms after the report"},
        {milliseconds(1), true, "2501 ms after the report"},
    };
    for(const auto& s : steps) {
        // Time moves before the question is asked, since shouldReport reads the clock and may
        // restart the window.
        now += s.advance;
        EXPECT_EQ(limiter.shouldReport(), s.reported) << s.why;
    }
}

TEST(CallbackQueue, RunsInOrderAndLogsWhatCallbacksThrow) {
    zel::test::vis::LogCapture log;
    std::vector<int> order;
    std::mutex mutex;
    {
        // One worker makes the order of running predictable. The inner block destroys the queue
        // before the order is read without the mutex.
        CallbackQueue queue(log.callback(), 1);
        // Two kinds of throw: a std::exception, whose text is logged, and an int, which has none.
        // Both come before the numbers, so the wait below succeeds only if the worker survives
        // them.
        queue.addCallback([&] { throw std::runtime_error("boom"); });
        queue.addCallback([&] { throw 7; });
        for(int i = 0; i < 5; ++i) {
            // The number is captured by value because the loop moves on before the worker runs.
            // The mutex and the vector are captured by reference and outlive the queue.
            queue.addCallback([&, i] {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
            });
        }
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return order.size() == 5;
        }));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, WebSocketLogLevel::Error);
    // Compared to the letter, with the exception text joined on without a separator, so a change
    // to the logged wording must be made here too.
    EXPECT_EQ(lines[0].second, "Caught unhandled exception in calback_queueboom");
    EXPECT_EQ(lines[1].second, "Caught unhandled exception in calback_queue");
}

TEST(CallbackQueue, BoundedQueueDropsAndLogsWhileAWorkerIsBusy) {
    zel::test::vis::LogCapture log;
    std::atomic<bool> release{false};
    std::atomic<bool> running{false};
    std::atomic<int> ran{0};
    {
        CallbackQueue queue(log.callback(), 1, 4);
        // Keeps the only worker spinning until released, and reports through the flag that it has
        // started.
        queue.addCallback([&] {
            running = true;
            while(!release) std::this_thread::yield();
        });
        // Without this wait the blocking callback could still be in the queue and take one of the
        // four places, and the counts below would be off by one.
        ASSERT_TRUE(waitUntil([&] { return running.load(); }));
        for(int i = 0; i < 10; ++i) queue.addCallback([&] { ++ran; });
        // 4 wait, 6 dropped: logged at the first, second and fourth drop.
        EXPECT_EQ(log.count("Callback queue full"), 3u);
        // The line of the fourth drop is the last one written, so drops five and six appear in no
        // line. The bytes are 0 because these callbacks were added without a size.
        EXPECT_TRUE(log.contains("Callback queue full (4 waiting, 0 bytes): dropped 4 client message(s) so far"));
        release = true;
        ASSERT_TRUE(waitUntil([&] { return ran.load() == 4; }));
    }
    // Checked again once the queue is gone, so a dropped callback that ran late would show.
    EXPECT_EQ(ran.load(), 4);
}

// The bytes waiting are bounded as well as the count: with 100 bytes allowed, a busy worker and
// messages of 40 bytes, two wait and the third is dropped; a message larger than the whole bound
// is still taken into an empty queue (it could never run otherwise), and only into an empty one.
TEST(CallbackQueue, BytesWaitingAreBoundedWhileAWorkerIsBusy) {
    zel::test::vis::LogCapture log;
    std::atomic<bool> release{false};
    std::atomic<bool> running{false};
    std::mutex mutex;
    std::vector<int> ran;
    {
        // One worker, at most 100 callbacks and at most 100 bytes waiting. The test queues far
        // fewer than 100 callbacks, so only the byte bound can cause a drop.
        CallbackQueue queue(log.callback(), 1, 100, 100);
        const auto record = [&](int i) {
            // The id is copied because the parameter is gone when the callback runs.
            return [&, i] {
                std::lock_guard<std::mutex> lock(mutex);
                ran.push_back(i);
            };
        };
        // The 30 bytes stop counting once the worker takes this callback: the log line below
        // reports 1000 bytes waiting, not 1030.
        queue.addCallback([&] {
            running = true;
            while(!release) std::this_thread::yield();
        }, 30);
        ASSERT_TRUE(waitUntil([&] { return running.load(); }));
        struct Case {
            int id;
            std::size_t bytes;
            bool taken;
            const char* why;
        };
        const std::vector<Case> cases{
            {1, 1000, true, "larger than the bound, into the empty queue"},
            {2, 40, false, "1000 bytes already wait"},
        };
        for(const auto& c : cases) queue.addCallback(record(c.id), c.bytes);
        EXPECT_TRUE(log.contains("Callback queue full (1 waiting, 1000 bytes): dropped 1 client message(s) so far"));
        release = true;
        // With one worker, the recorded id 1 also proves that the first blocking callback has left
        // its loop. Only then may the release flag be cleared again.
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return ran.size() == 1;
        }));
        release = false;
        // Reset so that the next wait sees the second blocking callback start and not the value
        // left by the first.
        running = false;
        queue.addCallback([&] {
            running = true;
            while(!release) std::this_thread::yield();
        });
        ASSERT_TRUE(waitUntil([&] { return running.load(); }));
        // Ids 10 and 11 bring the waiting bytes to 40 and 80. Id 12 would make 120 and is dropped.
        for(int i = 10; i < 13; ++i) queue.addCallback(record(i), 40);
        // The drop count runs on over the queue's life: this is its second drop, after id 2.
        EXPECT_TRUE(log.contains("Callback queue full (2 waiting, 80 bytes): dropped 2 client message(s) so far"))
            << "two of 40 bytes wait, the third would pass 100";
        release = true;
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return ran.size() == 3;
        }));
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 10, 11}));
}

}  // namespace
