// Every message a queue hands out, in order, with the moment it came: taken in a callback, since a
// stop closes the queues and what waits in one then is never handed out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "support/Wait.hpp"
#include "zelvio/pipeline/MessageQueue.hpp"

namespace zel::test {

template <typename T = ADatatype>
class Collected {
   public:
    using Clock = std::chrono::steady_clock;

    void attach(MessageQueue& queue) {
        queue.addCallback([this](std::shared_ptr<ADatatype> message) {
            const std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(std::dynamic_pointer_cast<T>(std::move(message)));
            arrivals_.push_back(Clock::now());
            arrived_.notify_all();
        });
    }
    /// Waits until `enough` holds for the messages so far, or the deadline passed; asked again at
    /// each message and at least every 20 ms (`enough` may look at more than the messages).
    template <typename Enough>
    bool waitFor(Enough enough, std::chrono::milliseconds timeout = 4 * patience()) {
        const auto deadline = Clock::now() + timeout;
        std::unique_lock<std::mutex> lock(mutex_);
        while(!enough(messages_)) {
            if(Clock::now() > deadline) return false;
            arrived_.wait_for(lock, std::chrono::milliseconds(20));
        }
        return true;
    }
    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout) {
        return waitFor([count](const std::vector<std::shared_ptr<T>>& got) { return got.size() >= count; }, timeout);
    }
    std::vector<std::shared_ptr<T>> messages() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::vector<Clock::time_point> arrivals() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }

   private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::shared_ptr<T>> messages_;
    std::vector<Clock::time_point> arrivals_;
};

}  // namespace zel::test
