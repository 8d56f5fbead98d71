# The emulated depth at 640 x 400: frames per second of a host pipeline's depth from the emulated
# device against cv::StereoSGBM on the same pairs in this process, and the cost of rendering one
# camera's picture against OpenCV rendering the same scene from its textures, supersampled.
if(TARGET zelvio-emulator AND TARGET zelvio_emuscene)
  zel_add_bench(bench_emudepth
    ${CMAKE_CURRENT_LIST_DIR}/emudepth/DepthBench.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/Emulator.cpp)
  target_include_directories(bench_emudepth PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(bench_emudepth PRIVATE zelvio_emuscene opencv_calib3d)
  target_compile_definitions(bench_emudepth PRIVATE ZELVIO_EMULATOR_PROGRAM="$<TARGET_FILE:zelvio-emulator>")
  add_dependencies(bench_emudepth zelvio-emulator)
endif()
