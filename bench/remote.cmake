# Remote visualizer: a publish step of a 1080p NV12 frame against broadcasting its bytes, and depth
# colourisation with bounds from the percentiles against the same steps in plain OpenCV.
zel_add_bench(bench_remote ${CMAKE_CURRENT_LIST_DIR}/RemoteBench.cpp)
