zel_add_bench(bench_streamparser ${CMAKE_CURRENT_LIST_DIR}/streamparser/ParseImgFrameBench.cpp)
