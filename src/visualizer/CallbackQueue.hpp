// A bounded first-in first-out queue of callbacks run by a small pool of worker threads: the
// visualizer server moves the handling of every client message off its I/O thread through it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "zelvio/visualizer/ServerInterface.hpp"

namespace zel::foxglove {

class CallbackQueue {
   public:
    /// Callbacks waiting beyond this many are dropped (a client sending faster than the workers
    /// handle its messages must not grow the server without bound).
    static constexpr std::size_t kDefaultMaxPending = 4096;

    /// Starts `threadCount` workers (0 is raised to 1).
    CallbackQueue(LogCallback logCallback, std::uint64_t threadCount, std::size_t maxPending = kDefaultMaxPending);
    CallbackQueue(const CallbackQueue&) = delete;
    CallbackQueue& operator=(const CallbackQueue&) = delete;
    /// Stops and joins the workers; callbacks still waiting are destroyed without running.
    ~CallbackQueue();

    /// Appends a callback; dropped when the queue is stopping (silently) or full (logged).
    void addCallback(std::function<void()> callback);

   private:
    void doWork();

    LogCallback logCallback;
    std::atomic<bool> stopRequested{false};
    std::mutex queueMutex;
    std::condition_variable queueCondition;
    std::deque<std::function<void()>> pendingCallbacks;
    const std::size_t maxPending;
    std::uint64_t droppedCount = 0;  // guarded by queueMutex
    std::vector<std::thread> workers;
};

}  // namespace zel::foxglove
