# Beta parser nodes: the storage-order change the M-LSD parser makes against a plain copy of the same
# bytes, and one classification loop step against the decoding utility alone.
zel_add_bench(bench_betanodes ${CMAKE_CURRENT_LIST_DIR}/betanodes/BetaNodeBench.cpp)
