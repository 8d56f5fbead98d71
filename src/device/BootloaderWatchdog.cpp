// Keep-alives on a bootloader link and the monitor that closes the link when they stop.
#include "BootloaderWatchdog.hpp"

#include <stdexcept>
#include <utility>

namespace zel {

using Clock = std::chrono::steady_clock;

BootloaderWatchdog::BootloaderWatchdog(BootloaderWatchdogTiming timing) : timing_(timing) {}

BootloaderWatchdog::~BootloaderWatchdog() {
    stop();
}

void BootloaderWatchdog::start(std::shared_ptr<BootloaderWatchdogLink> link) {
    if(monitorThread_.joinable() || keepAliveThread_.joinable()) throw std::runtime_error("Watchdog already created. Destroy it first.");
    link_ = std::move(link);
    active_ = true;
    {
        std::lock_guard<std::mutex> lock(lastKeepAliveMutex_);
        lastKeepAlive_ = Clock::now() + timing_.startGrace;
    }
    monitorThread_ = std::thread([this] { monitorLoop(); });
    keepAliveThread_ = std::thread([this] { keepAliveLoop(); });
}

void BootloaderWatchdog::stop() {
    active_ = false;
    if(keepAliveThread_.joinable()) keepAliveThread_.join();
    if(monitorThread_.joinable()) monitorThread_.join();
    link_.reset();
}

bool BootloaderWatchdog::active() const {
    return active_;
}

void BootloaderWatchdog::pause(std::chrono::milliseconds period) const {
    const auto until = Clock::now() + period;
    while(active_ && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void BootloaderWatchdog::keepAliveLoop() {
    try {
        link_->open();
    } catch(const std::exception&) {
        // Nothing ever goes out: the monitor closes the link after the grace and the tolerance.
        std::this_thread::sleep_for(timing_.endPause);
        return;
    }
    while(active_) {
        try {
            link_->keepAlive();
        } catch(const std::exception&) {
            break;
        }
        {
            std::lock_guard<std::mutex> lock(lastKeepAliveMutex_);
            lastKeepAlive_ = Clock::now();
        }
        pause(timing_.keepAlivePeriod);
    }
    link_->finish();
    std::this_thread::sleep_for(timing_.endPause);
}

void BootloaderWatchdog::monitorLoop() {
    while(active_) {
        pause(timing_.monitorPeriod);
        Clock::time_point last;
        {
            std::lock_guard<std::mutex> lock(lastKeepAliveMutex_);
            last = lastKeepAlive_;
        }
        if(active_ && Clock::now() - last > timing_.tolerance) {
            active_ = false;
            link_->missed();
            break;
        }
    }
}

}  // namespace zel
