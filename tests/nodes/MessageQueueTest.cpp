// Message queue semantics: capacity, blocking, time-outs, closing, callbacks and wait-any.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/Wait.hpp"
#include "zelvio/pipeline/MessageQueue.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"

using namespace std::chrono_literals;
using zel::ADatatype;
using zel::Buffer;
using zel::MessageQueue;

namespace {
std::shared_ptr<Buffer> buffer(std::int64_t seq) {
    auto b = std::make_shared<Buffer>();
    b->setSequenceNum(seq);
    return b;
}
std::int64_t seqOf(const std::shared_ptr<ADatatype>& m) {
    return std::dynamic_pointer_cast<Buffer>(m)->getSequenceNum();
}
// Polls until `pred` holds; generous so it passes on a loaded machine.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = zel::test::patience()) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while(std::chrono::steady_clock::now() < end) {
        if(pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}
}  // namespace

TEST(MessageQueue, CapacityZeroStoresNothingButRunsCallbacks) {
    for(bool blocking : {false, true}) {
        MessageQueue q("zero", 0, blocking);
        int calls = 0;
        q.addCallback([&] { ++calls; });
        q.send(buffer(1));
        EXPECT_TRUE(q.send(buffer(2), 10ms));
        EXPECT_TRUE(q.trySend(buffer(3)));
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(q.getSize(), 0u);
        EXPECT_TRUE(q.isFull());
        EXPECT_EQ(q.tryGet(), nullptr);
    }
}

TEST(MessageQueue, NonBlockingDropsOldest) {
    MessageQueue q("nb", 2, false);
    for(int i = 1; i <= 3; ++i) q.send(buffer(i));
    EXPECT_EQ(q.getSize(), 2u);
    EXPECT_EQ(seqOf(q.tryGet()), 2);
    EXPECT_EQ(seqOf(q.tryGet()), 3);
    EXPECT_EQ(q.tryGet(), nullptr);
}

TEST(MessageQueue, BlockingSendWaitsForATake) {
    MessageQueue q("b", 1, true);
    q.send(buffer(1));
    EXPECT_FALSE(q.trySend(buffer(2)));
    EXPECT_FALSE(q.send(buffer(2), 20ms));
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        q.send(buffer(3));
        sent = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(seqOf(q.get()), 1);
    sender.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(seqOf(q.get()), 3);
}

TEST(MessageQueue, TimedSendStoresWhenRoomAppearsBeforeDeadline) {
    MessageQueue q("b", 1, true);
    q.send(buffer(1));
    auto result = std::async(std::launch::async, [&] { return q.send(buffer(2), 10s); });
    std::this_thread::sleep_for(20ms);
    q.get();
    EXPECT_TRUE(result.get());
    EXPECT_EQ(seqOf(q.get()), 2);
}

TEST(MessageQueue, ClosedQueueRefusesEverythingEvenWithMessagesLeft) {
    MessageQueue q("c", 4, false);
    q.send(buffer(1));
    q.send(buffer(2));
    q.close();
    EXPECT_TRUE(q.isClosed());
    EXPECT_THROW(q.get(), MessageQueue::QueueException);
    EXPECT_THROW(q.tryGet(), MessageQueue::QueueException);
    EXPECT_THROW(q.tryGetAll(), MessageQueue::QueueException);
    bool timedOut = false;
    EXPECT_THROW(q.get(10ms, timedOut), MessageQueue::QueueException);
    EXPECT_THROW(q.send(buffer(3)), MessageQueue::QueueException);
    EXPECT_THROW(q.trySend(buffer(3)), MessageQueue::QueueException);
    try {
        q.send(buffer(3));
    } catch(const std::exception& e) {
        EXPECT_STREQ(e.what(), "MessageQueue was closed");
    }
    EXPECT_EQ(q.getSize(), 2u);  // settings and size keep working
}

