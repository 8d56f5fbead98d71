# End to end through the emulated device: NV12 frames from the emulator's camera read by a host
# pipeline, against the same frames moved between two processes on a plain socket.
if(TARGET zelvio-emulator AND TARGET zelvio_emunodes)
  zel_add_bench(bench_emunodes
    ${CMAKE_CURRENT_LIST_DIR}/emunodes/EndToEndBench.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/Emulator.cpp)
  target_include_directories(bench_emunodes PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(bench_emunodes PRIVATE ZELVIO_EMULATOR_PROGRAM="$<TARGET_FILE:zelvio-emulator>")
  add_dependencies(bench_emunodes zelvio-emulator)
endif()
