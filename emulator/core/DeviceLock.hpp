// The lock the emulated device's parts share, and the one condition all their waits watch.
// The parts own their own state, but several waits span two of them (a delayed call waits for
// its link to end, the ping reader for pings to be allowed again or the link to end), so they
// are guarded together.
#pragma once

#include <condition_variable>
#include <mutex>

namespace zel {
namespace emulator {

struct DeviceLock {
    std::mutex mutex;
    /// Notified whenever a part changes state another part may be waiting for.
    std::condition_variable changed;
};

using Guard = std::lock_guard<std::mutex>;
using UniqueGuard = std::unique_lock<std::mutex>;

}  // namespace emulator
}  // namespace zel
