// The bounded mutex and condition-variable queue under every message queue and the pipeline's task queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace zel {

/// The first-in first-out store under a locking queue: a ring of slots that grows when full.
/// A queue that keeps a steady size allocates nothing per element (a deque takes and frees a block
/// every few dozen elements), and a full queue that drops its oldest element for a new one
/// overwrites that element's slot. Unlocked: the queue's lock guards it.
template <typename T>
class SlotRing {
   public:
    std::size_t size() const noexcept {
        return count_;
    }
    bool empty() const noexcept {
        return count_ == 0;
    }
    T& front() noexcept {
        return slots_[head_];
    }
    /// Empties the oldest slot; what it held is released here.
    void popFront() {
        slots_[head_] = T();
        head_ = next(head_);
        if(--count_ == 0) settle();
    }
    /// Appends, growing the ring when every slot is taken; `limit` (the queue's capacity) caps the
    /// growth, so that a queue of a few elements holds no slot it never uses.
    template <typename U>
    void pushBack(U&& value, std::size_t limit) {
        if(count_ == slots_.size()) grow(limit);
        slots_[index(count_)] = std::forward<U>(value);
        ++count_;
    }
    /// Drops the oldest element and appends `value`, as popFront() and pushBack() would, and returns
    /// the dropped element for the caller to release; when every slot is taken the oldest slot is the
    /// next one behind the newest and is written in place.
    template <typename U>
    T replaceOldest(U&& value, std::size_t limit) {
        T dropped(std::move(slots_[head_]));
        if(count_ == slots_.size()) {
            slots_[head_] = std::forward<U>(value);
            head_ = next(head_);
        } else {
            popFront();
            pushBack(std::forward<U>(value), limit);
        }
        return dropped;
    }
    /// Hands every element, oldest first, to `fn` (as an rvalue), then empties the ring.
    template <typename F>
    void drain(F&& fn) {
        for(std::size_t i = 0; i < count_; ++i) fn(std::move(slots_[index(i)]));
        clear();
    }
    void clear() {
        for(std::size_t i = 0; i < count_; ++i) slots_[index(i)] = T();
        count_ = 0;
        settle();
    }

   private:
    // Slots kept when the ring runs empty; a larger ring, grown by a burst, is given back then.
    static constexpr std::size_t kKeptSlots = 1024;

    std::size_t next(std::size_t i) const noexcept {
        return i + 1 == slots_.size() ? 0 : i + 1;
    }
    // The slot of the i-th element from the oldest, for i below the slot count.
    std::size_t index(std::size_t i) const noexcept {
        const std::size_t j = head_ + i;
        return j >= slots_.size() ? j - slots_.size() : j;
    }
    // Off the path of a push into a ring with a free slot, which then stays small enough to inline.
    [[gnu::noinline]] void grow(std::size_t limit) {
        const std::size_t doubled = slots_.empty() ? 4 : slots_.size() * 2;
        const std::size_t wanted = doubled < limit ? doubled : limit;
        std::vector<T> larger(wanted > count_ ? wanted : count_ + 1);
        for(std::size_t i = 0; i < count_; ++i) larger[i] = std::move(slots_[index(i)]);
        slots_.swap(larger);
        head_ = 0;
    }
    void settle() {
        head_ = 0;
        if(slots_.size() > kKeptSlots) std::vector<T>().swap(slots_);
    }

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

/// What a push reports to its observer, with the queue size at that moment.
enum class LockingQueueState : std::int32_t {
    QUEUED = 0,     ///< stored; the size is the size after storing
    BLOCKED = 1,    ///< blocking and full; the sender is about to wait
    TIMED_OUT = 2,  ///< a timed push gave up with the queue still full
};

/// Result of a take that may wait with a time-out.
enum class LockingQueuePop { VALUE, TIMED_OUT, CLOSED };

template <typename T>
class LockingQueue {
   public:
    using Observer = std::function<void(LockingQueueState, std::size_t)>;

