// The spatial detection network group: its children's wiring, the depth source's alignment to the
// network's frames, and the settings it forwards.
#include "zelvio/pipeline/node/SpatialDetectionNetwork.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "ArchiveModel.hpp"
#include "ChildNodes.hpp"
#include "modelzoo/ZooArchive.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/modelzoo/ZooManager.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/Depth.hpp"
#include "zelvio/pipeline/node/NeuralDepth.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/pipeline/node/ToF.hpp"

namespace zel {
namespace node {
namespace {

constexpr const char* Name = "SpatialDetectionNetwork";

// Chooses what a public port reference is bound to: the child's real port, or the group's own
// placeholder when the child does not exist. The port comes as a function, not as a ready
// reference, so that the child is dereferenced only after the check.
template <typename T, typename Placeholder>
Placeholder& portOr(const Subnode<T>& child, Placeholder& (*port)(T&), Placeholder& placeholder) {
    return child.get() ? port(*child) : placeholder;
}

// This and the accessors below exist to be passed to portOr() by address in the constructor.
Node::Input& networkInput(NeuralNetwork& n) {
    return n.input;
}
Node::Output& networkOut(NeuralNetwork& n) {
    return n.out;
}
Node::Output& networkPassthrough(NeuralNetwork& n) {
    return n.passthrough;
}
Node::Input& calculatorDepth(SpatialLocationCalculator& c) {
    return c.inputDepth;
}
Node::Output& calculatorDetections(SpatialLocationCalculator& c) {
    return c.outputDetections;
}
Node::Output& calculatorPassthroughDepth(SpatialLocationCalculator& c) {
    return c.passthroughDepth;
}

// The line number comes from the caller, because __LINE__ written here would name this helper and
// not the setter that was refused.
[[noreturn]] void throwNestedArchive(int line) {
    throw std::runtime_error(fmt::format("Cannot set NNArchive inside NNArchive. {}: {}", __FILE__, line));
}

// Shared by the ToF overload and by alignDepth() for a variant that holds no value.
[[noreturn]] void throwToFUnsupported() {
    throw std::runtime_error("ToF with SpatialDetectionNetwork is not supported yet.");
}

}  // namespace

using detail::requireChild;

// The false marks a group made by the user, so buildInternal() will apply defaults and link the
// children.
SpatialDetectionNetwork::SpatialDetectionNetwork(const std::shared_ptr<Device>& device)
    : SpatialDetectionNetwork(device, std::make_unique<SpatialDetectionNetworkProperties>(), false) {}

// The true marks a group restored from stored properties: buildInternal() then returns at once,
// and where children are absent the ports fall back on the placeholders.
SpatialDetectionNetwork::SpatialDetectionNetwork(std::unique_ptr<SpatialDetectionNetworkProperties> props)
    : SpatialDetectionNetwork(nullptr, std::move(props), true) {}

SpatialDetectionNetwork::SpatialDetectionNetwork(std::unique_ptr<SpatialDetectionNetworkProperties> props, bool fromProperties)
    : SpatialDetectionNetwork(nullptr, std::move(props), fromProperties) {}

// The other constructors end here. Members are initialised in the order of their declaration, and
// the port references look into the children, so the children have to be declared ahead of those
// references. The properties reference is bound to the object the base class took over, not to a
// copy.
SpatialDetectionNetwork::SpatialDetectionNetwork(const std::shared_ptr<Device>& device,
                                                 std::unique_ptr<SpatialDetectionNetworkProperties> props,
                                                 bool fromProperties)
    : DeviceNodeGroup(device, std::move(props), fromProperties),
      properties(static_cast<SpatialDetectionNetworkProperties&>(DeviceNode::getProperties())),
      input(portOr(neuralNetwork, &networkInput, inputPlaceholder_)),
      outNetwork(portOr(neuralNetwork, &networkOut, outNetworkPlaceholder_)),
      passthrough(portOr(neuralNetwork, &networkPassthrough, passthroughPlaceholder_)),
      inputDepth(portOr(spatialLocationCalculator, &calculatorDepth, inputDepthPlaceholder_)),
      out(portOr(spatialLocationCalculator, &calculatorDetections, outPlaceholder_)),
      passthroughDepth(portOr(spatialLocationCalculator, &calculatorPassthroughDepth, passthroughDepthPlaceholder_)) {
    // A QEL4 device re-projects stereo and neural depth through its own alignment child.
    if(const auto owner = getDevice(); owner && owner->getPlatform() == Platform::QEL4 && !depthAlign) makeDepthAlign();
}

// The body runs before the members are destroyed, so the alignment child goes while its siblings
// still exist.
SpatialDetectionNetwork::~SpatialDetectionNetwork() {
    // Children go in the reverse order of their making.
    depthAlign.reset();
}

// Both callers check that depthAlign is empty first, since a second call would replace the
// existing child and lose its links.
void SpatialDetectionNetwork::makeDepthAlign() {
    depthAlign = std::make_unique<Subnode<ImageAlign>>(*this, "depthAlign");
}

// Returns a borrowed pointer, or null when there is no calculator child or it has no
// configuration; the setters below use null as the sign to write the group's own properties alone.
SpatialLocationCalculatorConfig* SpatialDetectionNetwork::calculatorConfig() const {
    return spatialLocationCalculator.get() ? spatialLocationCalculator->initialConfig.get() : nullptr;
}

void SpatialDetectionNetwork::buildInternal() {
    // A restored group brings its settings with it and may have no children, so the defaults and
    // the dereferences below must not run.
    if(isCreatedFromProperties()) return;
    detectionParser->setConfidenceThreshold(0.5f);
    auto& config = *spatialLocationCalculator->initialConfig;
    // The calculator starts with the values in the group's properties, so the two agree before a
    // setter is called.
    config.setDepthThresholds(properties.depthThresholds.lowerThreshold, properties.depthThresholds.upperThreshold);
    config.setCalculationAlgorithm(properties.calculationAlgorithm);
    config.setStepSize(properties.stepSize);
    // The main path of the group: raw network output goes to the parser, and its detections go on
    // to the calculator, which adds the position from depth.
    neuralNetwork->out.link(detectionParser->input);
    detectionParser->out.link(spatialLocationCalculator->inputDetections);
    // A blocking queue of one makes the sender wait when it is full instead of dropping a result,
    // and keeps at most one waiting. The calculator's detection input below gets the same
    // treatment.
    detectionParser->input.setBlocking(true);
    detectionParser->input.setMaxSize(1);
    spatialLocationCalculator->inputDetections.setBlocking(true);
    spatialLocationCalculator->inputDetections.setMaxSize(1);
}

std::shared_ptr<SpatialDetectionNetwork> SpatialDetectionNetwork::build(const std::shared_ptr<Camera>& camera,
                                                                        const DepthSource& depth,
                                                                        const NeuralNetwork::Model& model,
                                                                        std::optional<float> fps,
                                                                        std::optional<ImgResizeMode> resizeMode) {
    auto& network = requireChild(neuralNetwork, Name, "neuralNetwork");
    // The model is resolved to an archive before the camera request is put together, because the
    // archive may supply the resize mode.
    const NNArchive archive = decodeModel(model);
    ImgFrameCapability capability;
    // Without a rate the capability keeps its own default.
    if(fps) capability.fps.value = *fps;
    // The caller's choice wins, then the mode stored for the archive's first input, then CROP. So
    // an archive without a mode and a call without the argument give CROP.
    capability.resizeMode = resizeMode ? *resizeMode : archive.getInputResizeMode(0).value_or(ImgResizeMode::CROP);
    capability.enableUndistortion = true;
    // The archive already resolved is handed on, so the network gets the same one that supplied
    // the resize mode.
    network.build(camera, NeuralNetwork::Model(archive), capability);
    return finishBuild(depth, camera);
}

std::shared_ptr<SpatialDetectionNetwork> SpatialDetectionNetwork::build(const std::shared_ptr<Camera>& camera,
                                                                        const DepthSource& depth,
                                                                        const NeuralNetwork::Model& model,
                                                                        const ImgFrameCapability& capability) {
    // Checked first, so a group without its network child fails with a named error and not on a
    // null dereference.
    auto& network = requireChild(neuralNetwork, Name, "neuralNetwork");
    // The argument is const, so the undistortion setting is filled in on a copy.
    ImgFrameCapability requested = capability;
    if(!requested.enableUndistortion) requested.enableUndistortion = true;
    // The model goes to the network as it came; finishBuild() later reads the resolved archive
    // back from it.
    network.build(camera, model, requested);
    return finishBuild(depth, camera);
}

// Common end of both build() overloads. They have already checked and built the network child,
// which is why it is dereferenced here without another check.
std::shared_ptr<SpatialDetectionNetwork> SpatialDetectionNetwork::finishBuild(const DepthSource& depth, const std::shared_ptr<Camera>& camera) {
    const auto archive = neuralNetwork->getNNArchive();
    if(!archive) throw std::runtime_error("NeuralNetwork NNArchive is not set after build.");
    // The parser gets the archive the network ended up with, so both work from the same model
    // description.
    requireChild(detectionParser, Name, "detectionParser").setNNArchive(archive->get());
    // Alignment follows the network's build because it links the frames the network passes
    // through.
    alignDepth(depth, camera);
    // Hands back this same group for chaining; shared_from_this() needs the group to be owned by a
    // shared_ptr already.
    return std::static_pointer_cast<SpatialDetectionNetwork>(shared_from_this());
}

NNArchive SpatialDetectionNetwork::decodeModel(const NeuralNetwork::Model& model) {
    // The lambda provides the way to turn a model zoo description into an archive, which needs
    // this group's device.
    return zel::detail::archiveForModel(model, "SpatialDetectionNetwork", [this](NNModelDescription& description) { return createNNArchive(description); });
}

NNArchive SpatialDetectionNetwork::createNNArchive(NNModelDescription& description) {
    return zel::detail::zooArchive(description, getDevice(), "Device is not set.", "Model from zoo is not NNArchive - it needs to be a NNArchive to use build(Camera, NNModelDescription, float) method");
}

void SpatialDetectionNetwork::alignDepth(const DepthSource& depth, const std::shared_ptr<Camera>& camera) {
    // std::visit on a variant without a value would throw std::bad_variant_access, so this case
    // gets a readable error first.
    if(depth.valueless_by_exception()) throwToFUnsupported();
    // The type held in the variant picks the alignDepthImpl() overload at compile time, so a new
    // kind of depth source needs an overload of its own.
    std::visit([&](const auto& source) { alignDepthImpl(source, camera); }, depth);
}

// The camera is unused here: this source is told to align to the frames passed through by the
// network.
void SpatialDetectionNetwork::alignDepthImpl(const std::shared_ptr<Depth>& depth, const std::shared_ptr<Camera>&) {
    // The group wires itself on the first access to its depth output, so the alignment comes first.
    depth->setAlignTo(neuralNetwork->passthrough);
    depth->depth().link(spatialLocationCalculator->inputDepth);
}

void SpatialDetectionNetwork::alignDepthImpl(const std::shared_ptr<StereoDepth>& stereo, const std::shared_ptr<Camera>& camera) {
    const auto device = getDevice();
    // With no device there is no platform to choose by, so stereo is aligned to the camera's
    // socket and not to the network's frames.
    if(!device) {
        stereo->depth.link(spatialLocationCalculator->inputDepth);
        stereo->setDepthAlign(camera->getBoardSocket());
        return;
    }
    switch(device->getPlatform()) {
        // Here stereo does the alignment itself: it receives the network's frames as the target
        // and its depth goes straight to the calculator.
        case Platform::QEL2:
            neuralNetwork->passthrough.link(stereo->inputAlignTo);
            stereo->depth.link(spatialLocationCalculator->inputDepth);
            return;
        case Platform::QEL4:
            // On this platform the depth takes a detour through the alignment child.
            alignThroughImageAlign(stereo->depth);
            return;
        default:
            // Thrown before a depth link is made.
            throw std::runtime_error("Unsupported platform");
    }
}

void SpatialDetectionNetwork::alignDepthImpl(const std::shared_ptr<NeuralDepth>& neural, const std::shared_ptr<Camera>&) {
    const auto device = getDevice();
    // The device is checked before its platform is read, and both checks come before the links, so
    // a refused source leaves no depth wiring behind.
    if(!device) throw std::runtime_error("Device is not set.");
    if(device->getPlatform() != Platform::QEL4) throw std::runtime_error("NeuralDepth with SpatialDetectionNetwork is only supported on QEL4 platforms");
    alignThroughImageAlign(neural->depth);
}

// The overload has to exist for std::visit to compile with ToF among the sources; the refusal
// itself comes at run time.
void SpatialDetectionNetwork::alignDepthImpl(const std::shared_ptr<ToF>&, const std::shared_ptr<Camera>&) {
    throwToFUnsupported();
}

void SpatialDetectionNetwork::alignThroughImageAlign(Output& depth) {
    // The constructor makes this child only when it already knows a QEL4 device; otherwise it is
    // made on first need.
    if(!depthAlign) makeDepthAlign();
    // The first dereference goes through the unique_ptr to the Subnode, the second from there to
    // the ImageAlign node.
    auto& align = **depthAlign;
    // Depth is the image to be warped and the network's passthrough the target, so the calculator
    // receives depth that matches the frames the detections were found in.
    depth.link(align.input);
    neuralNetwork->passthrough.link(align.inputAlignTo);
    align.outputAligned.link(spatialLocationCalculator->inputDepth);
}

void SpatialDetectionNetwork::setConfidenceThreshold(float threshold) {
    // The threshold lives in the parser alone; the group's properties hold no copy, and the getter
    // asks the parser too.
    requireChild(detectionParser, Name, "detectionParser").setConfidenceThreshold(threshold);
}
float SpatialDetectionNetwork::getConfidenceThreshold() const {
    return requireChild(detectionParser, Name, "detectionParser").getConfidenceThreshold();
}
std::optional<std::vector<std::string>> SpatialDetectionNetwork::getClasses() const {
    return requireChild(detectionParser, Name, "detectionParser").getClasses();
}

// Without children these write the group's own settings only, checked as the calculator would check them.
void SpatialDetectionNetwork::setBoundingBoxScaleFactor(float factor) {
    if(auto* config = calculatorConfig()) {
        // The configuration comes before the property, so a factor it refuses by throwing does not
        // reach the group's properties.
        config->setBoundingBoxScaleFactor(factor);
    } else if(!(factor > 0.0f)) {
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // factors.
        throw std::invalid_argument("Scale factor must be larger than 0.");
    }
    properties.detectedBBScaleFactor = factor;
}

// Property and calculator configuration are written together so that they do not drift apart.
void SpatialDetectionNetwork::setSpatialCalculationAlgorithm(SpatialLocationCalculatorAlgorithm algorithm) {
    properties.calculationAlgorithm = algorithm;
    if(auto* config = calculatorConfig()) config->setCalculationAlgorithm(algorithm);
}

void SpatialDetectionNetwork::setSpatialCalculationStepSize(int stepSize) {
    properties.stepSize = stepSize;
    if(auto* config = calculatorConfig()) {
        config->setStepSize(stepSize);
    } else if(stepSize != -1 && stepSize <= 0) {
        // With no calculator child, -1 and 4 pass, while 0 and -2 end here.
        throw std::invalid_argument("Step size must be -1 (AUTO) or a positive integer.");
    }
}

void SpatialDetectionNetwork::setDepthLowerThreshold(std::uint32_t lowerThreshold) {
    properties.depthThresholds.lowerThreshold = lowerThreshold;
    // The configuration's upper bound stays, as setDepthUpperThreshold keeps its lower one.
    if(auto* config = calculatorConfig()) config->setDepthThresholds(lowerThreshold, config->getDepthThresholds().second);
}

// The calculator takes both bounds in one call, so the lower one is read back first: with 100 to
// 5000 in force, a new upper bound of 3000 gives 100 to 3000.
void SpatialDetectionNetwork::setDepthUpperThreshold(std::uint32_t upperThreshold) {
    properties.depthThresholds.upperThreshold = upperThreshold;
    if(auto* config = calculatorConfig()) config->setDepthThresholds(config->getDepthThresholds().first, upperThreshold);
}

// This and the other inference settings are passed on to the network child; requireChild() turns a
// missing child into an error that names it.
void SpatialDetectionNetwork::setNumPoolFrames(int numFrames) {
    requireChild(neuralNetwork, Name, "neuralNetwork").setNumPoolFrames(numFrames);
}
void SpatialDetectionNetwork::setNumInferenceThreads(int numThreads) {
    requireChild(neuralNetwork, Name, "neuralNetwork").setNumInferenceThreads(numThreads);
}
void SpatialDetectionNetwork::setNumNCEPerInferenceThread(int numNCEPerThread) {
    requireChild(neuralNetwork, Name, "neuralNetwork").setNumNCEPerInferenceThread(numNCEPerThread);
}
void SpatialDetectionNetwork::setNumShavesPerInferenceThread(int numShavesPerThread) {
    requireChild(neuralNetwork, Name, "neuralNetwork").setNumShavesPerInferenceThread(numShavesPerThread);
}
void SpatialDetectionNetwork::setBackend(const std::string& backend) {
    requireChild(neuralNetwork, Name, "neuralNetwork").setBackend(backend);
}
void SpatialDetectionNetwork::setBackendProperties(const std::map<std::string, std::string>& backendProperties) {
    requireChild(neuralNetwork, Name, "neuralNetwork").setBackendProperties(backendProperties);
}
int SpatialDetectionNetwork::getNumInferenceThreads() const {
    return requireChild(neuralNetwork, Name, "neuralNetwork").getNumInferenceThreads();
}

void SpatialDetectionNetwork::setBlob(const OpenVINO::Blob& blob) {
    // The network is given a copy of its own, which leaves the caller's blob intact for the parser
    // on the next line.
    requireChild(neuralNetwork, Name, "neuralNetwork").setBlob(OpenVINO::Blob(blob));
    requireChild(detectionParser, Name, "detectionParser").setBlob(blob);
}
void SpatialDetectionNetwork::setBlob(const std::filesystem::path& path) {
    requireChild(neuralNetwork, Name, "neuralNetwork").setBlob(path);
    requireChild(detectionParser, Name, "detectionParser").setBlob(path);
}
void SpatialDetectionNetwork::setBlobPath(const std::filesystem::path& path) {
    requireChild(neuralNetwork, Name, "neuralNetwork").setBlobPath(path);
    requireChild(detectionParser, Name, "detectionParser").setBlobPath(path);
}
// Network and parser must describe the same model, so both get the path; setting one alone would
// leave the parser reading another model's outputs.
void SpatialDetectionNetwork::setModelPath(const std::filesystem::path& path) {
    requireChild(neuralNetwork, Name, "neuralNetwork").setModelPath(path);
    requireChild(detectionParser, Name, "detectionParser").setModelPath(path);
}

// The description is taken by value, so filling in the platform does not alter the caller's
// object.
void SpatialDetectionNetwork::setFromModelZoo(NNModelDescription description, bool useCached) {
    // A platform named by the caller is kept, and no device is needed then; the device is asked
    // only when the field is empty.
    if(description.platform.empty()) {
        const auto device = getDevice();
        if(!device) throw std::runtime_error("Device is not set. Use setDevice(...) first.");
        description.platform = device->getPlatformAsString();
    }
    // The path found goes through setModelPath() and so reaches both children.
    setModelPath(getModelFromZoo(description, useCached, "", "", "none"));
}

void SpatialDetectionNetwork::setNNArchive(const NNArchive& archive) {
    // The lambda is written here so that __LINE__ gives this setter's line in the error.
    detail::setArchiveModel(*this, archive, [] { throwNestedArchive(__LINE__); });
}

void SpatialDetectionNetwork::setNNArchive(const NNArchive& archive, int numShaves) {
    detail::setSuperblobArchiveModel(*this, archive, numShaves, [] { throwNestedArchive(__LINE__); });
}

void SpatialDetectionNetwork::setNNArchiveBlob(const NNArchive& archive) {
    // The type is checked before either child is touched, so an archive of the wrong kind changes
    // nothing.
    if(archive.getModelType() != model::ModelType::BLOB) throw std::runtime_error("NNArchive type is not BLOB");
    requireChild(detectionParser, Name, "detectionParser").setNNArchive(archive);
    requireChild(neuralNetwork, Name, "neuralNetwork").setNNArchive(archive);
}

void SpatialDetectionNetwork::setNNArchiveSuperblob(const NNArchive& archive, int numShaves) {
    if(archive.getModelType() != model::ModelType::SUPERBLOB) throw std::runtime_error("NNArchive type is not SUPERBLOB");
    requireChild(detectionParser, Name, "detectionParser").setNNArchive(archive);
    // The shave count matters to the network alone; the parser above needs just the archive.
    requireChild(neuralNetwork, Name, "neuralNetwork").setNNArchive(archive, numShaves);
}

void SpatialDetectionNetwork::setNNArchiveOther(const NNArchive& archive) {
    const auto type = archive.getModelType();
    // Two kinds are accepted: DLC and OTHER pass, while BLOB and SUPERBLOB are refused here and
    // have their own setters.
    if(type != model::ModelType::DLC && type != model::ModelType::OTHER) throw std::runtime_error("NNArchive type is not DLC or OTHER");
    requireChild(detectionParser, Name, "detectionParser").setNNArchive(archive);
    requireChild(neuralNetwork, Name, "neuralNetwork").setNNArchive(archive);
}

}  // namespace node
}  // namespace zel
