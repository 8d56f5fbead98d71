// The mark of the library's own threads and the one thread that reclaims what they let go of.
#include "utility/LibraryThreads.hpp"

#include <condition_variable>
#include <cstdlib>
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

// One worker, started with the first object handed over. Ends are run in the order they came; at
// exit the worker finishes what was handed over and is joined, before the logger it reports through
// is destroyed. A library thread may still be running when the process exits and hand over an end
// after that: it is kept, not run, and the process ends with it.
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
            if(!worker_.joinable()) {
                if(closing_) return;
                worker_ = std::thread([this] { work(); });
            }
        }
        wake_.notify_one();
    }

    // At exit: what was handed over is run, then the worker is joined.
    void close() {
        std::thread worker;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
            worker = std::move(worker_);
        }
        wake_.notify_one();
        if(worker.joinable()) worker.join();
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

// Made by the first library thread, while the process runs, and never destroyed: a thread that hands
// over an end during the exit finds it still there. Its close at exit comes before the logger's end,
// which was made first.
Reclaimer& reclaimer() {
    static Reclaimer* const instance = [] {
        auto* made = new Reclaimer();
        std::atexit([] { reclaimer().close(); });
        return made;
    }();
    return *instance;
}

}  // namespace

void markLibraryThread() noexcept {
    libraryThread = true;
    try {
        reclaimer();
    } catch(const std::exception& e) {
        logger::error("The reclaiming thread cannot be prepared: {}", e.what());
    }
}

bool onLibraryThread() noexcept {
    return libraryThread;
}

void reclaimElsewhere(std::function<void()> end) {
    reclaimer().hand(std::move(end));
}

}  // namespace zel::utility
