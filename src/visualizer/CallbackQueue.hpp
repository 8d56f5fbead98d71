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
    /// Callbacks waiting with more than this many bytes of client messages in all are dropped too:
    /// 4,096 messages of up to 32 MB each would be far more memory than a machine has. The server
    /// reads no more of a connection while its large messages wait (InputBacklog), so one client
    /// cannot reach this; only many clients sending large messages at once do.
    static constexpr std::size_t kDefaultMaxPendingBytes = std::size_t{64} << 20;

    /// Starts `threadCount` workers (0 is raised to 1).
    CallbackQueue(LogCallback logCallback,
                  std::uint64_t threadCount,
                  std::size_t maxPending = kDefaultMaxPending,
                  std::size_t maxPendingBytes = kDefaultMaxPendingBytes);
    CallbackQueue(const CallbackQueue&) = delete;
    CallbackQueue& operator=(const CallbackQueue&) = delete;
    /// Stops and joins the workers; callbacks still waiting are destroyed without running.
    ~CallbackQueue();

    /// Appends a callback that holds `bytes` of a client's message until it has run; dropped when
    /// the queue is stopping (silently) or full by count or by bytes (logged). An empty queue takes
    /// one callback of any size.
    void addCallback(std::function<void()> callback, std::size_t bytes = 0);

   private:
    void doWork();

    LogCallback logCallback;
    std::atomic<bool> stopRequested{false};
    std::mutex queueMutex;
    std::condition_variable queueCondition;
    struct Pending {
        std::function<void()> callback;
        std::size_t bytes;
    };
    std::deque<Pending> pendingCallbacks;
    const std::size_t maxPending;
    const std::size_t maxPendingBytes;
    std::size_t pendingBytes = 0;  // guarded by queueMutex
    std::uint64_t droppedCount = 0;  // guarded by queueMutex
    std::vector<std::thread> workers;
};

}  // namespace zel::foxglove