TEST(MessageQueue, CloseWakesEveryKindOfWaiter) {
    MessageQueue empty("e", 1, true);
    MessageQueue full("f", 1, true);
    full.send(buffer(0));
    auto taker = std::async(std::launch::async, [&] {
        try {
            empty.get();
        } catch(const MessageQueue::QueueException&) {
            return true;
        }
        return false;
    });
    auto sender = std::async(std::launch::async, [&] {
        try {
            full.send(buffer(1));
        } catch(const MessageQueue::QueueException&) {
            return true;
        }
        return false;
    });
    MessageQueue full2("f2", 1, true);
    full2.send(buffer(0));
    auto timedSender = std::async(std::launch::async, [&] { return full2.send(buffer(1), 60s); });
    std::this_thread::sleep_for(30ms);
    empty.close();
    full.close();
    full2.close();
    EXPECT_TRUE(taker.get());
    EXPECT_TRUE(sender.get());
    EXPECT_FALSE(timedSender.get());
}

TEST(MessageQueue, CallbacksRunOnSendingThreadBeforeStoring) {
    MessageQueue q("cb", 1, true);
    std::thread::id seen;
    unsigned sizeSeen = 99;
    const auto id = q.addCallback([&](std::string name, std::shared_ptr<ADatatype> m) {
        EXPECT_EQ(name, "cb");
        EXPECT_EQ(seqOf(m), 7);
        seen = std::this_thread::get_id();
        sizeSeen = q.getSize();
    });
    std::thread t([&] { q.send(buffer(7)); });
    const auto senderId = t.get_id();
    t.join();
    EXPECT_EQ(seen, senderId);
    EXPECT_EQ(sizeSeen, 0u);
    EXPECT_TRUE(q.removeCallback(id));
    EXPECT_FALSE(q.removeCallback(id));
    EXPECT_EQ(q.addCallback([] {}), id + 1);  // ids are never reused
}

// The three forms of callback are kept as added and each is called with what it takes, in the order
// they were added; a copy of the queue runs the same callbacks, and a removed one runs no more.
TEST(MessageQueue, CallbacksOfEveryFormRunInTheOrderAdded) {
    MessageQueue q("forms", 4, false);
    std::vector<std::string> calls;
    q.addCallback([&](std::string name, std::shared_ptr<ADatatype> m) { calls.push_back("full " + name + " " + std::to_string(seqOf(m))); });
    const auto bare = q.addCallback([&] { calls.push_back("bare"); });
    q.addCallback([&](std::shared_ptr<ADatatype> m) { calls.push_back("message " + std::to_string(seqOf(m))); });
    q.send(buffer(5));
    EXPECT_EQ(calls, (std::vector<std::string>{"full forms 5", "bare", "message 5"}));

    calls.clear();
    MessageQueue copy(q);
    copy.send(buffer(6));
    EXPECT_EQ(calls, (std::vector<std::string>{"full forms 6", "bare", "message 6"}));

    calls.clear();
    EXPECT_TRUE(q.removeCallback(bare));
    q.send(buffer(7));
    copy.send(buffer(8));
    EXPECT_EQ(calls, (std::vector<std::string>{"full forms 7", "message 7", "full forms 8", "bare", "message 8"}));
}

TEST(MessageQueue, CallbacksOnClosedQueueDependOnSendKind) {
    MessageQueue q("cb", 1, false);
    int calls = 0;
    q.addCallback([&] { ++calls; });
    q.close();
    EXPECT_THROW(q.send(buffer(1)), MessageQueue::QueueException);
    EXPECT_EQ(calls, 0);
    EXPECT_THROW(q.send(buffer(1), 1ms), MessageQueue::QueueException);
    EXPECT_EQ(calls, 1);
}

TEST(MessageQueue, ThrowingCallbackLeavesMessageUnstored) {
    MessageQueue q("cb", 4, false);
    q.addCallback([] { throw std::runtime_error("refused"); });
    EXPECT_THROW(q.send(buffer(1)), std::runtime_error);
    EXPECT_EQ(q.getSize(), 0u);
}

