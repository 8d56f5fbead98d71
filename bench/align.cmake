# Alignment engine: ImageAlign's depth path against its two remaps alone.
zel_add_bench(bench_align ${CMAKE_CURRENT_LIST_DIR}/align/AlignBench.cpp)
target_link_libraries(bench_align PRIVATE opencv_core opencv_imgproc)
