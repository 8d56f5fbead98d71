// Threads the library runs itself (node loops, device service threads) and the reclaimer that ends
// an object whose last owner let go on one of them.
#pragma once

#include <functional>

namespace zel::utility {

/// Marks the calling thread as one the library started for an object of its own: a node's loop, a
/// device's monitor, watchdog or log reader. Such a thread runs application callbacks, and an object
/// it ends must not wait for it.
void markLibraryThread() noexcept;

/// Whether the calling thread was marked with markLibraryThread().
bool onLibraryThread() noexcept;

/// Runs `end` on the library's reclaiming thread and returns at once. For an object whose last
/// owner let go on one of the object's own threads: its end stops and joins those threads, which it
/// can only do from a thread that is none of them. A failure of `end` is logged.
void reclaimElsewhere(std::function<void()> end);

}  // namespace zel::utility
