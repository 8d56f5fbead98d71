// Feeds the model zoo's cache files as another process, an older version or anyone who can write
// the cache folder may have left them: with a first byte of 0 the rest is a model's metadata file
// (the files it downloaded), with 1 the cache-wide metadata file. The cache is then read as a model
// resolution reads it (the model's files, the cached model) and the model's entry removed as a
// failed download does. A file that does not read is an exception the callers report; a crash,
// undefined behaviour, or a model path outside the model's own folder is a fault.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/Oracle.hpp"
#include "zelvio/modelzoo/NNModelDescription.hpp"
#include "zelvio/modelzoo/ZooManager.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& cacheFolder() {
    // Removed at the process's end; a crash leaves it.
    static const zel::test::ScratchDir folder("zelvio-fuzz-zoo");
    return folder.path();
}

zel::NNModelDescription description() {
    zel::NNModelDescription d;
    d.model = "team/fuzz";
    d.platform = "QEL4";
    d.metadataEntryName = "team/fuzz.yaml";
    return d;
}

void write(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if(size < 1 || data[0] > 1) return 0;
    const zel::ZooManager manager(description(), cacheFolder(), "");
    const auto folder = manager.getModelCacheFolderPath(cacheFolder());
    fs::create_directories(folder);
    std::ofstream(folder / "net.bin") << "model";
    write(data[0] == 0 ? manager.getMetadataFilePath() : manager.getGlobalMetadataFilePath(), data + 1, size - 1);
    try {
        for(const auto& file : manager.getFilesInFolder(folder)) {
            if(file.parent_path() != folder) {
                std::fprintf(stderr, "fuzz_zoo_cache: the cache hands out %s, outside the model's folder\n", file.c_str());
                std::abort();
            }
        }
        (void)manager.loadModelFromCache();
    } catch(const std::exception&) {
    }
    try {
        manager.removeModelCacheFolder();
    } catch(const std::exception&) {
    }
    return 0;
}
