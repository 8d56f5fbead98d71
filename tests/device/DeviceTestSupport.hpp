// Shared set-up of the device tests: short time-outs, no telemetry or notices, and one emulator.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Emulator.hpp"
#include "zelvio/device/DeviceBase.hpp"

namespace devtest {

/// Entries of a /proc/self directory: threads of the process or open descriptors.
inline int countEntries(const char* path) {
    int n = 0;
    if(DIR* dir = opendir(path)) {
        while(readdir(dir) != nullptr) ++n;
        closedir(dir);
    }
    return n;
}
inline int threadCount() {
    return countEntries("/proc/self/task");
}
// The thread count once it has come down to `expected` or below, or at the deadline: a link's
// dispatcher thread is detached and may still be on its way out after the close, and a thread of an
// earlier device (its crash-dump check) may end meanwhile, taking the count below `expected`.
inline int threadCountSettlingAt(int expected) {
    int count = threadCount();
    zel::test::waitUntil([&] { return (count = threadCount()) <= expected; });
    return count;
}
inline int fdCount() {
    return countEntries("/proc/self/fd");
}

/// Closes the device on a thread of its own; true when the close returned within the test's patience
/// (a close that hangs is joined all the same, so the test ends with its failure).
inline bool closesInTime(zel::DeviceBase& device) {
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        device.close();
        closed = true;
    });
    const bool inTime = zel::test::waitUntil([&] { return closed.load(); });
    closer.join();
    return inTime;
}

class DeviceTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // Time-outs that only a hang should reach grow with the run's time factor. Every value is
        // read once per process; a test that wants another one sets it before
        // its first device starts (one process per test).
        setDefault("ZELVIO_TELEMETRY", "0");
        setDefault("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1");
        setDefault("ZELVIO_SEARCH_TIMEOUT", zel::test::scaledMs(3000));
        setDefault("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(3000));
        setDefault("ZELVIO_RECONNECT_TIMEOUT", zel::test::scaledMs(4000));
        setDefault("ZELVIO_CRASHDUMP_TIMEOUT", zel::test::scaledMs(3000));
        setDefault("ZELVIO_WATCHDOG", zel::test::scaledMs(600));
    }

    static void setDefault(const char* name, const std::string& value) {
        setenv(name, value.c_str(), 0);
    }

    zel::test::Emulator& emulator(zel::test::EmulatorOptions options = {}) {
        if(!emulator_) emulator_ = std::make_unique<zel::test::Emulator>(std::move(options));
        return *emulator_;
    }

    std::vector<std::string> calls() {
        return emulator_->control().callNames();
    }

   private:
    std::unique_ptr<zel::test::Emulator> emulator_;
};

}  // namespace devtest
