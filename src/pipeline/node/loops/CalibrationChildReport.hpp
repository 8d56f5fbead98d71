// What a DynamicCalibration that works for an AutoCalibration in the same place tells that node:
// whether the device took each calibration it was asked to apply, a step that failed, and the end of
// its thread. Such a child never stops the application's pipeline: what would have stopped it is
// reported here instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zel {
namespace node {

class CalibrationChildReport {
   public:
    /// What the child saw since the owner last took it.
    struct News {
        /// The outcome of an apply: empty when the device took the calibration, else why not.
        std::optional<std::string> apply;
        /// A step that failed (the engine, a device call).
        std::optional<std::string> failure;
        bool ended = false;
    };

    // The child's side.
    void applied(std::string failure) {
        post([&](News& news) { news.apply = std::move(failure); });
    }
    void failed(std::string what) {
        post([&](News& news) {
            if(!news.failure) news.failure = std::move(what);
        });
    }
    void ended() {
        post([](News& news) { news.ended = true; });
    }

    // The owner's side.
    /// Waits up to `timeout` for news and takes the outcome of an apply and a failure; `ended` stays.
    News take(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return news_.apply || news_.failure || news_.ended; });
        News taken = news_;
        news_.apply.reset();
        news_.failure.reset();
        return taken;
    }

   private:
    template <typename Change>
    void post(Change change) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            change(news_);
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    News news_;
};

}  // namespace node
}  // namespace zel
