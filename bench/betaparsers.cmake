# Beta parser run steps against OpenCV doing the same core work: the XFeat mono parser's matching
# against a cross-checked brute-force matcher, and a full SCRFD step at 640 x 640 against NMSBoxes.
zel_add_bench(bench_betaparsers ${CMAKE_CURRENT_LIST_DIR}/betaparsers/BetaParsersBench.cpp)
target_link_libraries(bench_betaparsers PRIVATE opencv_core opencv_dnn opencv_features2d)
