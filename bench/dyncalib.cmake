# Calibration engine: image records against a plain copy, and the rotation refinement against pose
# recovery from the essential matrix on the same matches.
find_package(OpenCV REQUIRED COMPONENTS core calib3d)
zel_add_bench(bench_dyncalib ${CMAKE_CURRENT_LIST_DIR}/dyncalib/CalibrationBench.cpp)
target_include_directories(bench_dyncalib PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_dyncalib PRIVATE opencv_calib3d)
