# Beta decoding utilities against OpenCV doing the same work: NMS, nearest resize, FP16 tensor reading,
# FastSAM mask accumulation, RF-DETR's merged mask and XFeat matching.
zel_add_bench(bench_betautil ${CMAKE_CURRENT_LIST_DIR}/betautil/BetaUtilBench.cpp)
target_link_libraries(bench_betautil PRIVATE opencv_core opencv_imgproc opencv_dnn)
