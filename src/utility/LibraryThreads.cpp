// The mark of the library's own threads and the one thread that reclaims what they let go of.
#include "utility/LibraryThreads.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "zelvio/utility/Logging.hpp"

namespace zel::utility {

namespace {

thread_local bool libraryThread = false;

// One worker, started with the first object handed over. Ends are run in the order they came; the
// worker is joined at exit after the last of them, so nothing handed over outlives the process
// unreclaimed.
class Reclaimer {
   public:
    // What an end logs through is made first, so that it is destroyed after this one at exit, when
    // the worker may still be finishing an end.
    Reclaimer() {
        spdlog::default_logger_raw();
        Logging::getInstance();
    }

    void hand(std::function<void()> end) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.push_back(std::move(end));
            if(!worker_.joinable()) worker_ = std::thread([this] { work(); });
        }
        wake_.notify_one();
    }

    ~Reclaimer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        wake_.notify_one();
        if(worker_.joinable()) worker_.join();
    }

   private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for(;;) {
            wake_.wait(lock, [this] { return closing_ || !pending_.empty(); });
            if(pending_.empty()) return;
            auto end = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            runOne(end);
            // The object goes with the function that held it, outside the lock.
            end = nullptr;
            lock.lock();
        }
    }

    static void runOne(const std::function<void()>& end) {
        try {
            end();
        } catch(const std::exception& e) {
            logger::error("Reclaiming an object let go on one of its own threads failed: {}", e.what());
        } catch(...) {
            logger::error("Reclaiming an object let go on one of its own threads failed");
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> pending_;
    bool closing_ = false;
    std::thread worker_;
};

Reclaimer& reclaimer() {
    static Reclaimer instance;
    return instance;
}

}  // namespace

void markLibraryThread() noexcept {
    libraryThread = true;
}

bool onLibraryThread() noexcept {
    return libraryThread;
}

void reclaimElsewhere(std::function<void()> end) {
    reclaimer().hand(std::move(end));
}

}  // namespace zel::utility
