# Recordings: MCAP writing of 1080p frames against one LZ4 frame of the same bytes, the H.264 MP4 path
# against libavformat's MP4 muxer taking the same Annex B access units, and replay's decode and
# conversion against OpenCV's decode and conversion of the same frames.
zel_add_bench(bench_record ${CMAKE_CURRENT_LIST_DIR}/record/RecordBench.cpp)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(BENCH_AVFORMAT REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
find_package(OpenCV REQUIRED COMPONENTS core imgproc videoio)
target_link_libraries(bench_record PRIVATE PkgConfig::BENCH_LZ4 PkgConfig::BENCH_AVFORMAT opencv_videoio opencv_imgproc)
target_include_directories(bench_record SYSTEM PRIVATE ${ZELVIO_PROTO_INCLUDE_DIR})
target_link_libraries(bench_record PRIVATE protobuf::libprotobuf)

# The host's CPU time of recording the main example's three streams from the emulated device,
# against the same pipeline without recording.
if(TARGET zelvio-emulator)
  zel_add_bench(bench_record_cameras ${CMAKE_CURRENT_LIST_DIR}/record/ThreeCamerasBench.cpp ${CMAKE_SOURCE_DIR}/tests/support/Emulator.cpp)
  target_include_directories(bench_record_cameras PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(bench_record_cameras PRIVATE ZELVIO_EMULATOR_PROGRAM="$<TARGET_FILE:zelvio-emulator>")
  add_dependencies(bench_record_cameras zelvio-emulator)
endif()
