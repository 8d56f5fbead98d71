// How far a call raises the process's resident memory at its peak, read from the kernel.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace zel {
namespace test {

inline std::uint64_t statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while(std::getline(status, line)) {
        if(line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
    }
    ADD_FAILURE() << field << " missing from /proc/self/status";
    return 0;
}

/// Bytes the resident set rose above its level at the start while `call` ran: the kernel's peak
/// (VmHWM) is first reset to the current resident set by writing "5" to clear_refs.
template <typename Call>
std::uint64_t peakResidentGrowth(Call&& call) {
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
        reset.flush();
        EXPECT_TRUE(reset.good()) << "cannot reset the peak resident set";
    }
    const auto before = statusKiB("VmRSS");
    call();
    const auto peak = statusKiB("VmHWM");
    return peak > before ? (peak - before) * 1024 : 0;
}

}  // namespace test
}  // namespace zel
