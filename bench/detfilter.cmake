# Detections filter engine: the mask rebuild against cv::remap of the same mask, and a round over three
# inputs against OpenCV's rotated-rectangle intersection over the same pairs.
zel_add_bench(bench_detfilter ${CMAKE_CURRENT_LIST_DIR}/detfilter/DetFilterBench.cpp)
target_link_libraries(bench_detfilter PRIVATE opencv_core opencv_imgproc)
