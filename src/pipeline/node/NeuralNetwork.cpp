// The neural-network node: settings and the writers that turn a model source into a node asset.
#include "zelvio/pipeline/node/NeuralNetwork.hpp"

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "zelvio/device/Device.hpp"

namespace zel {
namespace node {
namespace {

constexpr int AssetAlignment = 64;
constexpr int DefaultSuperBlobShaves = 8;

enum class ModelFileType { Blob, SuperBlob, Dlc, Archive, Other };

bool endsWith(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// The model's kind by the end of its file name; letter case counts.
ModelFileType modelFileType(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if(endsWith(name, ".blob")) return ModelFileType::Blob;
    if(endsWith(name, ".superblob")) return ModelFileType::SuperBlob;
    if(endsWith(name, ".dlc")) return ModelFileType::Dlc;
    if(endsWith(name, ".tar") || endsWith(name, ".tar.gz") || endsWith(name, ".tar.xz")) return ModelFileType::Archive;
    return ModelFileType::Other;
}

}  // namespace

NeuralNetwork::~NeuralNetwork() = default;

void NeuralNetwork::setNumPoolFrames(int numFrames) {
    properties.numFrames = static_cast<std::uint32_t>(numFrames);
}
void NeuralNetwork::setNumInferenceThreads(int numThreads) {
    properties.numThreads = static_cast<std::uint32_t>(numThreads);
}
void NeuralNetwork::setNumNCEPerInferenceThread(int numNCEPerThread) {
    properties.numNCEPerThread = static_cast<std::uint32_t>(numNCEPerThread);
}
void NeuralNetwork::setNumShavesPerInferenceThread(int numShavesPerThread) {
    properties.numShavesPerThread = static_cast<std::uint32_t>(numShavesPerThread);
}
void NeuralNetwork::setBackend(const std::string& backend) {
    properties.backend = backend;
}
void NeuralNetwork::setBackendProperties(const std::map<std::string, std::string>& backendProperties) {
    properties.backendProperties = backendProperties;
}
void NeuralNetwork::setModelFromDeviceZoo(DeviceModelZoo model) {
    properties.deviceModel = model;
}
int NeuralNetwork::getNumInferenceThreads() const {
    return static_cast<int>(properties.numThreads);
}

void NeuralNetwork::setBlob(OpenVINO::Blob blob) {
    // A blob runs only on the generation it was compiled for.
    if(const auto device = getDevice()) {
        const Platform platform = device->getPlatform();
        if(blob.device == Platform::QEL3 && platform != Platform::QEL3) {
            throw std::runtime_error(fmt::format("Loaded model is for QEL3, but the device is {}", device->getPlatformAsString()));
        }
        if(blob.device == Platform::QEL2 && platform != Platform::QEL2) {
            throw std::runtime_error(fmt::format("Loaded model is for QEL2, but the device is {}", device->getPlatformAsString()));
        }
    }
    const auto asset = getAssetManager().set("__blob", std::move(blob.data), AssetAlignment);
    properties.blobUri = asset->getRelativeUri();
    properties.blobSize = static_cast<std::uint32_t>(asset->getSize());
    properties.modelSource = NeuralNetworkProperties::ModelSource::BLOB;
}

void NeuralNetwork::setBlob(const std::filesystem::path& path) {
    setBlobPath(path);
}

void NeuralNetwork::setBlobPath(const std::filesystem::path& path) {
    setBlob(OpenVINO::Blob(path));
}

void NeuralNetwork::setOtherModelFormat(std::vector<std::uint8_t> model) {
    const auto asset = getAssetManager().set("__model", std::move(model), AssetAlignment);
    properties.modelUri = asset->getRelativeUri();
    properties.modelSource = NeuralNetworkProperties::ModelSource::CUSTOM_MODEL;
}

void NeuralNetwork::setOtherModelFormat(const std::filesystem::path& path) {
    const auto asset = getAssetManager().setLazy("__model", path, AssetAlignment);
    properties.modelUri = asset->getRelativeUri();
    properties.modelSource = NeuralNetworkProperties::ModelSource::CUSTOM_MODEL;
}

void NeuralNetwork::setModelPath(const std::filesystem::path& path) {
    switch(modelFileType(path)) {
        case ModelFileType::Blob:
            setBlob(OpenVINO::Blob(path));
            return;
        case ModelFileType::SuperBlob:
            setBlob(OpenVINO::SuperBlob(path).getBlobWithNumShaves(DefaultSuperBlobShaves));
            return;
        case ModelFileType::Archive:
            throw std::runtime_error(fmt::format("Cannot load {}: NN archives are not supported by this build of the library", path.string()));
        case ModelFileType::Dlc:
        case ModelFileType::Other:
            setOtherModelFormat(path);
            return;
    }
}

}  // namespace node
}  // namespace zel
