# Visualizer WebSocket server: 64 KiB and 1 MiB broadcasts against plain TCP sends, a dropped message
# against a delivered one, sixteen clients against one per client.
zel_add_bench(bench_visualizer ${CMAKE_CURRENT_LIST_DIR}/VisualizerBench.cpp)
