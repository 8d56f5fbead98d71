# Usage telemetry: queuing one event against writing one small file.
zel_add_bench(bench_telemetry ${CMAKE_CURRENT_LIST_DIR}/TelemetryBench.cpp)
