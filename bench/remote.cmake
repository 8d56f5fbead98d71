# Remote visualizer: a publish step of a 1080p NV12 frame against broadcasting its bytes, depth
# colourisation with bounds from the percentiles against fixed bounds, and the percentiles by partial
# selection against a full sort.
zel_add_bench(bench_remote ${CMAKE_CURRENT_LIST_DIR}/RemoteBench.cpp)
