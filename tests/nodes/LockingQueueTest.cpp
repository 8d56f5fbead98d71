// The locking queue's store against a reference: a std::deque run through the same operations, with
// the documented rules (a full non-blocking queue drops its oldest, a full blocking one refuses a push
// that may not wait, a lowered capacity takes effect at the next push), and the release of every
// element the queue no longer holds.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <vector>

#include "support/Wait.hpp"
#include "zelvio/pipeline/LockingQueue.hpp"

using namespace std::chrono_literals;
using zel::LockingQueue;

namespace {

// The reference: what the queue holds after each operation, by the rules above.
struct Reference {
    unsigned maxSize;
    bool blocking;
    std::deque<int> items;

    bool push(int v) {
        if(maxSize == 0) {
            items.clear();
            return true;
        }
        if(blocking) {
            if(items.size() >= maxSize) return false;
        } else {
            while(items.size() >= maxSize) items.pop_front();
        }
        items.push_back(v);
        return true;
    }
};

enum class Op { Push, Pop, TakeAll, Resize, Copy };

struct Case {
    const char* why;
    unsigned maxSize;
    bool blocking;
    // Relative weights of the operations; the capacities the resizes choose from.
    std::vector<int> weights;
    std::vector<unsigned> sizes;
};

// Runs `steps` seeded operations on both and compares the whole content after every one.
void runAgainstReference(const Case& c, unsigned seed, int steps) {
    LockingQueue<int> queue(c.maxSize, c.blocking);
    Reference ref{c.maxSize, c.blocking, {}};
    std::mt19937 rng(seed);
    std::discrete_distribution<int> pick(c.weights.begin(), c.weights.end());
    int next = 0;
    for(int step = 0; step < steps; ++step) {
        const auto op = static_cast<Op>(pick(rng));
        SCOPED_TRACE(::testing::Message() << c.why << ", seed " << seed << ", step " << step << ", op " << static_cast<int>(op));
        switch(op) {
            case Op::Push: {
                const bool expected = ref.push(next);
                ASSERT_EQ(c.blocking ? queue.tryPush(next, 0ms) : queue.push(next), expected);
                ++next;
                break;
            }
            case Op::Pop: {
                int v = -1;
                const bool got = queue.tryPop(v);
                ASSERT_EQ(got, !ref.items.empty());
                if(got) {
                    ASSERT_EQ(v, ref.items.front());
                    ref.items.pop_front();
                }
                break;
            }
            case Op::TakeAll: {
                std::vector<int> taken;
                queue.consumeAll([&](int&& v) { taken.push_back(v); });
                ASSERT_EQ(taken, std::vector<int>(ref.items.begin(), ref.items.end()));
                ref.items.clear();
                break;
            }
            case Op::Resize: {
                const unsigned size = c.sizes[std::uniform_int_distribution<std::size_t>(0, c.sizes.size() - 1)(rng)];
                queue.setMaxSize(size);
                ref.maxSize = size;
                break;
            }
            case Op::Copy: {
                // A copy holds the same elements in the same order; taking from it leaves the original.
                LockingQueue<int> copy(queue);
                std::vector<int> taken;
                copy.consumeAll([&](int&& v) { taken.push_back(v); });
                ASSERT_EQ(taken, std::vector<int>(ref.items.begin(), ref.items.end()));
                break;
            }
        }
        ASSERT_EQ(queue.getSize(), ref.items.size());
    }
    std::vector<int> rest;
    queue.consumeAll([&](int&& v) { rest.push_back(v); });
    EXPECT_EQ(rest, std::vector<int>(ref.items.begin(), ref.items.end()));
}

}  // namespace

TEST(LockingQueue, KeepsTheReferenceOrderThroughWrapsGrowthDropsAndResizes) {
    //                  push pop all resize copy
    const std::vector<int> pushHeavy{8, 2, 0, 0, 0};
    const std::vector<int> balanced{5, 4, 1, 0, 1};
    const std::vector<int> resizing{6, 3, 1, 2, 1};
    const Case cases[] = {
        {"capacity 1 drops at every push", 1, false, pushHeavy, {}},
        {"a capacity not a power of two wraps at its own size", 3, false, pushHeavy, {}},
        {"capacity 4, the size host inputs take", 4, false, balanced, {}},
        {"a capacity past the ring's first growth", 33, false, balanced, {}},
        {"more elements than the ring keeps when empty", 1500, false, balanced, {}},
        {"unbounded queue grows and shrinks", 0xFFFFFFFFu, false, balanced, {}},
        {"blocking queue refuses a push that may not wait", 5, true, balanced, {}},
        {"lowered and raised capacities, non-blocking", 8, false, resizing, {0, 1, 2, 3, 5, 8, 17, 64}},
        {"lowered and raised capacities, blocking", 8, true, resizing, {0, 1, 2, 3, 5, 8, 17, 64}},
    };
    for(const Case& c : cases) {
        for(unsigned seed = 1; seed <= 4; ++seed) runAgainstReference(c, seed, 6000);
        if(::testing::Test::HasFatalFailure()) return;
    }
}

