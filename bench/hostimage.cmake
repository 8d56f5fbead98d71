# Host image engines on 1280 x 800 frames: each depth filter against its OpenCV counterpart (median
# blur, filterSpeckles, the recursive domain transform, accumulateWeighted), the ToF confidence
# against a cv::sqrt/cv::divide form, a rectified pair against the same maps in fixed point, and the
# fixed panorama compositor against cv::Stitcher::composePanorama.
zel_add_bench(bench_hostimage ${CMAKE_CURRENT_LIST_DIR}/hostimage/HostImageBench.cpp)
target_link_libraries(bench_hostimage PRIVATE opencv_core opencv_imgproc opencv_calib3d opencv_stitching opencv_ximgproc)
