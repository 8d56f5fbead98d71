// Worker pool of the visualizer server's client message handling.
#include "visualizer/CallbackQueue.hpp"

#include <string>

namespace zel::foxglove {

// Callers append work under queueMutex and wake one worker; each worker loops in doWork, takes the
// front entry under the same mutex and runs it after releasing it. With more than one worker,
// callbacks can therefore overlap and finish in another order than they were queued. A count and a
// byte sum bound what waits, and an entry's share of both is given back when it is taken, not when
// it has run. Destruction sets the stop flag, wakes all workers and joins them, so a callback that
// is still running delays it.
CallbackQueue::CallbackQueue(LogCallback logCallback, std::uint64_t threadCount, std::size_t maxPending, std::size_t maxPendingBytes)
    : logCallback(std::move(logCallback)), maxPending(maxPending == 0 ? 1 : maxPending), maxPendingBytes(maxPendingBytes) {
    const std::uint64_t count = threadCount == 0 ? 1 : threadCount;
    workers.reserve(static_cast<std::size_t>(count));
    for(std::uint64_t i = 0; i < count; ++i) workers.emplace_back(&CallbackQueue::doWork, this);
}

CallbackQueue::~CallbackQueue() {
    {
        // The flag is atomic and still set under the mutex: a worker that has just found the wait
        // condition false, but does not sleep yet, would otherwise miss the notification, and the
        // join below would hang.
        std::lock_guard<std::mutex> lock(queueMutex);
        stopRequested = true;
    }
    queueCondition.notify_all();
    for(auto& worker : workers) worker.join();
}

void CallbackQueue::addCallback(std::function<void()> callback, std::size_t bytes) {
    if(stopRequested) return;
    std::uint64_t dropped = 0;
    std::size_t waiting = 0;
    std::size_t waitingBytes = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        // Compared without a sum that could wrap: the bytes still free against the new ones.
        const bool fitsBytes = pendingCallbacks.empty() || (pendingBytes <= maxPendingBytes && bytes <= maxPendingBytes - pendingBytes);
        if(pendingCallbacks.size() < maxPending && fitsBytes) {
            pendingCallbacks.push_back({std::move(callback), bytes});
            pendingBytes += bytes;
            queueCondition.notify_one();
            return;
        }
        dropped = ++droppedCount;
        waiting = pendingCallbacks.size();
        waitingBytes = pendingBytes;
    }
    // The first drop and then every power of two: a flooding client cannot flood the log too.
    if((dropped & (dropped - 1)) == 0) {
        const std::string text = "Callback queue full (" + std::to_string(waiting) + " waiting, " + std::to_string(waitingBytes) + " bytes): dropped "
                                 + std::to_string(dropped) + " client message(s) so far";
        // Called after the mutex is released, so a slow log callback holds up neither the workers
        // nor other callers of addCallback.
        logCallback(WebSocketLogLevel::Warn, text.c_str());
    }
}

void CallbackQueue::doWork() {
    while(!stopRequested) {
        std::function<void()> callback;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            queueCondition.wait(lock, [this] { return stopRequested || !pendingCallbacks.empty(); });
            if(stopRequested) return;
            callback = std::move(pendingCallbacks.front().callback);
            pendingBytes -= pendingCallbacks.front().bytes;
            pendingCallbacks.pop_front();
        }
        try {
            callback();
        } catch(const std::exception& e) {
            const std::string text = std::string("Caught unhandled exception in calback_queue") + e.what();
            logCallback(WebSocketLogLevel::Error, text.c_str());
        } catch(...) {
            logCallback(WebSocketLogLevel::Error, "Caught unhandled exception in calback_queue");
        }
    }
}

}  // namespace zel::foxglove
