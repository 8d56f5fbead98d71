# End to end through the emulated device: 1080p NV12 frames rendered by the emulator and read by
# the host, against the same bytes sent by the device without rendering.
if(TARGET zelvio-emulator AND TARGET zelvio_emunodes)
  zel_add_bench(bench_emunodes
    ${CMAKE_CURRENT_LIST_DIR}/emunodes/EndToEndBench.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/Emulator.cpp
    ${CMAKE_SOURCE_DIR}/tests/emulator/HostLink.cpp)
  target_include_directories(bench_emunodes PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/emulator)
  target_compile_definitions(bench_emunodes PRIVATE ZELVIO_EMULATOR_PROGRAM="$<TARGET_FILE:zelvio-emulator>")
  add_dependencies(bench_emunodes zelvio-emulator)
endif()
