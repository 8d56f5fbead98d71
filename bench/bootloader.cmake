# The flash bootloader's boot from memory against a raw stream write of the same bytes, and the gate
# client's firmware-package upload against a bare multipart post of the same file.
if(TARGET zelvio-emulator)
  pkg_check_modules(BENCH_CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  zel_add_bench(bench_bootloader
    ${CMAKE_CURRENT_LIST_DIR}/bootloader/BootloaderBench.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/Emulator.cpp)
  target_include_directories(bench_bootloader PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(bench_bootloader PRIVATE PkgConfig::BENCH_CPPHTTPLIB)
  target_compile_definitions(bench_bootloader PRIVATE ZELVIO_EMULATOR_PROGRAM="$<TARGET_FILE:zelvio-emulator>")
  add_dependencies(bench_bootloader zelvio-emulator)
endif()
