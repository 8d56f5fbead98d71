# The emulated video encoder: frames per second a host pipeline receives from the emulated colour
# camera through each encoder profile at 1080p.
if(TARGET zelvio-emulator)
  zel_add_bench(bench_emuencode
    ${CMAKE_CURRENT_LIST_DIR}/emuencode/EncodeBench.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/Emulator.cpp)
  target_include_directories(bench_emuencode PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(bench_emuencode PRIVATE ZELVIO_EMULATOR_PROGRAM="$<TARGET_FILE:zelvio-emulator>")
  add_dependencies(bench_emuencode zelvio-emulator)
endif()
