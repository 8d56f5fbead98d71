# Multi-device calibration: our board estimate against stereo calibration on the same corners, and
# the node's thread time while finished (polling) against idle (blocked).
find_package(OpenCV REQUIRED COMPONENTS core calib3d aruco)
zel_add_bench(bench_mdcalib ${CMAKE_CURRENT_LIST_DIR}/mdcalib/MultiDeviceBench.cpp)
target_link_libraries(bench_mdcalib PRIVATE opencv_aruco opencv_calib3d)
