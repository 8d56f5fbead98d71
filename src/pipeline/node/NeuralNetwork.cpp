// The neural-network node: settings and the writers that turn a model source into a node asset.
#include "zelvio/pipeline/node/NeuralNetwork.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "modelzoo/ZooArchive.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/modelzoo/ZooManager.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ReplayVideo.hpp"
#include "ArchiveModel.hpp"

namespace zel {
namespace node {
namespace {

// Turns a model source, be it a blob, superblob, archive, other format or zoo description, into an
// asset of the node and the properties that point to it. setBlob and setOtherModelFormat do the
// writing, and the other model setters sort their source by type and pass it on. The build
// overloads settle the archive first; those for a camera or a replay then derive the frame size
// and type from it before they link the source to input. That derivation needs a device on the
// node.
constexpr int AssetAlignment = 64;

// Where the nested-archive failure is raised, as the node reports it.
[[noreturn]] void throwNestedArchive(int line) {
    // The line comes from the caller, because __LINE__ used here would give this line for every
    // failure.
    throw std::runtime_error(fmt::format("NNArchive inside NNArchive is not supported. {}: {}", __FILE__, line));
}

// The frame type a model input takes when its archive names none.
ImgFrame::Type defaultInputType(Platform platform) {
    // QEL4 gets BGR888i and every other platform BGR888p; getFrameCapability uses this only when
    // the archive names no type.
    return platform == Platform::QEL4 ? ImgFrame::Type::BGR888i : ImgFrame::Type::BGR888p;
}

// Returns a copy, so the caller's archive stays valid even if the node's own is replaced later.
NNArchive archiveOf(const std::optional<std::reference_wrapper<const NNArchive>>& held) {
    // decodeModel leaves the archive on the node; its absence would be our own fault.
    if(!held) throw std::logic_error("NeuralNetwork: no archive after decoding the model");
    return held->get();
}

}  // namespace

NeuralNetwork::~NeuralNetwork() = default;

// The count must not be negative, since it is stored unsigned; the same holds for the three count
// setters that follow.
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

// Without a device the check is skipped and the blob is accepted as it is. A mismatch, such as a
// QEL3 blob on a QEL2 device, throws before any asset or property changes. The blob is taken by
// value so that its data can be moved into the asset.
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
    // Read from the asset, because the blob's data was moved away above.
    properties.blobSize = static_cast<std::uint32_t>(asset->getSize());
    properties.modelSource = NeuralNetworkProperties::ModelSource::BLOB;
}

void NeuralNetwork::setBlob(const std::filesystem::path& path) {
    setBlobPath(path);
}

// Loads the file and then takes the same route as a blob passed directly, platform check included.
void NeuralNetwork::setBlobPath(const std::filesystem::path& path) {
    setBlob(OpenVINO::Blob(path));
}

// Stores the bytes as they are, with no platform check, and marks the source as a custom model so
// that the model URI is the one that counts.
void NeuralNetwork::setOtherModelFormat(std::vector<std::uint8_t> model) {
    const auto asset = getAssetManager().set("__model", std::move(model), AssetAlignment);
    properties.modelUri = asset->getRelativeUri();
    properties.modelSource = NeuralNetworkProperties::ModelSource::CUSTOM_MODEL;
}

void NeuralNetwork::setOtherModelFormat(const std::filesystem::path& path) {
    // Hands over the path instead of the bytes, so the file is not read in this method.
    const auto asset = getAssetManager().setLazy("__model", path, AssetAlignment);
    properties.modelUri = asset->getRelativeUri();
    properties.modelSource = NeuralNetworkProperties::ModelSource::CUSTOM_MODEL;
}

// What readModelType reports decides the route, and DLC shares the one for other formats. The
// switch has no default, so a compiler can warn when a new model type lacks a case.
void NeuralNetwork::setModelPath(const std::filesystem::path& path) {
    switch(model::readModelType(path)) {
        case model::ModelType::BLOB:
            setBlob(OpenVINO::Blob(path));
            return;
        case model::ModelType::SUPERBLOB:
            // A superblob yields blobs for different shave counts; a bare path carries no count,
            // so the default is used.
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
    // Kept on the node because the build overloads read it back through getNNArchive.
    nnArchive = archive;
    // The failure is passed as a callback, so the error is raised only if needed and reports this
    // line.
    detail::setArchiveModel(*this, archive, [] { throwNestedArchive(__LINE__); });
}

void NeuralNetwork::setNNArchive(const NNArchive& archive, int numShaves) {
    detail::setSuperblobArchiveModel(*this, archive, numShaves, [] { throwNestedArchive(__LINE__); });
}

void NeuralNetwork::setNNArchiveBlob(const NNArchive& archive) {
    // The type is tested first, because the line below dereferences the blob without a check of
    // its own.
    if(archive.getModelType() != model::ModelType::BLOB) throw std::runtime_error("NNArchive type is not BLOB");
    setBlob(*archive.getBlob());
}

void NeuralNetwork::setNNArchiveSuperblob(const NNArchive& archive, int numShaves) {
    if(archive.getModelType() != model::ModelType::SUPERBLOB) throw std::runtime_error("NNArchive type is not SUPERBLOB");
    // Picks the blob for exactly the caller's shave count, where setModelPath uses the default.
    setBlob(archive.getSuperBlob()->getBlobWithNumShaves(numShaves));
}

void NeuralNetwork::setNNArchiveOther(const NNArchive& archive) {
    const auto type = archive.getModelType();
    if(type != model::ModelType::DLC && type != model::ModelType::OTHER) throw std::runtime_error("NNArchive type is not DLC or OTHER");
    auto bytes = archive.getOtherModelFormat();
    // The type alone does not prove that there are bytes, so an empty result is refused before it
    // is dereferenced.
    if(!bytes) throw std::runtime_error("Expected model format for DLC/OTHER type");
    setOtherModelFormat(std::move(*bytes));
}

// The description is a copy, so the platform filled in here does not reach the caller. A
// description that names its platform needs no device at this point.
void NeuralNetwork::setFromModelZoo(NNModelDescription description, bool useCached) {
    if(description.platform.empty()) {
        const auto device = getDevice();
        if(!device) throw std::runtime_error("Device is not set. Use setDevice(...) first.");
        description.platform = device->getPlatformAsString();
    }
    // The fetched file is sorted by its type like any local file, so the zoo may deliver any
    // format that setModelPath handles.
    setModelPath(getModelFromZoo(description, useCached, "", "", "none"));
}

// Sets the archive on the node as well as returning it, since decodeModel needs the value and the
// node needs the model.
NNArchive NeuralNetwork::createNNArchive(NNModelDescription& description) {
    NNArchive archive = zel::detail::zooArchive(description, getDevice(), "Device is not set.", "Model from zoo is not NNArchive - it needs to be a NNArchive to use build(Camera, NNModelDescription, float) method");
    setNNArchive(archive);
    return archive;
}

// Empty until an archive has been set. The reference points into the node, so a later setNNArchive
// changes what it shows.
std::optional<std::reference_wrapper<const NNArchive>> NeuralNetwork::getNNArchive() const {
    if(!nnArchive) return std::nullopt;
    return std::cref(*nnArchive);
}

void NeuralNetwork::decodeModel(const Model& model) {
    // The callback lets the shared helper resolve a zoo description through this node, with its
    // device.
    const NNArchive archive = zel::detail::archiveForModel(model, "NeuralNetwork", [this](NNModelDescription& description) { return createNNArchive(description); });
    // For zoo models createNNArchive has applied it already; applying it again leaves the same state.
    setNNArchive(archive);
}

// Accepts only a V1 archive with a single input of known size that supports the device's platform,
// and throws otherwise. Size and type in base are overwritten; its other fields, such as fps,
// survive.
ImgFrameCapability NeuralNetwork::getFrameCapability(const NNArchive& archive, const std::optional<ImgFrameCapability>& base) {
    const auto& versioned = archive.getVersionedConfig();
    if(versioned.getVersion() != NNArchiveConfigVersion::V1) throw std::runtime_error("Only V1 configs are supported for NeuralNetwork.build method");
    const auto device = getDevice();
    if(!device) throw std::runtime_error("NeuralNetwork: the frame format of a model needs the node's device, and the node has none");
    const Platform platform = device->getPlatform();
    const auto platforms = archive.getSupportedPlatforms();
    if(std::find(platforms.begin(), platforms.end(), platform) == platforms.end()) {
        throw std::runtime_error("Platform not supported by the neural network model");
    }
    const auto& inputs = versioned.getConfig<nn_archive::v1::Config>().model.inputs;
    // The build overloads make one link to input, which cannot serve a model with several inputs.
    if(inputs.size() != 1) throw std::runtime_error("Model has multiple inputs, it has to be linked manually");
    const auto height = archive.getInputHeight(0);
    const auto width = archive.getInputWidth(0);
    if(!height || !width) throw std::runtime_error("Input height and width not specified in the model");

    ImgFrame::Type type = defaultInputType(platform);
    // A type named by the archive wins over the platform default. A name that cannot be parsed
    // throws instead of falling back to that default.
    if(const auto& named = inputs.front().preprocessing.zelType) {
        const auto parsed = ImgFrame::typeFromString(*named);
        if(!parsed) throw std::runtime_error(fmt::format("Unsupported input type: {}", *named));
        type = *parsed;
    }
    ImgFrameCapability capability = base.value_or(ImgFrameCapability{});
    // Width goes first, although height is read first above: height 300 and width 480 give the
    // pair 480, 300.
    capability.size.value = std::make_pair(static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height));
    capability.type = type;
    return capability;
}

// Asks nothing of the output, so the caller must supply frames that already fit the model.
std::shared_ptr<NeuralNetwork> NeuralNetwork::build(Output& output, const NNArchive& archive) {
    setNNArchive(archive);
    output.link(input);
    return std::static_pointer_cast<NeuralNetwork>(shared_from_this());
}

std::shared_ptr<NeuralNetwork> NeuralNetwork::build(const std::shared_ptr<Camera>& camera,
                                                    const Model& model,
                                                    std::optional<float> fps,
                                                    std::optional<ImgResizeMode> resizeMode) {
    decodeModel(model);
    const NNArchive archive = archiveOf(getNNArchive());
    ImgFrameCapability capability = getFrameCapability(archive);
    if(fps) capability.fps.value = *fps;
    // The caller's mode wins, then the one the archive gives for input 0, and CROP applies when
    // neither exists.
    capability.resizeMode = resizeMode ? *resizeMode : archive.getInputResizeMode(0).value_or(ImgResizeMode::CROP);
    return linkCameraOutput(*camera, capability);
}

// The caller's capability serves as the base, so its size and type give way to those of the model.
std::shared_ptr<NeuralNetwork> NeuralNetwork::build(const std::shared_ptr<Camera>& camera, const Model& model, const ImgFrameCapability& capability) {
    decodeModel(model);
    return linkCameraOutput(*camera, getFrameCapability(archiveOf(getNNArchive()), capability));
}

std::shared_ptr<NeuralNetwork> NeuralNetwork::linkCameraOutput(Camera& camera, const ImgFrameCapability& capability) {
    Output* output = camera.requestOutput(capability, false);
    // A null output means that the camera cannot meet the request; it is refused before the link
    // is made.
    if(output == nullptr) throw std::runtime_error("Camera does not have output with requested capabilities");
    output->link(input);
    return std::static_pointer_cast<NeuralNetwork>(shared_from_this());
}

std::shared_ptr<NeuralNetwork> NeuralNetwork::build(const std::shared_ptr<ReplayVideo>& replay, const Model& model, std::optional<float> fps) {
    decodeModel(model);
    ImgFrameCapability base;
    if(fps) base.fps.value = *fps;
    const ImgFrameCapability capability = getFrameCapability(archiveOf(getNNArchive()), base);
    // getFrameCapability always fills in type and size, so neither needs a check before it is
    // dereferenced here.
    replay->setOutFrameType(*capability.type);
    // Without a requested rate the replay keeps its own.
    if(fps) replay->setFps(*fps);
    // std::get finds this alternative because getFrameCapability stores the size as a pair of
    // unsigned numbers; any other form would throw.
    const auto& [width, height] = std::get<std::pair<std::uint32_t, std::uint32_t>>(*capability.size.value);
    replay->setSize(static_cast<int>(width), static_cast<int>(height));
    replay->out.link(input);
    return std::static_pointer_cast<NeuralNetwork>(shared_from_this());
}

}  // namespace node
}  // namespace zel
