// A fixed set of threads that share each run's parts with its caller; idle workers sleep.
#include "utility/WorkerPool.hpp"

#include <algorithm>
#include <utility>

namespace zel {
namespace utility {

WorkerPool::WorkerPool(int threads) {
    threads_.reserve(static_cast<std::size_t>(std::max(threads, 0)));
    for(int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for(auto& thread : threads_) thread.join();
}

// Claims parts of the job until none is left; returns how many this thread ran. A claim takes the
// lock: a part is a band of a picture (tens of microseconds at least), so the lock is seldom held
// by two at once.
int WorkerPool::runParts(const std::function<void(int)>& part, int count) {
    int ran = 0;
    for(;;) {
        int index = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if(next_ >= count) return ran;
            index = next_++;
        }
        try {
            part(index);
        } catch(...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if(!error_) error_ = std::current_exception();
        }
        ++ran;
    }
}

void WorkerPool::work() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for(;;) {
        wake_.wait(lock, [&] { return stopping_ || job_ != seen; });
        if(stopping_) return;
        seen = job_;
        // A worker that wakes after its job ended finds no part left (and no job to read).
        if(part_ == nullptr) continue;
        const std::function<void(int)>& part = *part_;
        const int count = count_;
        ++inside_;
        lock.unlock();
        const int ran = runParts(part, count);
        lock.lock();
        done_ += ran;
        --inside_;
        if(done_ == count_ && inside_ == 0) finished_.notify_all();
    }
}

void WorkerPool::run(int count, const std::function<void(int)>& part) {
    if(count <= 0) return;
    std::lock_guard<std::mutex> turn(turns_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        part_ = &part;
        count_ = count;
        next_ = 0;
        done_ = 0;
        error_ = nullptr;
        ++job_;
    }
    // One part or no workers: nothing to share.
    if(count > 1) wake_.notify_all();
    const int ran = runParts(part, count);
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_ += ran;
        finished_.wait(lock, [&] { return done_ == count_ && inside_ == 0; });
        part_ = nullptr;
        count_ = 0;
        error = std::exchange(error_, nullptr);
    }
    if(error) std::rethrow_exception(error);
}

}  // namespace utility
}  // namespace zel
