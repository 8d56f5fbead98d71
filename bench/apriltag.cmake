# AprilTag engine: a configuration and a detection per NV12 frame against the bare library detection.
find_package(apriltag REQUIRED)
zel_add_bench(bench_apriltag ${CMAKE_CURRENT_LIST_DIR}/apriltag/AprilTagBench.cpp)
target_link_libraries(bench_apriltag PRIVATE apriltag::apriltag apriltag::apriltag-utils opencv_core opencv_imgproc)
