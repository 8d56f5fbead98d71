# Spatial engine: the statistics of a region against selecting the median of a copy of its samples.
zel_add_bench(bench_spatial ${CMAKE_CURRENT_LIST_DIR}/spatial/SpatialBench.cpp)
