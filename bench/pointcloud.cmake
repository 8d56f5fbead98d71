# Point clouds: the engine against cv::rgbd::depthTo3d on one 1280x800 frame, its row-chunk tasks
# against one thread, and the RGBD computation against depthTo3d plus the colour copy.
find_package(OpenCV REQUIRED COMPONENTS core rgbd)
zel_add_bench(bench_pointcloud ${CMAKE_CURRENT_LIST_DIR}/pointcloud/PointCloudBench.cpp)
target_link_libraries(bench_pointcloud PRIVATE opencv_core opencv_rgbd)
