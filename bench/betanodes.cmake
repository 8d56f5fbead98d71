# Beta parser nodes: the storage-order change the M-LSD parser makes against OpenCV's transpose of the
# same matrix, and one classification loop step against the decoding utility alone.
zel_add_bench(bench_betanodes ${CMAKE_CURRENT_LIST_DIR}/betanodes/BetaNodeBench.cpp)
target_link_libraries(bench_betanodes PRIVATE opencv_core)
