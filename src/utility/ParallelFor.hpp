// OpenCV's parallel loop with the hand-over between the caller and the pool made visible to
// ThreadSanitizer.
#pragma once

#include <utility>

#include <opencv2/core/utility.hpp>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace zel {
namespace utility {

/// cv::parallel_for_ over `range`. The pool hands each part to a worker and waits for the last one
/// in a library built without the sanitizer, which then sees the workers write what the caller
/// reads after the loop (or frees) with nothing ordering them, and reports a race that cannot
/// happen. In a ThreadSanitizer build the loop tells it what the pool does: everything the caller
/// did before the loop comes before each part, and each part comes before the caller goes on. The
/// parts still are not ordered with each other, so a race between two of them is reported.
template <typename Body>
void parallelFor(const cv::Range& range, Body&& body) {
#if defined(__SANITIZE_THREAD__)
    // Two addresses: were the parts to release the one they acquire, each would be ordered after
    // every part that ended before it began.
    char handOver = 0;
    char done = 0;
    __tsan_release(&handOver);
    cv::parallel_for_(range, [&](const cv::Range& part) {
        __tsan_acquire(&handOver);
        body(part);
        __tsan_release(&done);
    });
    __tsan_acquire(&done);
#else
    cv::parallel_for_(range, std::forward<Body>(body));
#endif
}

}  // namespace utility
}  // namespace zel
