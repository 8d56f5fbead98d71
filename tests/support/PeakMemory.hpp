// How far a call raises the process's resident memory at its peak, read from the kernel.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zel {
namespace test {

/// A field of a process's status in KiB; `process` is a folder of /proc ("/proc/self" by default).
inline std::uint64_t statusKiB(const char* field, const std::filesystem::path& process = "/proc/self") {
    std::ifstream status(process / "status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while(std::getline(status, line)) {
        if(line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
    }
    ADD_FAILURE() << field << " missing from " << (process / "status").string();
    return 0;
}

/// The /proc folder of the process whose command line holds `marker` (a child's own folder, say);
/// empty when there is none.
inline std::filesystem::path processNaming(const std::string& marker) {
    for(const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if(text.find(marker) != std::string::npos) return entry.path();
    }
    return {};
}

/// Bytes the resident set of `process` (a folder of /proc) rose above its level at the start while
/// `call` ran: the kernel's peak (VmHWM) is first reset to the current resident set by writing "5"
/// to clear_refs.
template <typename Call>
std::uint64_t peakResidentGrowth(Call&& call, const std::filesystem::path& process = "/proc/self") {
    {
        std::ofstream reset(process / "clear_refs");
        reset << "5";
        reset.flush();
        EXPECT_TRUE(reset.good()) << "cannot reset the peak resident set of " << process.string();
    }
    const auto before = statusKiB("VmRSS", process);
    call();
    const auto peak = statusKiB("VmHWM", process);
    return peak > before ? (peak - before) * 1024 : 0;
}

}  // namespace test
}  // namespace zel
