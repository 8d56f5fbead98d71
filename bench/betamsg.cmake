# Beta parser messages: the map's colour image against OpenCV's colour map, and metadata encoding
# against libnop on a mirror structure.
zel_add_bench(bench_betamsg ${CMAKE_CURRENT_LIST_DIR}/betamsg/BetaMsgBench.cpp)
target_link_libraries(bench_betamsg PRIVATE opencv_core opencv_imgproc)
