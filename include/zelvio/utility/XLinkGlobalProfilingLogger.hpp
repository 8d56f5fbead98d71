// Background sampler that logs the link layer's global write and read throughput at debug level.
#pragma once

#include <atomic>
#include <thread>

namespace zel {

class XLinkGlobalProfilingLogger {
   public:
    /// The one instance, made on first use and stopped at process exit.
    static XLinkGlobalProfilingLogger& getInstance();

    /// Stops the sampler (waiting for it), then with `on` restarts the link layer's counters and
    /// starts a new sampler. Not to be called from two threads at once.
    void enable(bool on);

    /// Samples per second, used from the sampler's next cycle on. Zero or less pauses sampling.
    void setRate(float samplesPerSecond);
    float getRate() const;

    ~XLinkGlobalProfilingLogger();
    XLinkGlobalProfilingLogger(const XLinkGlobalProfilingLogger&) = delete;
    XLinkGlobalProfilingLogger& operator=(const XLinkGlobalProfilingLogger&) = delete;

   private:
    XLinkGlobalProfilingLogger() = default;
    void run();

    std::atomic<bool> running{false};
    std::atomic<float> rate{1.0f};
    std::thread sampler;
};

}  // namespace zel
