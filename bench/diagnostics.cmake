# The health check's bandwidth stage against the link's raw stream throughput for the same 1 MiB
# packets from the emulated device over the shared-memory socket.
if(TARGET zelvio-emulator)
  zel_add_bench(bench_diagnostics
    ${CMAKE_CURRENT_LIST_DIR}/diagnostics/HealthBandwidthBench.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/Emulator.cpp
    ${CMAKE_SOURCE_DIR}/tests/emulator/HostLink.cpp)
  target_include_directories(bench_diagnostics PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/emulator)
  target_compile_definitions(bench_diagnostics PRIVATE ZELVIO_EMULATOR_PROGRAM="$<TARGET_FILE:zelvio-emulator>")
  add_dependencies(bench_diagnostics zelvio-emulator)
endif()