    LockingQueue() = default;
    LockingQueue(unsigned maxSize, bool blocking) : maxSize_(maxSize), blocking_(blocking) {}
    LockingQueue(const LockingQueue& other) {
        std::lock_guard<std::mutex> lock(other.mutex_);
        maxSize_ = other.maxSize_;
        blocking_ = other.blocking_;
        queue_ = other.queue_;
        closed_.store(other.closed_.load());
    }
    LockingQueue& operator=(const LockingQueue&) = delete;

    void setMaxSize(unsigned maxSize) {
        std::lock_guard<std::mutex> lock(mutex_);
        maxSize_ = maxSize;
    }
    unsigned getMaxSize() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return maxSize_;
    }
    void setBlocking(bool blocking) {
        std::lock_guard<std::mutex> lock(mutex_);
        blocking_ = blocking;
    }
    bool getBlocking() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocking_;
    }
    std::size_t getSize() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size();
    }
    bool empty() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.empty();
    }
    bool isFull() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size() >= maxSize_;
    }
    /// Read without the lock: a sender checks it on every message.
    bool isClosed() const {
        return closed_.load(std::memory_order_acquire);
    }

    /// Calls `fn(closed, size)` under the lock, for tests that need both at one instant.
    template <typename F>
    auto inspect(F&& fn) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return fn(closed_, queue_.size());
    }

    /// Stores `value`, waiting for room when blocking and full, or dropping the oldest elements
    /// when not blocking. A capacity of 0 stores nothing and empties the queue. False when the
    /// queue is (or becomes, while waiting) closed. `sizeAfter`, when given, receives the size the
    /// store left the queue with (untouched when nothing was stored): a sender that acts on how
    /// full the queue is reads it without taking the lock again.
    bool push(const T& value, const Observer& observer = {}, std::size_t* sizeAfter = nullptr) {
        return store(value, observer, Forever{}, sizeAfter);
    }
    bool push(T&& value, const Observer& observer = {}, std::size_t* sizeAfter = nullptr) {
        return store(std::move(value), observer, Forever{}, sizeAfter);
    }

    /// As push, but a blocking full queue is waited on at most `timeout`; false when the element
    /// was not stored (time-out or closed).
    template <typename Rep, typename Period>
    bool tryPush(T value, std::chrono::duration<Rep, Period> timeout, const Observer& observer = {}, std::size_t* sizeAfter = nullptr) {
        return store(std::move(value), observer, timeout, sizeAfter);
    }

    /// Waits for an element. False once the queue is closed, even when elements remain.
    bool waitAndPop(T& value) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++takersWaiting_;
        notEmpty_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        --takersWaiting_;
        if(closed_) return false;
        value = std::move(queue_.front());
        queue_.popFront();
        const bool wake = sendersWaiting_ != 0;
        lock.unlock();
        if(wake) notFull_.notify_all();
        return true;
    }

    /// Waits at most `timeout` for an element.
    template <typename Rep, typename Period>
    LockingQueuePop tryWaitAndPop(T& value, std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        ++takersWaiting_;
        notEmpty_.wait_until(lock, deadline, [this] { return closed_ || !queue_.empty(); });
        --takersWaiting_;
        if(closed_) return LockingQueuePop::CLOSED;
        if(queue_.empty()) return LockingQueuePop::TIMED_OUT;
        value = std::move(queue_.front());
        queue_.popFront();
        const bool wake = sendersWaiting_ != 0;
        lock.unlock();
        if(wake) notFull_.notify_all();
        return LockingQueuePop::VALUE;
    }

    /// Takes the oldest element without waiting; false when there is none.
    bool tryPop(T& value) {
        std::unique_lock<std::mutex> lock(mutex_);
        if(queue_.empty()) return false;
        value = std::move(queue_.front());
        queue_.popFront();
        const bool wake = sendersWaiting_ != 0;
        lock.unlock();
        if(wake) notFull_.notify_all();
        return true;
    }

    /// Hands every queued element, oldest first, to `fn` under one hold of the lock; returns the count.
    template <typename F>
    std::size_t consumeAll(F&& fn) {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t n = queue_.size();
        queue_.drain(fn);
        const bool wake = n > 0 && sendersWaiting_ != 0;
        lock.unlock();
        if(wake) notFull_.notify_all();
        return n;
    }

    /// Closes for good and wakes every waiter on both sides.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if(closed_) return;
            closed_.store(true, std::memory_order_release);
        }
        notFull_.notify_all();
        notEmpty_.notify_all();
    }

   private:
    // How long a push into a full blocking queue waits for room: until there is some, or a time-out.
    struct Forever {};
    template <typename Room>
    void waitForRoom(std::unique_lock<std::mutex>& lock, const Room& room, Forever) {
        notFull_.wait(lock, room);
    }
    template <typename Room, typename Rep, typename Period>
    void waitForRoom(std::unique_lock<std::mutex>& lock, const Room& room, std::chrono::duration<Rep, Period> timeout) {
        notFull_.wait_until(lock, std::chrono::steady_clock::now() + timeout, room);
    }

    // The one store of every push. A non-blocking queue, the path of nearly every message, never
    // waits: a full one gives up its oldest element for the new one. That path is kept short enough
    // to be inlined into the sender; the blocking one is a call of its own.
    template <typename U, typename Limit>
    bool store(U&& value, const Observer& observer, const Limit& limit, std::size_t* sizeAfter = nullptr) {
        std::unique_lock<std::mutex> lock(mutex_);
        if(closed_) return false;
        if(blocking_ || maxSize_ == 0) return storeWaiting(std::forward<U>(value), observer, limit, lock, sizeAfter);
        if(queue_.size() < maxSize_) {
            queue_.pushBack(std::forward<U>(value), maxSize_);
            return stored(observer, lock, sizeAfter);
        }
        // A capacity lowered below the size takes effect here.
        while(queue_.size() > maxSize_) queue_.popFront();
        // The dropped element is released after the lock: its destructor (a message's, with its own
        // frees) runs while senders and takers go on.
        [[maybe_unused]] const T dropped = queue_.replaceOldest(std::forward<U>(value), maxSize_);
        return stored(observer, lock, sizeAfter);
    }

    // The store of a blocking queue, and of a queue of capacity 0 (which stores nothing and empties
    // itself): waits for room while full, for as long as `limit` allows.
    template <typename U, typename Limit>
    [[gnu::noinline]] bool storeWaiting(U&& value, const Observer& observer, const Limit& limit, std::unique_lock<std::mutex>& lock, std::size_t* sizeAfter) {
        if(maxSize_ == 0) {
            queue_.clear();
            if(sizeAfter != nullptr) *sizeAfter = 0;
            return true;
        }
        if(queue_.size() >= maxSize_) {
            if(observer) observer(LockingQueueState::BLOCKED, queue_.size());
            ++sendersWaiting_;
            waitForRoom(lock, [this] { return closed_ || queue_.size() < maxSize_; }, limit);
            --sendersWaiting_;
            if(closed_) return false;
            if(queue_.size() >= maxSize_) {
                if(observer) observer(LockingQueueState::TIMED_OUT, queue_.size());
                return false;
            }
        }
        queue_.pushBack(std::forward<U>(value), maxSize_);
        return stored(observer, lock, sizeAfter);
    }

    // The end of every push that stored: the observer, then a wake-up for a waiting taker.
    bool stored(const Observer& observer, std::unique_lock<std::mutex>& lock, std::size_t* sizeAfter) {
        if(observer) observer(LockingQueueState::QUEUED, queue_.size());
        if(sizeAfter != nullptr) *sizeAfter = queue_.size();
        const bool wake = takersWaiting_ != 0;
        lock.unlock();
        if(wake) notEmpty_.notify_all();
        return true;
    }

    unsigned maxSize_ = std::numeric_limits<std::uint32_t>::max();
    bool blocking_ = true;
    SlotRing<T> queue_;
    mutable std::mutex mutex_;
    // Written under the lock only; atomic so that isClosed() needs no lock.
    std::atomic<bool> closed_{false};
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
    // Threads waiting on each condition, counted under the lock: a push or take with nobody
    // waiting on the other side skips the wake-up.
    unsigned sendersWaiting_ = 0;
    unsigned takersWaiting_ = 0;
};

}  // namespace zel
