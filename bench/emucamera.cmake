# What the emulated camera's controls cost per 1080p frame: a manual focus (the lens's blur from
# each pixel's distance) and a manual white balance, against the same frame under the automatic
# modes, rendered in the same run.
if(TARGET zelvio_emuscene)
  zel_add_bench(bench_emucamera ${CMAKE_CURRENT_LIST_DIR}/emucamera/SensorResponseBench.cpp)
  target_link_libraries(bench_emucamera PRIVATE zelvio_emuscene)
endif()
