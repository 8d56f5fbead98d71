# The demo's host side per frame (colour, depth and detections arriving, the point cloud, the
# visualizer's messages) against the same work done with memcpy, a mutex-guarded deque and
# cv::rgbd::depthTo3d, on pictures of the emulator's room scene; and each stage alone.
if(TARGET zelvio_emuscene)
  find_package(OpenCV REQUIRED COMPONENTS core rgbd)
  zel_add_bench(bench_demo ${CMAKE_CURRENT_LIST_DIR}/demo/DemoPipelineBench.cpp)
  target_link_libraries(bench_demo PRIVATE zelvio_emuscene opencv_core opencv_rgbd)
endif()
