# Protobuf form of messages: encoding a 1080p frame against copying its bytes, and the metadata-only
# form of a 1080p frame against the generated class filled by hand with the same fields.
zel_add_bench(bench_proto ${CMAKE_CURRENT_LIST_DIR}/proto/ProtoBench.cpp)
target_include_directories(bench_proto SYSTEM PRIVATE ${ZELVIO_PROTO_INCLUDE_DIR})
target_link_libraries(bench_proto PRIVATE protobuf::libprotobuf)
