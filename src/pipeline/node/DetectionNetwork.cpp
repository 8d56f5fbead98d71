// The detection network group: forwarding to its two children and their wiring.
#include "zelvio/pipeline/node/DetectionNetwork.hpp"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "modelzoo/ZooArchive.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/modelzoo/ZooManager.hpp"
#include "zelvio/properties/ImgFrameCapability.hpp"
#include "ArchiveModel.hpp"

namespace zel {
namespace node {

// The ports are taken from the two children: frames enter at the network's input, detections leave
// at the parser's out, and the raw network output and passthrough stay reachable. The initialisers
// dereference both children, so these must exist before the first port is initialised. C++ follows
// declaration order in the class, not the order written here, so moving the declarations can break
// this.
DetectionNetwork::DetectionNetwork(const std::shared_ptr<Device>& device)
    : DeviceNodeGroup(device),
      out(detectionParser->out),
      outNetwork(neuralNetwork->out),
      input(neuralNetwork->input),
      passthrough(neuralNetwork->passthrough) {}

DetectionNetwork::~DetectionNetwork() = default;

namespace {

// The line number is an argument because __LINE__ in here would name this helper instead of the
// setter that was called.
[[noreturn]] void throwNestedArchive(int line) {
    throw std::runtime_error(fmt::format("Cannot set NNArchive inside NNArchive. {}: {}", __FILE__, line));
}

// The parser's failure with a hint on standard error; the network already holds the model.
template <typename F>
void withParserHint(F&& apply) {
    try {
        apply();
    } catch(const std::exception& e) {
        std::cerr << "Error setting NNArchive in DetectionParser: " << e.what() << std::endl;
        std::cerr << "In case your model has no parser heads, try switching to NeuralNetwork node instead." << std::endl;
        // A bare throw passes on the original exception with its dynamic type, so callers can
        // still tell the cause. Anything not derived from std::exception goes past this handler
        // without the hint.
        throw;
    }
}

}  // namespace

// Derives the wanted frame size from the archive config held by the parser, not by the network. A
// config version other than V1, a model without inputs and an unreadable size each end in an
// exception, so no default size is ever returned.
std::vector<std::pair<Node::Input&, std::shared_ptr<Capability>>> DetectionNetwork::getRequiredInputs() {
    const auto& config = detectionParser->getNNArchiveVersionedConfig();
    if(config.getVersion() != NNArchiveConfigVersion::V1) throw std::runtime_error("Only NNConfigV1 is supported for DetectionNetwork");
    const auto& inputs = config.getConfig<nn_archive::v1::Config>().model.inputs;
    if(inputs.empty()) throw std::runtime_error("DetectionNetwork: the model has no input to take the frame size from");
    // Width and height by the input's layout, as the archive's own size readers take them.
    const auto& first = inputs.front();
    const std::string layout = first.layout.value_or("");
    const auto& shape = first.shape;
    // The layout match is exact and case-sensitive, and a missing layout has become an empty
    // string, which fails too. Each dimension must be positive, which rejects placeholders such as
    // -1, and at most INT32_MAX, so the 32-bit casts below lose nothing.
    const bool readable = (layout == "NCHW" || layout == "NHWC") && shape.size() == 4
                          && std::all_of(shape.begin(), shape.end(), [](std::int64_t d) { return d > 0 && d <= INT32_MAX; });
    if(!readable) {
        throw std::runtime_error(fmt::format("DetectionNetwork: the size of input '{}' cannot be read from its layout '{}' and shape [{}]",
                                             first.name,
                                             layout,
                                             fmt::join(shape, ", ")));
    }
    // With NCHW and shape [1, 3, 288, 512], width is shape[3] = 512 and height is shape[2] = 288.
    // With NHWC the same frame is [1, 288, 512, 3], so width is shape[2] and height is shape[1].
    const auto width = static_cast<std::uint32_t>(layout == "NCHW" ? shape[3] : shape[2]);
    const auto height = static_cast<std::uint32_t>(layout == "NCHW" ? shape[2] : shape[1]);
    auto capability = std::make_shared<ImgFrameCapability>();
    capability->size.value = std::make_pair(width, height);
    return {{input, capability}};
}

void DetectionNetwork::setNNArchive(const NNArchive& archive) {
    detail::setArchiveModel(*this, archive, [] { throwNestedArchive(__LINE__); });
}

void DetectionNetwork::setNNArchive(const NNArchive& archive, int numShaves) {
    detail::setSuperblobArchiveModel(*this, archive, numShaves, [] { throwNestedArchive(__LINE__); });
}

void DetectionNetwork::setNNArchiveBlob(const NNArchive& archive) {
    // Checked before either child is touched, so a wrong archive type leaves both as they were.
    if(archive.getModelType() != model::ModelType::BLOB) throw std::runtime_error("NNArchive type is not BLOB");
    neuralNetwork->setNNArchive(archive);
    withParserHint([&] { detectionParser->setNNArchive(archive); });
}

void DetectionNetwork::setNNArchiveSuperblob(const NNArchive& archive, int numShaves) {
    if(archive.getModelType() != model::ModelType::SUPERBLOB) throw std::runtime_error("NNArchive type is not SUPERBLOB");
    neuralNetwork->setNNArchive(archive, numShaves);
    withParserHint([&] { detectionParser->setNNArchive(archive); });
}

// The parser goes first here, the reverse of the two blob setters: an archive it rejects leaves
// the network unchanged. No parser hint is printed on this path.
void DetectionNetwork::setNNArchiveOther(const NNArchive& archive) {
    detectionParser->setNNArchive(archive);
    neuralNetwork->setNNArchive(archive);
}

// The description is a copy, so filling in the platform does not show in the caller's object. The
// model path then goes to both children through setModelPath.
void DetectionNetwork::setFromModelZoo(NNModelDescription description, bool useCached) {
    if(description.platform.empty()) {
        const auto device = getDevice();
        if(!device) throw std::runtime_error("Device is not set. Use setDevice(...) first.");
        description.platform = device->getPlatformAsString();
    }
    setModelPath(getModelFromZoo(description, useCached, "", "", "none"));
}

void DetectionNetwork::setFromModelZoo(NNModelDescription description, int numShaves, bool useCached) {
    // A platform already named in the description is kept and not compared with the device's. The
    // device is needed only when the field is empty.
    if(description.platform.empty()) {
        const auto device = getDevice();
        if(!device) throw std::runtime_error("Device is not set. Use setDevice(...) first.");
        description.platform = device->getPlatformAsString();
    }
    // Opened as an archive whatever the file is: only a super-blob archive gets through.
    setNNArchive(NNArchive(getModelFromZoo(description, useCached, "", "", "none")), numShaves);
}

NNArchive DetectionNetwork::createNNArchive(NNModelDescription& description) {
    return zel::detail::zooArchive(description, getDevice(), "Device is not set.", "Model from zoo is not NNArchive - it needs to be a NNArchive to use build(Camera, NNModelDescription, float) method");
}

std::shared_ptr<DetectionNetwork> DetectionNetwork::build(Output& output, const NNArchive& archive) {
    // Set before linking, so an archive that throws leaves the output unconnected.
    setNNArchive(archive);
    output.link(input);
    // shared_from_this needs the node to be owned by a shared_ptr already; otherwise it throws
    // std::bad_weak_ptr.
    return std::static_pointer_cast<DetectionNetwork>(shared_from_this());
}

std::shared_ptr<DetectionNetwork> DetectionNetwork::build(const std::shared_ptr<Camera>& camera,
                                                          const NeuralNetwork::Model& model,
                                                          std::optional<float> fps,
                                                          std::optional<ImgResizeMode> resizeMode) {
    // The network must be built first, because parserFromNetworkArchive reads the archive back
    // from it.
    neuralNetwork->build(camera, model, fps, resizeMode);
    return parserFromNetworkArchive();
}

std::shared_ptr<DetectionNetwork> DetectionNetwork::build(const std::shared_ptr<Camera>& camera,
                                                          const NeuralNetwork::Model& model,
                                                          const ImgFrameCapability& capability) {
    neuralNetwork->build(camera, model, capability);
    return parserFromNetworkArchive();
}

std::shared_ptr<DetectionNetwork> DetectionNetwork::build(const std::shared_ptr<ReplayVideo>& replay, const NeuralNetwork::Model& model, std::optional<float> fps) {
    neuralNetwork->build(replay, model, fps);
    return parserFromNetworkArchive();
}

// Last step of the camera and replay builds: hands the network's archive to the parser, so both
// children work from the same model. If the network ends up without an archive this throws, and by
// then the network has already been built.
std::shared_ptr<DetectionNetwork> DetectionNetwork::parserFromNetworkArchive() {
    const auto archive = neuralNetwork->getNNArchive();
    if(!archive) throw std::runtime_error("NeuralNetwork NNArchive is not set after build.");
    detectionParser->setNNArchive(archive->get());
    return std::static_pointer_cast<DetectionNetwork>(shared_from_this());
}

void DetectionNetwork::buildInternal() {
    // Replaces the threshold the parser was created with, so a value set before this step is lost;
    // setConfidenceThreshold can change it afterwards.
    detectionParser->setConfidenceThreshold(0.5f);
    neuralNetwork->out.link(detectionParser->input);
    // Blocking with a size of one: a single network result can wait for the parser, and a full
    // queue holds the sender back instead of dropping results.
    detectionParser->input.setBlocking(true);
    detectionParser->input.setMaxSize(1);
}

// Sets the parser's starting value; a config message that reaches the running parser replaces it
// there.
void DetectionNetwork::setConfidenceThreshold(float threshold) {
    detectionParser->setConfidenceThreshold(threshold);
}
float DetectionNetwork::getConfidenceThreshold() const {
    return detectionParser->getConfidenceThreshold();
}
std::optional<std::vector<std::string>> DetectionNetwork::getClasses() const {
    return detectionParser->getClasses();
}
void DetectionNetwork::setNumPoolFrames(int numFrames) {
    neuralNetwork->setNumPoolFrames(numFrames);
}
void DetectionNetwork::setNumInferenceThreads(int numThreads) {
    neuralNetwork->setNumInferenceThreads(numThreads);
}
void DetectionNetwork::setNumNCEPerInferenceThread(int numNCEPerThread) {
    neuralNetwork->setNumNCEPerInferenceThread(numNCEPerThread);
}
void DetectionNetwork::setNumShavesPerInferenceThread(int numShavesPerThread) {
    neuralNetwork->setNumShavesPerInferenceThread(numShavesPerThread);
}
void DetectionNetwork::setBackend(const std::string& backend) {
    neuralNetwork->setBackend(backend);
}
void DetectionNetwork::setBackendProperties(const std::map<std::string, std::string>& properties) {
    neuralNetwork->setBackendProperties(properties);
}
int DetectionNetwork::getNumInferenceThreads() const {
    return neuralNetwork->getNumInferenceThreads();
}

void DetectionNetwork::setBlob(const OpenVINO::Blob& blob) {
    // The network is handed a temporary copy, so the caller's const blob stays intact for the
    // parser.
    neuralNetwork->setBlob(OpenVINO::Blob(blob));
    detectionParser->setBlob(blob);
}
void DetectionNetwork::setBlob(const std::filesystem::path& path) {
    // Each child gets the path, and the parser opens the file itself, so the file must still exist
    // for the second call.
    neuralNetwork->setBlob(path);
    detectionParser->setBlob(path);
}
void DetectionNetwork::setBlobPath(const std::filesystem::path& path) {
    neuralNetwork->setBlobPath(path);
    detectionParser->setBlobPath(path);
}
void DetectionNetwork::setModelPath(const std::filesystem::path& path) {
    neuralNetwork->setModelPath(path);
    detectionParser->setModelPath(path);
}

}  // namespace node
}  // namespace zel