// A message the queue dropped, handed out or cleared must not be kept alive by the queue: frames are
// large, and a slot still holding one would pin it until the slot is reused.
TEST(LockingQueue, HoldsNoElementItNoLongerQueues) {
    struct Case {
        const char* why;
        unsigned maxSize;
        bool blocking;
        std::function<void(LockingQueue<std::shared_ptr<int>>&)> leave;  // what takes elements out after 8 pushes
        std::size_t queued;                                              // the size afterwards
        std::size_t alive;                                               // how many of the 8 still exist
    };
    const Case cases[] = {
        {"dropped as the oldest of a full queue", 3, false, [](auto&) {}, 3, 3},
        {"dropped after the capacity was lowered", 8, false,
         [](auto& q) {
             q.setMaxSize(2);
             q.push(std::make_shared<int>(-1));
         },
         2, 1},
        {"taken one by one", 8, true,
         [](auto& q) {
             std::shared_ptr<int> v;
             while(q.tryPop(v)) v.reset();
         },
         0, 0},
        {"taken all at once", 8, true, [](auto& q) { q.consumeAll([](std::shared_ptr<int>&&) {}); }, 0, 0},
        {"a capacity of 0 empties the queue", 8, false,
         [](auto& q) {
             q.setMaxSize(0);
             q.push(std::make_shared<int>(-1));
         },
         0, 0},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.why);
        LockingQueue<std::shared_ptr<int>> queue(c.maxSize, c.blocking);
        std::vector<std::weak_ptr<int>> pushed;
        for(int i = 0; i < 8; ++i) {
            auto element = std::make_shared<int>(i);
            pushed.push_back(element);
            queue.push(element);
        }
        c.leave(queue);
        std::size_t alive = 0;
        for(const auto& w : pushed) alive += w.expired() ? 0 : 1;
        EXPECT_EQ(alive, c.alive);
        EXPECT_EQ(queue.getSize(), c.queued);
    }
}

// The element a full non-blocking queue drops is released after the queue's lock: a message's
// destructor frees its own buffers (and may send or take elsewhere) while senders and takers of the
// queue go on. The probe's destructor asks for the queue's size from another thread; under the lock
// that answer could only come once the push had returned.
TEST(LockingQueue, ReleasesTheElementItDropsAfterItsLock) {
    struct Probe {
        std::function<void()> onRelease;
        ~Probe() {
            if(onRelease) onRelease();
        }
    };
    using Element = std::shared_ptr<Probe>;
    struct Case {
        const char* why;
        unsigned maxSize;
        bool lowered;  // the capacity lowered by one before the last push: the ring keeps a free slot
        bool moved;    // the last element pushed as an rvalue instead of copied from a reference
    };
    const Case cases[] = {
        {"every slot taken: the oldest is written in place", 1, false, false},
        {"every slot taken, the element moved in", 3, false, true},
        {"a free slot in the ring: a pop and a push", 4, true, false},
        {"a free slot in the ring, the element moved in", 4, true, true},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.why);
        LockingQueue<Element> queue(c.maxSize, false);
        // The answers outlive the destructor: a future of std::async waits for its thread when destroyed.
        std::vector<std::future<std::size_t>> answers;
        int released = 0;
        bool answeredAtOnce = false;
        // A lowered capacity first pops the oldest under the lock; the probe is the one dropped next.
        const unsigned probeAt = c.lowered ? 1 : 0;
        for(unsigned i = 0; i < c.maxSize; ++i) {
            auto element = std::make_shared<Probe>();
            if(i == probeAt) {
                element->onRelease = [&] {
                    ++released;
                    answers.push_back(std::async(std::launch::async, [&queue] { return queue.getSize(); }));
                    answeredAtOnce = answers.back().wait_for(zel::test::patience()) == std::future_status::ready;
                };
            }
            queue.push(std::move(element));
        }
        const unsigned capacity = c.lowered ? c.maxSize - 1 : c.maxSize;
        queue.setMaxSize(capacity);
        Element last = std::make_shared<Probe>();
        const bool stored = c.moved ? queue.push(std::move(last)) : queue.push(last);
        last.reset();
        EXPECT_TRUE(stored);
        EXPECT_EQ(released, 1);
        EXPECT_TRUE(answeredAtOnce);
        for(auto& answer : answers) EXPECT_EQ(answer.get(), capacity);
        EXPECT_EQ(queue.getSize(), capacity);
    }
}
