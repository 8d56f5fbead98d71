# Pipeline debugging: the cost of trace events and their aggregation on a host chain.
zel_add_bench(bench_events ${CMAKE_CURRENT_LIST_DIR}/events/EventsBench.cpp)
