# The detection and segmentation parsers' host decoders against OpenCV (dnn NMS, FP16 conversion,
# reduceArgMax) and one batched Eigen product, on the same data in the same run.
find_package(OpenCV REQUIRED COMPONENTS core imgproc dnn)
find_package(Eigen3 REQUIRED NO_MODULE)
zel_add_bench(bench_parsers ${CMAKE_CURRENT_LIST_DIR}/parsers/ParsersBench.cpp)
target_include_directories(bench_parsers PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_parsers PRIVATE opencv_core opencv_imgproc opencv_dnn Eigen3::Eigen)
