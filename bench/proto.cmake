# Protobuf form of messages: encoding a 1080p frame against copying its bytes, and the metadata-only
# form of a 1080p frame against the same form of a tiny frame.
zel_add_bench(bench_proto ${CMAKE_CURRENT_LIST_DIR}/proto/ProtoBench.cpp)