// What a callback may do to its own queue while a send runs it; each of these waited for ever on
// the callback table or used a freed queue while the callbacks ran under the table's lock. The sends
// go through a plain pointer, as a node's output sends.
TEST(MessageQueue, ACallbackMayChangeCloseOrLetGoOfItsOwnQueue) {
    struct Case {
        const char* what;
        // Given the queue's only owner, its id of the callback and where a later callback counts.
        void (*act)(std::shared_ptr<MessageQueue>& owner, MessageQueue::CallbackId self, std::atomic<int>& later);
        bool sendThrows;
        bool queueLives;
        unsigned storedAfterTwoSends;
        int laterCalls;  // a callback added in a callback runs from the next send on
    };
    const Case cases[] = {
        {"removes itself", [](std::shared_ptr<MessageQueue>& q, MessageQueue::CallbackId self, std::atomic<int>&) { q->removeCallback(self); },
         false, true, 2, 0},
        {"adds a callback that counts later sends",
         [](std::shared_ptr<MessageQueue>& q, MessageQueue::CallbackId, std::atomic<int>& later) { q->addCallback([&later] { ++later; }); }, false,
         true, 2, 1},
        {"closes the queue", [](std::shared_ptr<MessageQueue>& q, MessageQueue::CallbackId, std::atomic<int>&) { q->close(); }, true, true, 0, 0},
        {"lets go of the last share", [](std::shared_ptr<MessageQueue>& q, MessageQueue::CallbackId, std::atomic<int>&) { q.reset(); }, false,
         false, 0, 0},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto owner = std::make_shared<MessageQueue>("own", 4, false);
        const std::weak_ptr<MessageQueue> watched = owner;
        MessageQueue* sender = owner.get();
        std::atomic<int> later{0};
        MessageQueue::CallbackId self = -1;
        bool acted = false;
        self = owner->addCallback([&] {
            if(acted) return;
            acted = true;
            c.act(owner, self, later);
        });
        bool threw = false;
        try {
            sender->send(buffer(1));
        } catch(const MessageQueue::QueueException&) {
            threw = true;
        }
        EXPECT_EQ(threw, c.sendThrows);
        ASSERT_EQ(!watched.expired(), c.queueLives);
        if(!c.queueLives) continue;
        if(!c.sendThrows) sender->send(buffer(2));
        EXPECT_EQ(sender->getSize(), c.storedAfterTwoSends);
        EXPECT_EQ(later.load(), c.laterCalls);
    }
}

// The fill callback runs after a store that leaves the queue at its mark or above, with the message
// already in the queue, whichever way it was sent; a send below the mark, or one that stores
// nothing, runs nothing. A later call replaces it, a mark of 0 or an empty function removes it, and a
// copy of the queue keeps it.
TEST(MessageQueue, FillCallbackRunsAfterEveryStoreAtItsMark) {
    using Send = void (*)(MessageQueue&, std::int64_t);
    const struct {
        const char* kind;
        Send send;
    } kinds[] = {
        {"send", [](MessageQueue& q, std::int64_t seq) { q.send(buffer(seq)); }},
        {"send of a given-up share", [](MessageQueue& q, std::int64_t seq) { q.send(std::shared_ptr<ADatatype>(buffer(seq))); }},
        {"timed send", [](MessageQueue& q, std::int64_t seq) { EXPECT_TRUE(q.send(buffer(seq), 10ms)); }},
        {"trySend", [](MessageQueue& q, std::int64_t seq) { EXPECT_TRUE(q.trySend(buffer(seq))); }},
    };
    for(const auto& kind : kinds) {
        SCOPED_TRACE(kind.kind);
        MessageQueue q("fill", 4, false);
        std::vector<unsigned> sizesSeen;
        q.setFillCallback(3, [&] { sizesSeen.push_back(q.getSize()); });
        // Sizes after the sends: 1, 2 below the mark; 3, 4 at and above it; 4 again as the full
        // queue drops its oldest for the fifth.
        for(std::int64_t seq = 1; seq <= 5; ++seq) kind.send(q, seq);
        EXPECT_EQ(sizesSeen, (std::vector<unsigned>{3, 4, 4}));

        MessageQueue copy(q);
        copy.send(buffer(6));
        EXPECT_EQ(sizesSeen.size(), 4u) << "the copy runs the same callback";

        int replaced = 0;
        q.setFillCallback(1, [&] { ++replaced; });
        kind.send(q, 7);
        EXPECT_EQ(replaced, 1);
        EXPECT_EQ(sizesSeen.size(), 4u) << "the replaced callback runs no more";
        q.setFillCallback(0, [&] { ++replaced; });
        kind.send(q, 8);
        q.setFillCallback(1, {});
        kind.send(q, 9);
        EXPECT_EQ(replaced, 1) << "a mark of 0 or an empty function removes the callback";
    }

    // A blocking queue that refuses a message stores nothing and calls nothing.
    MessageQueue blocking("full", 1, true);
    int calls = 0;
    blocking.setFillCallback(1, [&] { ++calls; });
    blocking.send(buffer(1));
    EXPECT_FALSE(blocking.trySend(buffer(2)));
    EXPECT_FALSE(blocking.send(buffer(3), 1ms));
    EXPECT_EQ(calls, 1);
}

