// The waiting times of the health check, in one place so that tests can shorten the deadlines
// (a fault case would otherwise cost its full 10 s each).
#pragma once

#include <chrono>

namespace zel {
namespace detail {

struct HealthCheckTiming {
    /// How long a stream, the IMU, the bandwidth report and the reconnection are waited for.
    std::chrono::milliseconds deadline{10000};
    /// The longest single wait between two stop checks.
    std::chrono::milliseconds slice{100};
};

/// The process-wide timing; only tests change it, before a check starts.
HealthCheckTiming& healthCheckTiming();

}  // namespace detail
}  // namespace zel
