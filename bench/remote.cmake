# Remote visualizer: depth colourisation with bounds from the percentiles against fixed bounds.
zel_add_bench(bench_remote ${CMAKE_CURRENT_LIST_DIR}/RemoteBench.cpp)