// The fill callback may let go of the last share of its queue: the send touches nothing of the queue
// once it runs (ASan reports a use of the freed queue), and the callback may replace itself.
TEST(MessageQueue, AFillCallbackMayLetGoOfOrReplaceItsOwnQueuesCallback) {
    auto owner = std::make_shared<MessageQueue>("own", 4, false);
    const std::weak_ptr<MessageQueue> watched = owner;
    MessageQueue* sender = owner.get();
    owner->setFillCallback(1, [&owner] { owner.reset(); });
    sender->send(buffer(1));
    EXPECT_TRUE(watched.expired());

    MessageQueue q("self", 4, false);
    int later = 0;
    q.setFillCallback(1, [&] { q.setFillCallback(1, [&later] { ++later; }); });
    q.send(buffer(1));
    EXPECT_EQ(later, 0);
    q.send(buffer(2));
    EXPECT_EQ(later, 1);
}

TEST(MessageQueue, NullMessageIsRefused) {
    MessageQueue q("n", 4, false);
    for(auto op : {0, 1, 2}) {
        try {
            if(op == 0) q.send(nullptr);
            if(op == 1) q.send(nullptr, 1ms);
            if(op == 2) q.trySend(nullptr);
            ADD_FAILURE() << "no exception for op " << op;
        } catch(const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Message passed is not valid (nullptr)");
        }
    }
}

struct Other : ADatatype {};

TEST(MessageQueue, TakesOfAnotherClassConsumeAndYieldNull) {
    MessageQueue q("t", 8, false);
    q.send(std::make_shared<Other>());
    q.send(buffer(1));
    EXPECT_EQ(q.tryGet<Buffer>(), nullptr);
    EXPECT_EQ(q.getSize(), 1u);
    q.send(std::make_shared<Other>());
    q.send(buffer(2));
    auto all = q.tryGetAll<Buffer>();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]->getSequenceNum(), 1);
    EXPECT_EQ(all[1], nullptr);
    EXPECT_EQ(all[2]->getSequenceNum(), 2);

    // Taken into the caller's vector, behind what it already holds.
    q.send(buffer(3));
    q.send(std::make_shared<Other>());
    EXPECT_EQ(q.tryGetAll<Buffer>(all), 2u);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[3]->getSequenceNum(), 3);
    EXPECT_EQ(all[4], nullptr);
    EXPECT_EQ(q.tryGetAll<Buffer>(all), 0u);
    EXPECT_EQ(all.size(), 5u);
    q.close();
    EXPECT_THROW(q.tryGetAll<Buffer>(all), MessageQueue::QueueException);
}

