// How much of a stretch of time this machine's tasks spent waiting for a processor, read from the
// kernel's pressure accounting. A test that checks how fast frames move (a latency, not an order)
// asks it whether the machine let the threads involved run; on a machine with more runnable tasks
// than cores such a figure says more about the scheduler than about the product.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace zel::test {

class CpuContention {
   public:
    CpuContention() : startStall_(stallMicroseconds()), startLoad_(loadAverage()), start_(std::chrono::steady_clock::now()) {}

    /// The share of the time since construction during which some task waited for a processor
    /// (0 to 1). Without pressure accounting, the one-minute load average stands in: the share of
    /// runnable tasks that found no core.
    double share() const {
        const auto stall = stallMicroseconds();
        if(startStall_ && stall) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count();
            return elapsed > 0 ? static_cast<double>(*stall - *startStall_) / static_cast<double>(elapsed) : 0.0;
        }
        const double cores = std::max(1u, std::thread::hardware_concurrency());
        const double load = std::max(startLoad_, loadAverage());
        return load > cores ? (load - cores) / load : 0.0;
    }

    /// True when tasks waited for a processor for more than a fifth of the time: the point past
    /// which a thread's own progress is no longer the product's doing.
    bool contended() const {
        return share() > 0.2;
    }

   private:
    // The "some" line's total of /proc/pressure/cpu, in microseconds.
    static std::optional<std::uint64_t> stallMicroseconds() {
        std::ifstream pressure("/proc/pressure/cpu");
        std::string word;
        while(pressure >> word) {
            if(word.rfind("total=", 0) == 0) return std::stoull(word.substr(6));
        }
        return std::nullopt;
    }

    static double loadAverage() {
        std::ifstream load("/proc/loadavg");
        double oneMinute = 0.0;
        load >> oneMinute;
        return oneMinute;
    }

    std::optional<std::uint64_t> startStall_;
    double startLoad_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace zel::test
