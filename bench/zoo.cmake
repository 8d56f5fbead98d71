# NN archives and the model zoo: opening a 50 MB tar.xz archive against one libarchive pass over it,
# and a model download with progress against a bare libcurl GET, both from a loopback server.
zel_add_bench(bench_zoo ${CMAKE_CURRENT_LIST_DIR}/zoo/ZooBench.cpp)
pkg_check_modules(BENCH_CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(LibArchive REQUIRED)
find_package(CURL REQUIRED)
target_link_libraries(bench_zoo PRIVATE PkgConfig::BENCH_CPPHTTPLIB LibArchive::LibArchive CURL::libcurl)
