// The wake-up shared by several message queues while one thread waits for any of them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace zel {
namespace utility {

struct WaitAnyNotifier {
    std::mutex mutex;
    std::condition_variable cv;
    bool notified = false;
    std::atomic<bool> waiting{false};
};

}  // namespace utility
}  // namespace zel
