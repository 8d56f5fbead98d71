# Link layer: stream throughput over TCP and the Unix socket, round trip, descriptor passing; the far
# end runs in its own process (named so that the benchmark script does not run it as a benchmark).
add_executable(xlink_bench_peer ${CMAKE_CURRENT_LIST_DIR}/xlink/XLinkBenchPeer.cpp)
target_link_libraries(xlink_bench_peer PRIVATE zelvio)
zel_add_bench(bench_xlink ${CMAKE_CURRENT_LIST_DIR}/xlink/XLinkBench.cpp)
target_compile_definitions(bench_xlink PRIVATE ZEL_XLINK_BENCH_PEER="$<TARGET_FILE:xlink_bench_peer>")
add_dependencies(bench_xlink xlink_bench_peer)
