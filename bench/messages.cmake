# Messages: image-frame conversion and frame-type reading, each against a bare baseline.
zel_add_bench(bench_messages ${CMAKE_CURRENT_LIST_DIR}/messages/MessagesBench.cpp)
target_link_libraries(bench_messages PRIVATE opencv_core opencv_imgproc)
