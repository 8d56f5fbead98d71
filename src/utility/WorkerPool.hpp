// Threads of one owner's own for its parallel loops: OpenCV's pool runs one parallel loop at a time
// in the whole process (a loop that starts while another runs, on any thread, runs on its caller
// alone), so an engine that shares it with others finds its loops serial whenever they overlap.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zel {
namespace utility {

class WorkerPool {
   public:
    /// `threads` workers beside the caller of run() (0: run() does every part itself).
    explicit WorkerPool(int threads);
    /// Ends the workers; a run() in progress on another thread is the owner's fault.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// The threads that share a run: the workers and the caller.
    int size() const {
        return static_cast<int>(threads_.size()) + 1;
    }

    /// Runs part(0) to part(count - 1) on the workers and the calling thread, each part once, and
    /// returns when every part has ended and no worker uses `part` any more. The first exception a
    /// part throws is thrown here after that (the other parts still run). Callers on several threads
    /// take turns.
    void run(int count, const std::function<void(int)>& part);

   private:
    // The parts of the job in progress, claimed one after the other; `seen` is the job the thread
    // last took part in.
    void work();
    int runParts(const std::function<void(int)>& part, int count);

    std::mutex turns_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    const std::function<void(int)>* part_ = nullptr;
    int count_ = 0;
    int next_ = 0;
    int done_ = 0;
    int inside_ = 0;
    std::uint64_t job_ = 0;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::vector<std::thread> threads_;
};

}  // namespace utility
}  // namespace zel
