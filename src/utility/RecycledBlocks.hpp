// Blocks of one size that a free on any thread hands back to the next allocation, and an allocator
// for std::allocate_shared over them: objects made on one thread and freed on another (trace
// events, made by a node and freed by the aggregation) skip the heap's locked paths on both.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace zel {
namespace utility {

/// Blocks of `BlockSize` bytes (aligned as operator new aligns). A freed block goes onto one shared
/// list with a compare-and-swap push; a thread takes blocks from a stash of its own and, when that is
/// empty, refills it with the whole shared list in one exchange. Nothing is ever popped off the
/// shared list one block at a time, so a block that left it and came back cannot confuse a pop.
/// At most `MaxListed` free blocks wait on the shared list (a free beyond that goes back to the
/// heap; frees racing with each other or with a refill may add one block each), and a thread's stash
/// holds no more than the one list it took; the stash goes back to the heap when its thread ends.
/// Blocks come from and return to ::operator new and ::operator delete, so one freed after every
/// stash is gone (at process exit) is still a valid heap block.
template <std::size_t BlockSize, std::size_t MaxListed>
class RecycledBlocks {
   public:
    static_assert(BlockSize >= sizeof(void*), "a free block holds the link to the next one");

    /// A block of BlockSize bytes; throws std::bad_alloc as operator new does.
    static void* allocate() {
        Stash& stash = thisThreadsStash();
        Free* block = stash.head;
        if(block == nullptr) {
            block = refill(stash);
            if(block == nullptr) return ::operator new(BlockSize);
        }
        stash.head = block->next;
        unpoison(block);
        block->~Free();
        return block;
    }

    /// Returns a block of allocate() from any thread.
    static void release(void* block) noexcept {
        // Frees on several threads at once may each find room for one more block.
        if(listed_.load(std::memory_order_relaxed) >= MaxListed) {
            ::operator delete(block);
            return;
        }
        listed_.fetch_add(1, std::memory_order_seq_cst);
        Free* node = ::new(block) Free;
        // Before the push: once on the list the block may be taken and in use at once.
        poison(node);
        node->next = head_.load(std::memory_order_relaxed);
        // Pairs with the refill's exchange: the block's last use and its link happen before the
        // thread that takes it writes into it.
        while(!head_.compare_exchange_weak(node->next, node, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        }
    }

    /// Free blocks on the shared list now (for tests: another thread may change it at once).
    static std::size_t listed() {
        return listed_.load(std::memory_order_relaxed);
    }

   private:
    struct Free {
        Free* next = nullptr;
    };
    // Trivial, so that it needs no construction or destruction of its own; the reaper below frees
    // what it holds when the thread ends and marks it ended, after which blocks come from the heap.
    struct Stash {
        Free* head = nullptr;
        bool reaped = false;
        bool ended = false;
    };
    struct Reaper {
        ~Reaper() {
            Stash& stash = stash_;
            while(stash.head != nullptr) {
                Free* block = stash.head;
                stash.head = block->next;
                unpoison(block);
                block->~Free();
                ::operator delete(block);
            }
            stash.ended = true;
        }
    };

    // The calling thread's stash, its address looked up once: in a shared library each lookup of a
    // thread's variable is a call, which the compiler repeats at every use of the variable (four per
    // allocation that refills) rather than keep the address; an address it cannot see through stays
    // in a register.
    static Stash& thisThreadsStash() {
        Stash* stash = &stash_;
        asm("" : "+r"(stash));
        return *stash;
    }

    // Made on the thread's first refill: its destructor runs when the thread ends. Apart, so that
    // a refill does not look up the reaper's guard, a call of its own, each time.
    [[gnu::noinline]] static void armReaper() {
        thread_local Reaper reaper;
        (void)reaper;
    }

    // The stash refilled with the whole shared list; its first block, null when the list was empty
    // or the thread's stash has gone back to the heap.
    static Free* refill(Stash& stash) {
        if(stash.ended) return nullptr;
        if(!stash.reaped) {
            stash.reaped = true;
            armReaper();
        }
        // The count is cleared before the list is taken, so that the taker never walks the list to
        // count it (a cache miss per block, each last written on the freeing thread). A free between
        // the two steps is then counted for a block taken with the list, which only lowers the room
        // left; one that counted itself just before the clear and pushes just after the take is left
        // uncounted, so the list may exceed its bound by one block per thread freeing at that moment.
        listed_.exchange(0, std::memory_order_seq_cst);
        stash.head = head_.exchange(nullptr, std::memory_order_seq_cst);
        return stash.head;
    }

    // A free block is off limits to the address sanitizer beyond its link, as a freed heap block is.
    static void poison(Free* block) {
#if defined(__SANITIZE_ADDRESS__)
        if(BlockSize > sizeof(Free)) ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(block) + sizeof(Free), BlockSize - sizeof(Free));
#else
        (void)block;
#endif
    }
    static void unpoison(Free* block) {
#if defined(__SANITIZE_ADDRESS__)
        ASAN_UNPOISON_MEMORY_REGION(block, BlockSize);
#else
        (void)block;
#endif
    }

    static inline std::atomic<Free*> head_{nullptr};
    static inline std::atomic<std::size_t> listed_{0};
    static inline thread_local Stash stash_{};
};

/// An allocator whose single objects come from recycled blocks of their own size (rounded up to 16
/// bytes); arrays and over-aligned types come from the heap. std::allocate_shared makes its one
/// block of control and object through it, so the block is recycled whichever thread frees it.
template <typename T, std::size_t MaxListed = 1024>
class RecycledAllocator {
   public:
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = RecycledAllocator<U, MaxListed>;
    };

    RecycledAllocator() = default;
    template <typename U>
    RecycledAllocator(const RecycledAllocator<U, MaxListed>&) noexcept {}

    T* allocate(std::size_t n) {
        if(n == 1 && Recycled) return static_cast<T*>(Blocks::allocate());
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if(n == 1 && Recycled) {
            Blocks::release(p);
            return;
        }
        ::operator delete(p);
    }

    template <typename U>
    bool operator==(const RecycledAllocator<U, MaxListed>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const RecycledAllocator<U, MaxListed>&) const noexcept {
        return false;
    }

   private:
    static constexpr bool Recycled = alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;
    using Blocks = RecycledBlocks<(sizeof(T) + 15) / 16 * 16, MaxListed>;
};

}  // namespace utility
}  // namespace zel
