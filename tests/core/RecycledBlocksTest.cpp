// Recycled blocks: a block freed on one thread serves another, the shared list keeps its bound, and
// objects made and freed on many threads at once never share a block (each keeps its own bytes).
// Every test uses a pool of its own (block size and bound make the type); the address sanitizer
// is the oracle for the blocks a thread's stash gives back to the heap when the thread ends.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utility/RecycledBlocks.hpp"

using zel::utility::RecycledAllocator;
using zel::utility::RecycledBlocks;

TEST(RecycledBlocks, ABlockFreedOnAnotherThreadIsHandedOutAgain) {
    using Blocks = RecycledBlocks<96, 8>;
    void* block = Blocks::allocate();
    std::thread([block] { Blocks::release(block); }).join();
    EXPECT_EQ(Blocks::listed(), 1u);
    EXPECT_EQ(Blocks::allocate(), block) << "the next allocation takes the block freed on the other thread";
    EXPECT_EQ(Blocks::listed(), 0u);
    Blocks::release(block);
}

TEST(RecycledBlocks, TheSharedListKeepsItsBoundAndAnEndingThreadFreesItsStash) {
    constexpr std::size_t Bound = 16;
    using Blocks = RecycledBlocks<64, Bound>;
    std::vector<void*> blocks;
    for(std::size_t i = 0; i < 3 * Bound; ++i) blocks.push_back(Blocks::allocate());
    for(void* block : blocks) Blocks::release(block);
    EXPECT_EQ(Blocks::listed(), Bound) << "frees beyond the bound go back to the heap";
    // The blocks the list kept are the first ones freed.
    const std::set<void*> kept(blocks.begin(), blocks.begin() + Bound);

    std::vector<void*> taken;
    std::thread([&] {
        for(std::size_t i = 0; i < Bound; ++i) taken.push_back(Blocks::allocate());
        // Two given back wait on the list; the refill takes both, hands out the last freed and
        // keeps the other in this thread's stash, which the heap gets back when the thread ends (a
        // leak the sanitizer reports otherwise).
        void* first = taken.back();
        taken.pop_back();
        void* second = taken.back();
        taken.pop_back();
        Blocks::release(first);
        Blocks::release(second);
        EXPECT_EQ(Blocks::listed(), 2u);
        void* again = Blocks::allocate();
        EXPECT_EQ(again, second);
        EXPECT_EQ(Blocks::listed(), 0u);
        Blocks::release(again);
    }).join();
    ASSERT_EQ(taken.size(), Bound - 2);
    EXPECT_EQ(std::set<void*>(taken.begin(), taken.end()).size(), taken.size()) << "no block handed out twice";
    for(void* block : taken) EXPECT_EQ(kept.count(block), 1u) << "a block from the list, not the heap";
    for(void* block : taken) Blocks::release(block);
    EXPECT_EQ(Blocks::listed(), Bound - 1);
}

namespace {

// An object whose bytes all carry its own tag: two live objects in one block would overwrite each other.
struct Tagged {
    explicit Tagged(std::uint32_t tag) : tag(tag) {
        bytes.fill(static_cast<std::uint8_t>(tag));
    }
    bool intact() const {
        for(const std::uint8_t b : bytes) {
            if(b != static_cast<std::uint8_t>(tag)) return false;
        }
        return true;
    }
    std::uint32_t tag;
    std::array<std::uint8_t, 120> bytes{};
};

}  // namespace

TEST(RecycledBlocks, ObjectsMadeAndFreedAcrossEightThreadsKeepTheirBytes) {
    constexpr int Threads = 8;
    constexpr int Rounds = 4000;
    // Each thread leaves its objects in the next thread's mailbox, which frees them there.
    struct Mailbox {
        std::mutex mutex;
        std::vector<std::shared_ptr<Tagged>> objects;
    };
    std::array<Mailbox, Threads> mailboxes;
    std::atomic<int> damaged{0};
    std::atomic<std::uint64_t> checked{0};
    std::vector<std::thread> threads;
    for(int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::shared_ptr<Tagged>> own;
            std::vector<std::shared_ptr<Tagged>> received;
            for(int round = 0; round < Rounds; ++round) {
                const auto tag = static_cast<std::uint32_t>(t * 1000003 + round);
                own.push_back(std::allocate_shared<Tagged>(RecycledAllocator<Tagged, 64>(), tag));
                // Some are freed on their own thread, most on the next one.
                if(own.size() > 4) {
                    std::shared_ptr<Tagged> keep = std::move(own.front());
                    own.erase(own.begin());
                    if(round % 3 != 0) {
                        std::lock_guard<std::mutex> lock(mailboxes[(t + 1) % Threads].mutex);
                        mailboxes[(t + 1) % Threads].objects.push_back(std::move(keep));
                    }
                }
                {
                    std::lock_guard<std::mutex> lock(mailboxes[t].mutex);
                    received.swap(mailboxes[t].objects);
                }
                for(const auto& object : received) {
                    if(!object->intact()) ++damaged;
                }
                for(const auto& object : own) {
                    if(!object->intact() || object->tag / 1000003 != static_cast<std::uint32_t>(t)) ++damaged;
                }
                checked += received.size() + own.size();
                received.clear();
            }
        });
    }
    for(auto& thread : threads) thread.join();
    for(auto& mailbox : mailboxes) {
        for(const auto& object : mailbox.objects) {
            if(!object->intact()) ++damaged;
        }
    }
    EXPECT_EQ(damaged.load(), 0) << "objects whose bytes another object overwrote";
    EXPECT_GT(checked.load(), static_cast<std::uint64_t>(Threads * Rounds));
}
