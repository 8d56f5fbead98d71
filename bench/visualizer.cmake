# Visualizer WebSocket server: 1 MiB broadcasts against plain TCP sends, a dropped message against a
# delivered one, eight clients against one.
zel_add_bench(bench_visualizer ${CMAKE_CURRENT_LIST_DIR}/VisualizerBench.cpp)