TEST(MessageQueue, TimedGetTimesOut) {
    MessageQueue q("t", 8, false);
    bool timedOut = false;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.get(30ms, timedOut), nullptr);
    EXPECT_TRUE(timedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    q.send(buffer(4));
    EXPECT_EQ(seqOf(q.get(30ms, timedOut)), 4);
    EXPECT_FALSE(timedOut);
}

TEST(MessageQueue, CapacityChangesApplyAtNextSend) {
    MessageQueue q("s", 4, false);
    for(int i = 0; i < 4; ++i) q.send(buffer(i));
    q.setMaxSize(2);
    EXPECT_EQ(q.getSize(), 4u);
    q.send(buffer(4));
    EXPECT_EQ(q.getSize(), 2u);
    EXPECT_EQ(seqOf(q.tryGet()), 3);
}

TEST(MessageQueue, WaitAnyReturnsAtOnceWithoutOpenQueues) {
    EXPECT_FALSE(MessageQueue::waitAny({}, std::nullopt));
    MessageQueue a("a", 2, false), b("b", 2, false);
    a.close();
    b.close();
    EXPECT_FALSE(MessageQueue::waitAny({a, b}, std::nullopt));
}

TEST(MessageQueue, WaitAnyWakesOnAnySendAndLeavesNoNotifier) {
    MessageQueue a("a", 2, false), b("b", 2, false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(MessageQueue::waitAny({a, b}, 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    auto waiter = std::async(std::launch::async, [&] { return MessageQueue::waitAny({a, b}, std::nullopt); });
    std::this_thread::sleep_for(20ms);
    b.send(buffer(1));
    EXPECT_TRUE(waiter.get());
    // Each wait registered a notifier with id 0, then 1; the next one gets 2, and removing the
    // earlier ids finds nothing: they were taken away when the waits returned.
    EXPECT_FALSE(a.removeNotifier(0));
    EXPECT_FALSE(a.removeNotifier(1));
    EXPECT_FALSE(b.removeNotifier(1));
    EXPECT_EQ(a.addNotifier(std::make_shared<zel::utility::WaitAnyNotifier>()), 2);
}

TEST(MessageQueue, WaitAnyEndsWhenAQueueCloses) {
    MessageQueue a("a", 2, false);
    auto waiter = std::async(std::launch::async, [&] { return MessageQueue::waitAny({a}, std::nullopt); });
    std::this_thread::sleep_for(20ms);
    a.close();
    EXPECT_FALSE(waiter.get());
}

TEST(MessageQueue, GetAnyTakesOnePerReadyQueueAndThrowsOnClosed) {
    MessageQueue a("a", 4, false), b("b", 4, false);
    a.send(buffer(1));
    a.send(buffer(2));
    auto got = MessageQueue::getAny({{"a", a}, {"b", b}}, 10ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(seqOf(got.at("a")), 1);
    b.close();
    EXPECT_THROW(MessageQueue::getAny({{"a", a}, {"b", b}}, 10ms), MessageQueue::QueueException);
}

TEST(MessageQueue, ManyProducersAndConsumersLoseNothingOnBlockingQueue) {
    MessageQueue q("mt", 3, true);
    constexpr int kProducers = 4, kPerProducer = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for(int c = 0; c < 3; ++c) {
        threads.emplace_back([&] {
            try {
                while(true) {
                    sum += seqOf(q.get());
                    ++taken;
                }
            } catch(const MessageQueue::QueueException&) {
            }
        });
    }
    std::vector<std::thread> producers;
    for(int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for(int i = 0; i < kPerProducer; ++i) q.send(buffer(p * kPerProducer + i));
        });
    }
    for(auto& t : producers) t.join();
    ASSERT_TRUE(eventually([&] { return taken.load() == kProducers * kPerProducer; }));
    q.close();
    for(auto& t : threads) t.join();
    const long n = kProducers * kPerProducer;
    EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}
