# Object tracker engine: the dense assignment against dlib's, the box filter against OpenCV's Kalman
# filter, and a full tracking round against its assignment alone.
find_library(ZELVIO_DLIB_LIBRARY dlib)
zel_add_bench(bench_tracker ${CMAKE_CURRENT_LIST_DIR}/tracker/TrackerBench.cpp)
target_link_libraries(bench_tracker PRIVATE Eigen3::Eigen opencv_core opencv_video ${ZELVIO_DLIB_LIBRARY})
