# Image manipulation engine: warp, colour conversion and undistortion of 1080p frames against the
# OpenCV calls they reduce to, on the same frames in the same run; the node's new output frame
# against a plain zero-filled vector, and the check of an unchanged chain as an absolute figure.
zel_add_bench(bench_manip ${CMAKE_CURRENT_LIST_DIR}/manip/ManipBench.cpp)
target_link_libraries(bench_manip PRIVATE opencv_core opencv_imgproc opencv_calib3d)
