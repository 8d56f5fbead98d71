# The emulated device's edge detector against the same frames echoed by the device and OpenCV's
# Sobel on the host, on the same 720p frames.
if(TARGET zelvio-emulator AND TARGET zelvio_emuscene)
  zel_add_bench(bench_emuedge
    ${CMAKE_CURRENT_LIST_DIR}/emuedge/EdgeBench.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/Emulator.cpp
    ${CMAKE_SOURCE_DIR}/tests/emulator/HostLink.cpp)
  target_include_directories(bench_emuedge PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/emulator)
  target_link_libraries(bench_emuedge PRIVATE zelvio_emuscene)
  target_compile_definitions(bench_emuedge PRIVATE ZELVIO_EMULATOR_PROGRAM="$<TARGET_FILE:zelvio-emulator>")
  add_dependencies(bench_emuedge zelvio-emulator)
endif()
