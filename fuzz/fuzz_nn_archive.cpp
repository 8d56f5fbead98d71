// Feeds NN archives and the model files they carry to their readers: a configuration's JSON text,
// an archive held in memory read for its configuration, an archive file opened whole (configuration,
// model and the getters that walk both), a compiled blob and a super blob. The first byte picks the
// reader. A refusal is an exception; a crash, undefined behaviour or a read outside the input is a
// fault.
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/Oracle.hpp"
#include "zelvio/device/OpenVINO.hpp"
#include "zelvio/nn_archive/NNArchive.hpp"
#include "zelvio/nn_archive/NNArchiveVersionedConfig.hpp"

namespace {

using Compression = zel::NNArchiveEntry::Compression;

const std::filesystem::path& archivePath() {
    // Removed at the process's end; a crash leaves it.
    static const zel::test::ScratchDir folder("zelvio-fuzz-nn-archive");
    static const std::filesystem::path path = folder.path() / "model.tar";
    return path;
}

template <typename Call>
void attempt(Call call) {
    try {
        call();
    } catch(const std::exception&) {
    }
}

// Every member of the configuration a caller may read, so lists and optional members are walked.
void readConfig(const zel::NNArchiveVersionedConfig& versioned) {
    const auto& config = versioned.getConfig<zel::nn_archive::v1::Config>();
    std::size_t total = config.configVersion.value_or("").size() + config.model.metadata.name.size() + config.model.metadata.path.size();
    for(const auto& input : config.model.inputs) total += input.name.size() + input.shape.size();
    for(const auto& output : config.model.outputs) total += output.name.size();
    if(config.model.heads) {
        for(const auto& head : *config.model.heads) {
            total += head.parser.size() + (head.outputs ? head.outputs->size() : 0) + head.metadata.extraParams.size();
        }
    }
    if(total == static_cast<std::size_t>(-1)) std::abort();  // keeps the walk from being optimised away
}

void readArchive(const zel::NNArchive& archive) {
    readConfig(archive.getVersionedConfig());
    (void)archive.getModelType();
    (void)archive.getSupportedPlatforms();
    for(std::uint32_t i = 0; i < 3; ++i) {
        attempt([&] { (void)archive.getInputSize(i); });
        attempt([&] { (void)archive.getInputResizeMode(i); });
        attempt([&] { (void)archive.getHeadConfig(i); });
    }
    attempt([&] { (void)archive.getBlob(); });
    attempt([&] {
        if(const auto super = archive.getSuperBlob()) (void)super->getBlobWithNumShaves(8);
    });
    attempt([&] { (void)archive.getOtherModelFormat(); });
}

void readBlob(const zel::OpenVINO::Blob& blob) {
    std::size_t total = blob.data.size();
    for(const auto& [name, tensor] : blob.networkInputs) total += name.size() + tensor.dims.size();
    for(const auto& [name, tensor] : blob.networkOutputs) total += name.size() + tensor.dims.size();
    if(total == static_cast<std::size_t>(-1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if(size < 1) return 0;
    const std::uint8_t kind = data[0] % 5;
    const std::vector<std::uint8_t> bytes(data + 1, data + size);
    try {
        switch(kind) {
            case 0:
                readConfig(zel::NNArchiveVersionedConfig(bytes, Compression::RAW_FS));
                break;
            case 1:
                readConfig(zel::NNArchiveVersionedConfig(bytes, Compression::AUTO));
                break;
            case 2: {
                std::ofstream(archivePath(), std::ios::binary | std::ios::trunc)
                    .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
                readArchive(zel::NNArchive(archivePath()));
                break;
            }
            case 3:
                readBlob(zel::OpenVINO::Blob(bytes));
                break;
            default: {
                const zel::OpenVINO::SuperBlob super(bytes);
                for(const int shaves : {1, 6, 8, 16}) attempt([&] { readBlob(super.getBlobWithNumShaves(shaves)); });
                break;
            }
        }
    } catch(const std::exception&) {
    }
    return 0;
}
