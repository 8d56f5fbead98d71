// A thread that is joined, not abandoned, when its owner lets go of it.
#pragma once

#include <thread>
#include <utility>

namespace zel {

/// Holds one std::thread. Destroying it, or assigning another thread to it, first joins the thread
/// it holds when that one is still joinable.
class JoiningThread {
   public:
    JoiningThread() noexcept = default;
    template <typename Function, typename... Args>
    explicit JoiningThread(Function&& function, Args&&... args)
        : thread_(std::forward<Function>(function), std::forward<Args>(args)...) {}
    JoiningThread(std::thread&& thread) noexcept : thread_(std::move(thread)) {}
    JoiningThread(JoiningThread&& other) noexcept = default;
    JoiningThread(const JoiningThread&) = delete;
    JoiningThread& operator=(const JoiningThread&) = delete;

    JoiningThread& operator=(JoiningThread&& other) noexcept {
        if(this != &other) {
            joinIfRunning();
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    JoiningThread& operator=(std::thread&& thread) noexcept {
        joinIfRunning();
        thread_ = std::move(thread);
        return *this;
    }
    ~JoiningThread() {
        joinIfRunning();
    }

    bool joinable() const noexcept {
        return thread_.joinable();
    }
    void join() {
        thread_.join();
    }
    void detach() {
        thread_.detach();
    }
    std::thread::id get_id() const noexcept {
        return thread_.get_id();
    }
    std::thread::native_handle_type native_handle() {
        return thread_.native_handle();
    }

   private:
    void joinIfRunning() noexcept {
        if(thread_.joinable()) thread_.join();
    }

    std::thread thread_;
};

}  // namespace zel
