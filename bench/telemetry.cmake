# Usage telemetry: queuing one event against the same lock, count and queue file in plain system calls.
zel_add_bench(bench_telemetry ${CMAKE_CURRENT_LIST_DIR}/TelemetryBench.cpp)
