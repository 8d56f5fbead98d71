# Library core: the outer rotated rectangle against OpenCV's minimum-area rectangle.
zel_add_bench(bench_core ${CMAKE_CURRENT_LIST_DIR}/CoreBench.cpp)
target_link_libraries(bench_core PRIVATE opencv_core opencv_imgproc)
# The checked JSON parse against the JSON library's plain parse.
zel_add_bench(bench_json ${CMAKE_CURRENT_LIST_DIR}/CheckedJsonBench.cpp)
