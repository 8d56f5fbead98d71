# Embedded firmware: background extraction plus patching against one libarchive pass and the same patch.
zel_add_bench(bench_connection ${CMAKE_CURRENT_LIST_DIR}/ConnectionBench.cpp)
target_link_libraries(bench_connection PRIVATE LibArchive::LibArchive)
target_compile_definitions(bench_connection PRIVATE ZEL_BENCH_DATA_DIR="${CMAKE_BINARY_DIR}/bench-data")
