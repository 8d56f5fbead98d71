# The emulated device's stereo matcher against cv::StereoSGBM on the same 640 x 400 pairs.
if(TARGET zelvio_emuscene)
  zel_add_bench(bench_emustereo ${CMAKE_CURRENT_LIST_DIR}/emustereo/StereoBench.cpp)
  target_include_directories(bench_emustereo PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(bench_emustereo PRIVATE zelvio_emuscene opencv_calib3d)
endif()
