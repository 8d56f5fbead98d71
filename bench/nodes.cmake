# Node framework: message queue hand-off, output fan-out and the cost of pipeline events.
zel_add_bench(bench_nodes ${CMAKE_CURRENT_LIST_DIR}/nodes/NodesBench.cpp)
