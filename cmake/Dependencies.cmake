# Every dependency comes from a Debian package.
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(PkgConfig REQUIRED)

# libnop is header-only and ships no CMake package.
find_path(NOP_INCLUDE_DIR nop/serializer.h REQUIRED)
add_library(nop INTERFACE IMPORTED)
target_include_directories(nop INTERFACE ${NOP_INCLUDE_DIR})

# Protobuf: the runtime and protoc, which turns protos/ into the message classes at build time.
find_package(Protobuf 3.21 REQUIRED)
