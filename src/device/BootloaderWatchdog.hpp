// The two threads that keep a bootloader link alive: one sends keep-alives, one closes the link
// once they stop going out. The times are a value, so a test can run the same rules quickly.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace zel {

struct BootloaderWatchdogTiming {
    std::chrono::milliseconds keepAlivePeriod{750};
    std::chrono::milliseconds monitorPeriod{1500};
    /// How long the monitor waits without a keep-alive before it closes the link.
    std::chrono::milliseconds tolerance{6000};
    /// Added to the tolerance once after each start, so a device that is slow to take the first
    /// keep-alive is not dropped before tolerance + grace.
    std::chrono::milliseconds startGrace{5000};
    /// The pause after the keep-alive thread ends, so the device sees the reset word before the
    /// link goes on to its next use.
    std::chrono::milliseconds endPause{500};
};

/// The device side the watchdog drives. open and keepAlive run on the keep-alive thread and end
/// the keep-alives when they throw; missed runs on the monitor thread.
class BootloaderWatchdogLink {
   public:
    virtual ~BootloaderWatchdogLink() = default;
    virtual void open() = 0;
    virtual void keepAlive() = 0;
    /// After the last keep-alive of a stop: tells the device and waits for its answer; never throws.
    virtual void finish() = 0;
    /// The monitor gave up waiting for a keep-alive: the link is to be closed.
    virtual void missed() = 0;
};

class BootloaderWatchdog {
   public:
    explicit BootloaderWatchdog(BootloaderWatchdogTiming timing = {});
    ~BootloaderWatchdog();
    BootloaderWatchdog(const BootloaderWatchdog&) = delete;
    BootloaderWatchdog& operator=(const BootloaderWatchdog&) = delete;

    /// Starts both threads on `link`; throws std::runtime_error while they still run.
    void start(std::shared_ptr<BootloaderWatchdogLink> link);
    /// Ends both threads and waits for them; does nothing when none runs.
    void stop();
    /// False once stopped or once the monitor has given up (true before the first start).
    bool active() const;

   private:
    void keepAliveLoop();
    void monitorLoop();
    /// Waits up to `period` in short steps, so a stop never waits for a whole period.
    void pause(std::chrono::milliseconds period) const;

    const BootloaderWatchdogTiming timing_;
    std::shared_ptr<BootloaderWatchdogLink> link_;
    std::atomic<bool> active_{true};
    std::thread keepAliveThread_;
    std::thread monitorThread_;
    std::mutex lastKeepAliveMutex_;
    std::chrono::steady_clock::time_point lastKeepAlive_{};
};

}  // namespace zel
