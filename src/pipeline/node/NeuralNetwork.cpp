// The neural-network node: settings and the writers that turn a model source into a node asset.
#include "zelvio/pipeline/node/NeuralNetwork.hpp"

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "zelvio/device/Device.hpp"
#include "zelvio/modelzoo/ZooManager.hpp"
#include "ArchiveModel.hpp"

namespace zel {
namespace node {
namespace {

constexpr int AssetAlignment = 64;

// Where the nested-archive failure is raised, as the node reports it.
[[noreturn]] void throwNestedArchive(int line) {
    throw std::runtime_error(fmt::format("NNArchive inside NNArchive is not supported. {}: {}", __FILE__, line));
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
    switch(model::readModelType(path)) {
        case model::ModelType::BLOB:
            setBlob(OpenVINO::Blob(path));
            return;
        case model::ModelType::SUPERBLOB:
            setBlob(OpenVINO::SuperBlob(path).getBlobWithNumShaves(detail::DefaultSuperBlobShaves));
            return;
        case model::ModelType::NNARCHIVE:
            setNNArchive(NNArchive(path));
            return;
        case model::ModelType::DLC:
        case model::ModelType::OTHER:
            setOtherModelFormat(path);
            return;
    }
}

void NeuralNetwork::setNNArchive(const NNArchive& archive) {
    nnArchive = archive;
    detail::setArchiveModel(*this, archive, [] { throwNestedArchive(__LINE__); });
}

void NeuralNetwork::setNNArchive(const NNArchive& archive, int numShaves) {
    switch(archive.getModelType()) {
        case model::ModelType::SUPERBLOB:
            setNNArchiveSuperblob(archive, numShaves);
            return;
        case model::ModelType::NNARCHIVE:
            throwNestedArchive(__LINE__);
        case model::ModelType::BLOB:
        case model::ModelType::DLC:
        case model::ModelType::OTHER:
            break;
    }
    throw std::runtime_error("NNArchive type is not SUPERBLOB. Use setNNArchive(const NNArchive& nnArchive) instead.");
}

void NeuralNetwork::setNNArchiveBlob(const NNArchive& archive) {
    if(archive.getModelType() != model::ModelType::BLOB) throw std::runtime_error("NNArchive type is not BLOB");
    setBlob(*archive.getBlob());
}

void NeuralNetwork::setNNArchiveSuperblob(const NNArchive& archive, int numShaves) {
    if(archive.getModelType() != model::ModelType::SUPERBLOB) throw std::runtime_error("NNArchive type is not SUPERBLOB");
    setBlob(archive.getSuperBlob()->getBlobWithNumShaves(numShaves));
}

void NeuralNetwork::setNNArchiveOther(const NNArchive& archive) {
    const auto type = archive.getModelType();
    if(type != model::ModelType::DLC && type != model::ModelType::OTHER) throw std::runtime_error("NNArchive type is not DLC or OTHER");
    auto bytes = archive.getOtherModelFormat();
    if(!bytes) throw std::runtime_error("Expected model format for DLC/OTHER type");
    setOtherModelFormat(std::move(*bytes));
}

void NeuralNetwork::setFromModelZoo(NNModelDescription description, bool useCached) {
    if(description.platform.empty()) {
        const auto device = getDevice();
        if(!device) throw std::runtime_error("Device is not set. Use setDevice(...) first.");
        description.platform = device->getPlatformAsString();
    }
    setModelPath(getModelFromZoo(description, useCached, "", "", "none"));
}

NNArchive NeuralNetwork::createNNArchive(NNModelDescription& description) {
    if(description.platform.empty()) {
        const auto device = getDevice();
        if(!device) throw std::runtime_error("Device is not set.");
        description.platform = device->getPlatformAsString();
    }
    const auto path = getModelFromZoo(description, true, "", "", "none");
    if(model::readModelType(path) != model::ModelType::NNARCHIVE) {
        throw std::runtime_error("Model from zoo is not NNArchive - it needs to be a NNArchive to use build(Camera, NNModelDescription, float) method");
    }
    NNArchive archive(path);
    setNNArchive(archive);
    return archive;
}

std::optional<std::reference_wrapper<const NNArchive>> NeuralNetwork::getNNArchive() const {
    if(!nnArchive) return std::nullopt;
    return std::cref(*nnArchive);
}

}  // namespace node
}  // namespace zel
