// The PointCloud node: ports and settings, the stream records, the coordinate transformation of each
// stream and the host run loop that turns synchronised groups into clouds.
#include "zelvio/pipeline/node/PointCloud.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "pipeline/node/host/pointcloud/CloudLayout.hpp"
#include "pipeline/node/host/pointcloud/PointCloudEngine.hpp"
#include "pipeline/node/host/pointcloud/PointCloudTransform.hpp"
#include "zelvio/calibration/MultiDeviceCalibrationHandler.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"

namespace zel {
namespace node {

// The engine under the nested name that State and the stream records point to. It adds nothing of
// its own, so the node calls the engine's interface directly.
class PointCloud::Impl : public engine::PointCloudEngine {};

// Everything the node keeps between groups. The warning flags live here rather than in
// processGroup so that a condition that lasts for many groups is logged once and not per group.
struct PointCloud::State {
    // Engine of the default stream. Named streams bring their own engine in their record, and
    // getImpl chooses between the two.
    std::unique_ptr<Impl> impl = std::make_unique<Impl>();
    bool runOnHost = true;
    // Set while the streams disagree on the target system and cleared when they agree again, so
    // each new spell of disagreement is reported once.
    bool targetMismatchWarned = false;
    bool initFailureLogged = false;
    // Sum of the compute times since the last average was logged; processGroup resets it together
    // with the group count, because the average is their quotient.
    double computeTimeTotalMs = 0.0;
    std::uint32_t computedGroupCount = 0;
    // This flag and the next are never cleared, so their warnings appear at most once in the life
    // of the node.
    bool colorWarningLogged = false;
    bool widthWarningLogged = false;
    // Keyed by stream name, with the empty name for the default stream. Map entries keep their
    // address when others are added, which computeStreams relies on when it collects pointers to
    // several records.
    std::map<std::string, DepthStream> streams;
    // Calibrations set by hand through setDeviceCalibration; getCalibrationFor looks here before
    // it asks a device or the pipeline.
    std::map<std::string, CalibrationHandler> deviceCalibrations;
};

namespace {

using Matrix4 = Extrinsics::Matrix4x4;

constexpr const char* kDepthKey = "depth";
constexpr const char* kColorKey = "color";
constexpr std::size_t kNamedKeyPrefix = 6;  // "depth/" and "color/"

using engine::fromRows;
using engine::invertRigid;
using engine::multiply;
using engine::toRows;

Matrix4 identity() {
    return engine::identityMatrix();
}

std::string describe(const Extrinsics& e) {
    return "device '" + e.toDeviceId + "' socket " + toString(e.toCameraSocket);
}

// "depth" is the default stream, "depth/<name>" a named one; anything else is no depth key.
std::optional<std::string> depthStreamName(const std::string& key) {
    if(key == kDepthKey) return std::string();
    // The strict size test rejects a bare prefix: "depth/left" gives "left", while "depth/" gives
    // no name instead of a second spelling of the default stream.
    if(key.size() > kNamedKeyPrefix && key.compare(0, kNamedKeyPrefix, "depth/") == 0) return key.substr(kNamedKeyPrefix);
    return std::nullopt;
}

// Host queues and links to other nodes both count as consumers. The run loop uses this to idle
// when nobody reads the cloud, and processGroup to skip the depth passthrough.
bool hasConsumer(const Node::Output& output) {
    return !output.getQueueConnections().empty() || !output.getConnections().empty();
}

double millisecondsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

std::uint64_t bytesOf(const ImgFrame& frame, std::uint64_t bytesPerPixel) {
    // The width is widened before the multiplication, so the product is formed in 64 bits. A
    // 640x400 frame at 2 bytes a pixel gives 512000.
    return static_cast<std::uint64_t>(frame.getWidth()) * frame.getHeight() * bytesPerPixel;
}

}  // namespace

// Defined here and not in the header because the record owns an Impl, which is a complete type
// only in this file. The move constructor is what lets getDepthStream build a record first and
// then place it in the map.
PointCloud::DepthStream::DepthStream() = default;
PointCloud::DepthStream::DepthStream(DepthStream&&) noexcept = default;
PointCloud::DepthStream::~DepthStream() = default;

// The node edits its own shared copy of the configuration from here on; getProperties copies it
// back into the properties.
PointCloud::PointCloud() : initialConfig(std::make_shared<PointCloudConfig>(properties.initialConfig)), state_(std::make_unique<State>()) {}

PointCloud::PointCloud(std::unique_ptr<PointCloudProperties> props)
    : DeviceNodeCRTP(std::move(props)), initialConfig(std::make_shared<PointCloudConfig>(properties.initialConfig)), state_(std::make_unique<State>()) {}

PointCloud::~PointCloud() = default;

// Inputs.

std::string PointCloud::getDepthInputKey(const std::string& streamName) {
    return streamName.empty() ? kDepthKey : std::string(kDepthKey) + "/" + streamName;
}

std::string PointCloud::getColorInputKey(const std::string& streamName) {
    return streamName.empty() ? kColorKey : std::string(kColorKey) + "/" + streamName;
}

Node::Input& PointCloud::getSyncInput(const std::string& key) {
    // An existing input is returned untouched, so queue settings changed by the caller survive
    // later lookups. Only the first request for a key creates the input and gives it the
    // non-blocking queue of four.
    if(syncInputs.has(key)) return syncInputs[key];
    Input& input = syncInputs[key];
    input.setBlocking(false);
    input.setMaxSize(4);
    return input;
}

Node::Input& PointCloud::getDepthInput(const std::string& streamName) {
    return getSyncInput(getDepthInputKey(streamName));
}

Node::Input& PointCloud::getColorInput(const std::string& streamName) {
    return getSyncInput(getColorInputKey(streamName));
}

std::vector<std::string> PointCloud::getDepthInputNames() const {
    // The set sorts the names and drops colour inputs, whose keys are no depth keys. Inputs
    // "depth/right", "color/right" and "depth" give the empty name followed by "right".
    std::set<std::string> names;
    for(const auto& entry : syncInputs) {
        if(auto name = depthStreamName(entry.first.second)) names.insert(*name);
    }
    return {names.begin(), names.end()};
}

// Settings.

void PointCloud::setNumFramesPool(int numFramesPool) {
    properties.numFramesPool = numFramesPool;
}

// The stored thread count is left alone, but getNumThreads reports 1 as long as this method is
// selected.
void PointCloud::useCPU() {
    properties.computeMethod = PointCloudProperties::ComputeMethod::CPU;
}

void PointCloud::useCPUMT(unsigned int numThreads) {
    properties.computeMethod = PointCloudProperties::ComputeMethod::CPU_MT;
    // Zero is raised to one thread. The method stays CPU_MT even for a count of one, unlike in
    // setNumThreads, which then selects plain CPU.
    properties.numThreads = numThreads == 0 ? 1 : numThreads;
}

void PointCloud::useGPU(unsigned int device) {
    properties.computeMethod = PointCloudProperties::ComputeMethod::GPU;
    properties.gpuDevice = device;
}

PointCloud& PointCloud::setNumThreads(unsigned int numThreads) {
    // Stored first, so the count stays even when the stored method turns out invalid.
    properties.numThreads = numThreads == 0 ? 1 : numThreads;
    // With the GPU selected only the count is remembered; it comes into force when setBackend
    // returns to the CPU. On the CPU the count also picks the method: 4 selects CPU_MT, 1 or 0
    // selects CPU.
    if(getBackend() == ImageManipBackend::CPU) {
        properties.computeMethod = properties.numThreads > 1 ? PointCloudProperties::ComputeMethod::CPU_MT : PointCloudProperties::ComputeMethod::CPU;
    }
    return *this;
}

// Plain CPU always counts as one thread, whatever count is stored. For the other methods the
// stored count is reported, with zero read as one because properties can be passed in from outside
// without going through the setters.
unsigned int PointCloud::getNumThreads() const {
    if(properties.computeMethod == PointCloudProperties::ComputeMethod::CPU) return 1;
    return properties.numThreads == 0 ? 1 : properties.numThreads;
}

ImageManipBackend PointCloud::getBackend() const {
    switch(properties.computeMethod) {
        case PointCloudProperties::ComputeMethod::CPU:
        case PointCloudProperties::ComputeMethod::CPU_MT:
            return ImageManipBackend::CPU;
        case PointCloudProperties::ComputeMethod::GPU:
            return ImageManipBackend::GPU;
    }
    // Reached only when the stored value is none of the enumerators, for example after a cast from
    // a raw number.
    throw std::invalid_argument("Unknown PointCloud compute method");
}

PointCloud& PointCloud::setBackend(ImageManipBackend backend) {
    // The checks work on the raw value so that a number outside the enumeration is rejected before
    // any property changes.
    const auto value = static_cast<std::uint8_t>(backend);
    if(value > 3) throw std::invalid_argument("Unknown PointCloud backend");
    if(value == 1) throw std::invalid_argument("PointCloud does not support the HW backend");
    if(value == 2 || value == 3) {
        // Both remaining values lead to the one GPU method, on the device index that is already
        // stored.
        useGPU(properties.gpuDevice);
    } else if(properties.computeMethod == PointCloudProperties::ComputeMethod::GPU) {
        // The method must leave GPU before setNumThreads is called, since that function changes
        // the method only when getBackend says CPU. With 4 threads stored, the result is CPU_MT
        // with 4 threads. A node already on the CPU is left as it is.
        properties.computeMethod = PointCloudProperties::ComputeMethod::CPU;
        setNumThreads(properties.numThreads);
    }
    return *this;
}

void PointCloud::setRunOnHost(bool runOnHost) {
    state_->runOnHost = runOnHost;
}

bool PointCloud::runOnHost() const {
    return state_->runOnHost;
}

// This and the overloads below write to initialConfig, the object that run starts with. A
// configuration received on inputConfig takes its place for the groups that follow.
void PointCloud::setTargetCoordinateSystem(CameraBoardSocket socket) {
    initialConfig->setTargetCoordinateSystem(socket);
}
void PointCloud::setTargetCoordinateSystem(HousingCoordinateSystem housing) {
    initialConfig->setTargetCoordinateSystem(housing);
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void PointCloud::setTargetCoordinateSystem(CameraBoardSocket socket, bool useSpecTranslation) {
    initialConfig->setTargetCoordinateSystem(socket, useSpecTranslation);
}
void PointCloud::setTargetCoordinateSystem(HousingCoordinateSystem housing, bool useSpecTranslation) {
    initialConfig->setTargetCoordinateSystem(housing, useSpecTranslation);
}
#pragma GCC diagnostic pop
void PointCloud::setTargetCoordinateSystem(const std::string& deviceId, CameraBoardSocket socket) {
    initialConfig->setTargetCoordinateSystem(deviceId, socket);
}
void PointCloud::setTargetCoordinateSystem(const std::string& deviceId, HousingCoordinateSystem housing) {
    initialConfig->setTargetCoordinateSystem(deviceId, housing);
}

void PointCloud::setDeviceCalibration(const std::string& deviceId, const CalibrationHandler& calibration) {
    state_->deviceCalibrations.insert_or_assign(deviceId, calibration);
    // The transformation of a stream is computed only on initialisation, so every record is marked
    // to have the next group that contains it pick up the new calibration.
    for(auto& entry : state_->streams) entry.second.initialized = false;
}

PointCloudProperties& PointCloud::getProperties() {
    const auto device = getDevice();
    // The platform limit matters only for a node that runs on the device, so a host node passes,
    // as does one without a device.
    if(device && !runOnHost() && device->getPlatform() == Platform::QEL2) {
        throw std::runtime_error("PointCloud node is not supported on QEL2 devices. Use setRunOnHost(true) instead.");
    }
    // The setters change initialConfig and not the properties, so the copy has to be made on each
    // call for the caller to see the current settings.
    properties.initialConfig = *initialConfig;
    return properties;
}

// Build.

void PointCloud::buildInternal() {
    // The subnode delivers the groups that run reads from inSync. It starts out on the device;
    // buildStage1 may still move it to the host.
    sync->out.link(inSync);
    sync->setRunOnHost(false);
    inputDepth.setBlocking(false);
    inputDepth.setMaxSize(4);
    inSync.setBlocking(false);
    inSync.setMaxSize(4);
}

void PointCloud::buildStage1() {
    DeviceNode::buildStage1();
    // A set, so that several streams from one device count once; inputs without a known source
    // device are passed over.
    std::set<Device*> devices;
    for(const auto& entry : syncInputs.getSourceDevices()) {
        if(entry.second) devices.insert(entry.second.get());
    }
    // One device cannot see the frames of another, so groups across devices have to be formed on
    // the host. A Sync that is already there, or whose timestamp source was chosen explicitly, is
    // left as configured.
    if(devices.size() > 1 && !sync->runOnHost() && sync->getTimestampSource() == SyncProperties::TimestampSource::DEFAULT) {
        logger->info("PointCloud: depth streams come from {} devices, running the Sync subnode on the host", devices.size());
        sync->setRunOnHost(true);
    }
}

// Stream records and engines.

PointCloud::DepthStream& PointCloud::getDepthStream(const std::string& name) {
    // Records are created on first use, also in the middle of a run. A named stream that first
    // appears then gets its compute settings right here, because run applies them only to the
    // records that exist when it starts.
    auto it = state_->streams.find(name);
    if(it != state_->streams.end()) return it->second;
    DepthStream stream;
    if(!name.empty()) {
        stream.impl = std::make_unique<Impl>();
        applyComputeSettings(*stream.impl);
    }
    return state_->streams.emplace(name, std::move(stream)).first->second;
}

PointCloud::Impl& PointCloud::getImpl(DepthStream& stream) {
    // A record without an engine is the default stream and falls back to the node's engine. No two
    // names share an engine, which is what allows computeStreams to run streams in parallel.
    return stream.impl ? *stream.impl : *state_->impl;
}

std::shared_ptr<PointCloudGpuBackend> PointCloud::createGpuBackend(unsigned int, std::shared_ptr<spdlog::logger>) {
    // No backend is supplied here. applyComputeSettings hands the result to useGPU, and an
    // exception from either step ends in the CPU fallback.
    return nullptr;
}

void PointCloud::applyComputeSettings(Impl& impl) {
    impl.setLogger(logger);
    switch(properties.computeMethod) {
        case PointCloudProperties::ComputeMethod::CPU_MT:
            impl.useCPUMT(properties.numThreads);
            break;
        case PointCloudProperties::ComputeMethod::GPU:
            // A GPU that cannot be set up does not stop the node: the failure is logged and this
            // engine computes on the CPU. The stored method stays GPU, so code that needs the
            // truth asks the engine through usesGPU.
            try {
                auto backend = createGpuBackend(properties.gpuDevice, logger);
                impl.useGPU(properties.gpuDevice, std::move(backend));
                logger->info("PointCloud: computing on GPU device {}", properties.gpuDevice);
            } catch(const std::exception& e) {
                logger->warn("PointCloud: GPU compute requested but not available ({}) -- falling back to CPU", e.what());
                impl.useCPU();
            }
            break;
        case PointCloudProperties::ComputeMethod::CPU:
            impl.useCPU();
            break;
    }
}

// Checks of a group's frames.

std::vector<PointCloud::StreamFrames> PointCloud::collectStreamFrames(const MessageGroup& group) {
    // Depth frames are gathered first and colour is attached afterwards by name, so the pairing
    // does not depend on the order of the messages. An empty result means that the whole group is
    // to be skipped.
    std::vector<StreamFrames> streams;
    for(const auto& [key, message] : group.group) {
        const auto name = depthStreamName(key);
        if(!name) continue;
        auto depth = std::dynamic_pointer_cast<ImgFrame>(message);
        if(!depth) {
            logger->warn("PointCloud: failed to extract depth frame '{}' from MessageGroup -- skipping", key);
            // One bad depth entry drops the group, including streams already collected, so a
            // merged cloud is never built from part of its streams.
            return {};
        }
        streams.push_back({*name, std::move(depth), nullptr});
    }
    for(auto& stream : streams) {
        // The stream name gives the colour key: "depth/left" looks for "color/left", and "depth"
        // for "color". A missing message or one that is no image leaves the colour null, and the
        // stream still counts as depth only.
        const auto it = group.group.find(getColorInputKey(stream.name));
        if(it != group.group.end()) stream.color = std::dynamic_pointer_cast<ImgFrame>(it->second);
    }
    return streams;
}

bool PointCloud::isValidDepthFrame(const ImgFrame& depth) {
    const std::uint64_t expected = bytesOf(depth, 2);
    const std::uint64_t size = depth.getData().size();
    // The size must match exactly, so a frame with padded rows is refused as well as a short one:
    // 640x400 needs 512000 bytes.
    if(depth.getType() == ImgFrame::Type::RAW16 && size == expected) return true;
    logger->warn("PointCloud: unexpected depth frame (type={}, size={}, expected {} bytes for {}x{} RAW16) -- skipping frame",
                 static_cast<int>(depth.getType()),
                 size,
                 expected,
                 depth.getWidth(),
                 depth.getHeight());
    return false;
}

bool PointCloud::canColorize(const ImgFrame& depth, const ImgFrame& color) {
    // Colour is taken pixel for pixel from the same position as depth, so the two sizes have to be
    // equal; nothing is rescaled here. A refusal costs only the colour, not the cloud.
    if(color.getWidth() != depth.getWidth() || color.getHeight() != depth.getHeight()) {
        logger->warn("PointCloud: color frame size ({}x{}) does not match depth ({}x{}) -- skipping colorization",
                     color.getWidth(),
                     color.getHeight(),
                     depth.getWidth(),
                     depth.getHeight());
        return false;
    }
    if(color.getType() != ImgFrame::Type::RGB888i) {
        logger->warn("PointCloud: color frame type ({}) is not RGB888i -- skipping colorization", static_cast<int>(color.getType()));
        return false;
    }
    // The engine reads three bytes a pixel: a short payload would be read past its end.
    if(color.getData().size() < bytesOf(color, 3)) {
        logger->warn("PointCloud: color frame holds {} bytes, fewer than the {} of {}x{} RGB888i -- skipping colorization",
                     color.getData().size(),
                     bytesOf(color, 3),
                     color.getWidth(),
                     color.getHeight());
        return false;
    }
    return true;
}

// Stream initialisation and coordinate transformation.

void PointCloud::initialize(DepthStream& stream, const ImgFrame& depth, const PointCloudConfig& config) {
    logger->debug("PointCloud::initialize() called");
    Impl& impl = getImpl(stream);
    impl.setLogger(logger);
    // The unit has to be set before setCoordinateTransformation, which reads it back from the
    // engine so that translations and points share one unit.
    impl.setLengthUnit(config.getLengthUnit());
    const auto k = depth.transformation.getIntrinsicMatrix();
    logger->debug("Setting intrinsics: fx={}, fy={}, cx={}, cy={}, size={}x{}", k[0][0], k[1][1], k[0][2], k[1][2], depth.getWidth(), depth.getHeight());
    impl.setIntrinsics(k[0][0], k[1][1], k[0][2], k[1][2], depth.getWidth(), depth.getHeight());
    impl.setDistortion(depth.transformation.getDistortionModel(), depth.transformation.getDistortionCoefficients());
    setCoordinateTransformation(stream, depth, config);
    // Set last: if a step above throws, the record stays uninitialised and the next group tries
    // again.
    stream.initialized = true;
    logger->info("PointCloud::initialize() completed");
}

void PointCloud::setCoordinateTransformation(DepthStream& stream, const ImgFrame& depth, const PointCloudConfig& config) {
    Impl& impl = getImpl(stream);
    engine::TransformSources sources;
    // Both callbacks may throw when a calibration cannot be found. The exception leaves through
    // streamTransform and ends up in processGroup, which logs it and drops the group.
    sources.calibrationFor = [this](const std::string& deviceId) { return getCalibrationFor(deviceId); };
    sources.toDeviceOrigin = [this](const std::string& refDeviceId, CameraBoardSocket refSocket, const std::string& targetDeviceId, CameraBoardSocket& targetSocket,
                                    LengthUnit unit) { return getReferenceToDeviceOrigin(refDeviceId, refSocket, targetDeviceId, targetSocket, unit); };
    auto result = engine::streamTransform(depth, config, impl.getLengthUnit(), getReferenceDeviceId(depth.transformation.getExtrinsics()), sources, *logger);
    // Written only now: a failure above leaves the stream's previous state in force.
    stream.targetExtrinsics = std::move(result.targetExtrinsics);
    stream.outputExtrinsics = std::move(result.outputExtrinsics);
    if(result.applied) {
        impl.setExtrinsics(toRows(*result.applied));
    } else {
        // The engine outlives a change of configuration, so a matrix from an earlier
        // initialisation must be removed when none is needed now.
        impl.clearExtrinsics();
    }
}

// Gives the matrix from the reference camera to a camera of the target device by way of the origin
// that both share in the multi-device calibration. The caller does not choose the target camera:
// targetSocketOut is set to the one by which the calibration knows the target device.
Matrix4 PointCloud::getReferenceToDeviceOrigin(
    const std::string& refDeviceId, CameraBoardSocket refSocket, const std::string& targetDeviceId, CameraBoardSocket& targetSocketOut, LengthUnit unit) {
    const auto graph = getParentPipeline().getMultiDeviceCalibration();
    if(!graph) {
        throw std::runtime_error("PointCloud: the target coordinate system lives on device '" + targetDeviceId + "' while the depth frame is expressed relative to device '"
                                 + refDeviceId
                                 + "'. Transforming between devices requires a multi-device calibration on the pipeline (Pipeline::setMultiDeviceCalibration) "
                                   "that connects both devices.");
    }
    const beta::MultiDeviceCalibrationHandler handler(*graph);
    const auto refGraphSocket = handler.getDeviceSocket(refDeviceId);
    const auto targetGraphSocket = handler.getDeviceSocket(targetDeviceId);
    if(!refGraphSocket || !targetGraphSocket) {
        const std::string& missing = refGraphSocket ? targetDeviceId : refDeviceId;
        throw std::runtime_error("PointCloud: device '" + missing + "' is not part of the multi-device calibration of the pipeline, so the point cloud cannot be transformed from device '"
                                 + refDeviceId + "' to device '" + targetDeviceId + "'.");
    }
    const auto refToOrigin = handler.getExtrinsicsToOrigin(refDeviceId, *refGraphSocket);
    const auto targetToOrigin = handler.getExtrinsicsToOrigin(targetDeviceId, *targetGraphSocket);
    // Both chains must end at the same device and the same socket. Two devices in separate,
    // unconnected parts of the calibration each have an origin, but no path between them.
    if(!refToOrigin || !targetToOrigin || refToOrigin->toDeviceId != targetToOrigin->toDeviceId || refToOrigin->toCameraSocket != targetToOrigin->toCameraSocket) {
        throw std::runtime_error("PointCloud: devices '" + refDeviceId + "' and '" + targetDeviceId
                                 + "' are not connected by the multi-device calibration of the pipeline, so the point cloud cannot be transformed between them.");
    }
    Matrix4 bridge = identity();
    // The calibration knows each device by one socket. If the depth is relative to another camera
    // of that device, the device's own calibration supplies the missing step; otherwise the
    // identity stays.
    if(refSocket != *refGraphSocket) bridge = fromRows(getCalibrationFor(refDeviceId).getCameraExtrinsics(refSocket, *refGraphSocket, false, unit));
    const Matrix4 a = refToOrigin->getTransformationMatrix(false, unit);
    const Matrix4 bInverse = invertRigid(targetToOrigin->getTransformationMatrix(false, unit));
    targetSocketOut = *targetGraphSocket;
    // Read from right to left: reference camera to the reference device's graph socket, on to the
    // common origin, then through the inverted matrix to the target's graph socket. The order
    // cannot be changed, and all three matrices use the same unit so that their translations add
    // up.
    return multiply(multiply(bInverse, a), bridge);
}

CalibrationHandler PointCloud::getCalibrationFor(const std::string& deviceId) {
    // The lookup goes from specific to general: a calibration set by hand, the node's own device,
    // then the other devices of the pipeline. An empty id means the node's own device, or the
    // pipeline's calibration if the node has none.
    const auto stored = state_->deviceCalibrations.find(deviceId);
    if(stored != state_->deviceCalibrations.end()) return stored->second;
    const auto device = getDevice();
    if(deviceId.empty()) return device ? device->getCalibration() : getParentPipeline().getCalibrationData();
    if(device && device->getDeviceId() == deviceId) return device->getCalibration();
    for(const auto& candidate : getParentPipeline().getDevices()) {
        if(candidate && candidate->getDeviceId() == deviceId) return candidate->getCalibration();
    }
    // A node with a device refuses an unknown id, because another device's calibration would give
    // a wrong transformation. Without a device, the pipeline's calibration data is used for any id
    // not found above.
    if(device) {
        throw std::runtime_error("PointCloud: device '" + deviceId
                                 + "' is not part of the pipeline. Its calibration is required to transform the cloud to a camera or housing coordinate system "
                                   "of that device (set it explicitly with setDeviceCalibration for offline streams).");
    }
    return getParentPipeline().getCalibrationData();
}

std::string PointCloud::getReferenceDeviceId(const Extrinsics& extrinsics) {
    // Extrinsics without a device id are taken as relative to the node's own device. The result is
    // empty when there is none, and getCalibrationFor accepts that.
    if(!extrinsics.toDeviceId.empty()) return extrinsics.toDeviceId;
    if(const auto device = getDevice()) return device->getDeviceId();
    return {};
}

bool PointCloud::hasTransformationChanged(DepthStream& stream, const ImgFrame& depth) {
    if(stream.lastTransformation && stream.lastTransformation->isEqualTransformation(depth.transformation)) return false;
    logger->debug("Frame transformation changed, reinitializing...");
    // The new transformation is stored at once, so a second call with the same frame returns
    // false. The caller must act on the first true by clearing the record's initialized flag.
    stream.lastTransformation = depth.transformation;
    return true;
}

bool PointCloud::haveCommonTargetCoordinateSystem(const std::vector<StreamFrames>& streams) {
    if(streams.empty()) return true;
    // Every stream is compared with the first one only. The output extrinsics are filled in by
    // initialisation, so this has to run after all streams of the group are initialised.
    const DepthStream& first = getDepthStream(streams.front().name);
    for(std::size_t i = 1; i < streams.size(); ++i) {
        const DepthStream& other = getDepthStream(streams[i].name);
        if(first.outputExtrinsics.hasCompatibleCoordinateSystem(other.outputExtrinsics)) continue;
        // The mismatch was already reported, and the group is still refused.
        if(state_->targetMismatchWarned) return false;
        logger->warn(
            "PointCloud: depth stream '{}' is expressed relative to {} while depth stream '{}' is expressed relative to {}. The streams cannot be merged "
            "until they share a target coordinate system (set a multi-device calibration on the pipeline for depth from several devices, or select the "
            "target device explicitly with setTargetCoordinateSystem(deviceId, ...)) -- dropping synced groups",
            getDepthInputKey(streams.front().name),
            describe(first.outputExtrinsics),
            getDepthInputKey(streams[i].name),
            describe(other.outputExtrinsics));
        state_->targetMismatchWarned = true;
        return false;
    }
    if(state_->targetMismatchWarned) {
        logger->info("PointCloud: depth streams share the target coordinate system {} again", describe(first.outputExtrinsics));
        state_->targetMismatchWarned = false;
    }
    return true;
}

// Computation.

namespace {

// One stream on its engine; the colour variant first says when depth and colour do not line up.
void computeOne(spdlog::logger&, PointCloud::Impl& impl, const PointCloud::StreamFrames& frames, bool organized, std::vector<Point3f>& points) {
    impl.computeDepthOnly(frames.depth->getData(), frames.depth->data, organized, points);
}

void computeOne(spdlog::logger& logger, PointCloud::Impl& impl, const PointCloud::StreamFrames& frames, bool organized, std::vector<Point3fRGBA>& points) {
    const ImgFrame& depth = *frames.depth;
    const ImgFrame& color = *frames.color;
    if(!depth.transformation.getExtrinsics().isEqualExtrinsics(color.transformation.getExtrinsics(), 1e-6f)) {
        logger.warn("PointCloud: depth and color extrinsics differ -- colorization may be misaligned");
    }
    if(!depth.transformation.isAlignedTo(color.transformation)) {
        logger.warn("PointCloud: depth and color transformations are not aligned (intrinsics/distortion differ) -- colorization may be misaligned");
    }
    impl.computeColorized(depth.getData(), depth.data, color.getData(), color.data, organized, points);
}

// The pointer argument only selects the overload by point type; callers pass null and it is never
// read. The buffers belong to the record, so each stream writes to its own.
std::vector<Point3f>& outputOf(PointCloud::DepthStream& stream, const Point3f*) {
    return stream.points;
}
std::vector<Point3fRGBA>& outputOf(PointCloud::DepthStream& stream, const Point3fRGBA*) {
    return stream.colorPoints;
}

}  // namespace

// Computes every stream into the buffer of its record, then joins the buffers in stream order into
// one block of bytes. Returns the number of points in the merged cloud. For Point3fRGBA each
// stream must have a colour frame, which processGroup has checked.
template <typename PointT>
std::uint64_t PointCloud::computeStreams(const std::vector<StreamFrames>& streams, bool organized, PointCloudData& cloud) {
    std::vector<DepthStream*> records;
    records.reserve(streams.size());
    bool anyGpu = false;
    for(const auto& frames : streams) {
        records.push_back(&getDepthStream(frames.name));
        // A single engine on the GPU makes the whole group run one stream after another on this
        // thread.
        anyGpu = anyGpu || getImpl(*records.back()).usesGPU();
    }
    auto computeEntry = [&](std::size_t i) {
        computeOne(*logger, getImpl(*records[i]), streams[i], organized, outputOf(*records[i], static_cast<const PointT*>(nullptr)));
    };
    if(streams.size() > 1 && !anyGpu) {
        // Entries 1.. on threads of their own, entry 0 here; all are joined before an error leaves,
        // and the first error in entry order wins.
        std::vector<std::future<void>> tasks;
        // One slot per stream, under the stream's own index, so that threads finishing in a
        // different order cannot change which error is reported.
        std::vector<std::exception_ptr> errors(streams.size());
        try {
            for(std::size_t i = 1; i < streams.size(); ++i) tasks.push_back(std::async(std::launch::async, computeEntry, i));
        } catch(...) {
            // Starting a thread can itself fail. If that happens for entry 2, one task is already
            // in the list, so the error goes to slot 1 + 1 = 2. The started tasks are still joined
            // below.
            errors[tasks.size() + 1] = std::current_exception();
        }
        try {
            computeEntry(0);
        } catch(...) {
            errors[0] = std::current_exception();
        }
        for(std::size_t t = 0; t < tasks.size(); ++t) {
            try {
                // Waits for the task and rethrows what it threw. Task 0 is entry 1, hence the
                // shift by one in the slot.
                tasks[t].get();
            } catch(...) {
                errors[t + 1] = std::current_exception();
            }
        }
        for(const auto& error : errors) {
            if(error) std::rethrow_exception(error);
        }
    } else {
        for(std::size_t i = 0; i < streams.size(); ++i) computeEntry(i);
    }

    std::uint64_t total = 0;
    // The sizes are known only after computing, since an engine decides how many points it writes.
    // For streams of 3 and 5 points the total is 8, and the second block starts at offset 3 *
    // sizeof(PointT).
    for(DepthStream* record : records) total += outputOf(*record, static_cast<const PointT*>(nullptr)).size();
    std::vector<std::uint8_t> bytes(total * sizeof(PointT));
    std::size_t offset = 0;
    for(DepthStream* record : records) {
        const auto& points = outputOf(*record, static_cast<const PointT*>(nullptr));
        // An empty vector may return a null data pointer, which must not be passed to memcpy even
        // for zero bytes.
        if(points.empty()) continue;
        std::memcpy(bytes.data() + offset, points.data(), points.size() * sizeof(PointT));
        offset += points.size() * sizeof(PointT);
    }
    cloud.setData(std::move(bytes));
    cloud.setColor(std::is_same_v<PointT, Point3fRGBA>);
    return total;
}

// The template body is in this source file, so the two point types in use are instantiated here
// for code elsewhere to link against.
template std::uint64_t PointCloud::computeStreams<Point3f>(const std::vector<StreamFrames>&, bool, PointCloudData&);
template std::uint64_t PointCloud::computeStreams<Point3fRGBA>(const std::vector<StreamFrames>&, bool, PointCloudData&);

// The run loop.

std::uint32_t PointCloud::readCalibrationId() {
    // The device's id is used when there is one, otherwise the pipeline's. processGroup compares
    // it with the last known value to notice a new calibration during the run.
    if(const auto device = getDevice()) return device->getProperties().eepromId;
    return getParentPipeline().getEepromId();
}

void PointCloud::run() {
    // Done at the start of the run so that the method chosen last is the one in force. Default
    // records have no engine of their own and are covered by this first call.
    applyComputeSettings(*state_->impl);
    for(auto& entry : state_->streams) {
        if(entry.second.impl) applyComputeSettings(*entry.second.impl);
    }
    logger->info("{} running on {}.", getName(), runOnHost() ? "host" : "device");
    std::uint32_t calibrationId = readCalibrationId();
    // Shares the object with initialConfig. A configuration that arrives later replaces this
    // pointer and leaves the contents of initialConfig alone.
    std::shared_ptr<PointCloudConfig> config = initialConfig;
    while(mainLoop()) {
        if(!hasConsumer(outputPointCloud)) {
            // Without a consumer nothing is read from inSync and nothing is computed. The short
            // sleep keeps the loop from spinning while it still notices a new consumer or a stop.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Taken before the blocking read, so the first interval passed to logTiming includes the
        // wait for a group.
        const auto t0 = std::chrono::steady_clock::now();
        const auto message = inSync.get<ADatatype>();
        const auto group = std::dynamic_pointer_cast<MessageGroup>(message);
        if(!group) continue;
        processGroup(*group, config, calibrationId, t0);
    }
}

// Turns one group into one cloud. The configuration and calibration id are passed by reference
// because a change found here must hold for later groups too. Returns false when the group is
// dropped; nothing has been sent in that case.
bool PointCloud::processGroup(const MessageGroup& group, std::shared_ptr<PointCloudConfig>& config, std::uint32_t& calibrationId, SteadyTime t0) {
    State& s = *state_;
    const auto streams = collectStreamFrames(group);
    if(streams.empty()) {
        logger->warn("PointCloud: no depth frame in MessageGroup -- skipping");
        return false;
    }
    // Does not wait, and takes one configuration per group. It is read only once the group is
    // known to contain depth, and it applies to this same group. Unit and target may differ, so
    // every stream is initialised again.
    if(auto newConfig = inputConfig.tryGet<PointCloudConfig>()) {
        config = std::move(newConfig);
        for(auto& entry : s.streams) entry.second.initialized = false;
    }
    const auto t1 = std::chrono::steady_clock::now();
    const bool organized = config->getOrganized();
    const std::uint32_t newId = readCalibrationId();
    // Only a higher id triggers the work: going from 3 to 4 initialises all streams again, an
    // unchanged id does nothing.
    if(calibrationId < newId) {
        logger->debug("Calibration data changed (ID: {} -> {}), reinitializing...", calibrationId, newId);
        for(auto& entry : s.streams) entry.second.initialized = false;
        calibrationId = newId;
    }

    for(const auto& frames : streams) {
        DepthStream& record = getDepthStream(frames.name);
        // Called for every frame, also when the record is already marked, because the call is what
        // remembers the frame's transformation.
        if(hasTransformationChanged(record, *frames.depth)) record.initialized = false;
        // The engine's geometry must be the frame's: a frame of another size under an equal
        // transformation would otherwise be read with the old row count.
        const Impl& engine = getImpl(record);
        if(engine.getWidth() != frames.depth->getWidth() || engine.getHeight() != frames.depth->getHeight()) record.initialized = false;
        if(!record.initialized) {
            try {
                initialize(record, *frames.depth, *config);
            } catch(const std::exception& e) {
                if(!s.initFailureLogged) {
                    logger->error("PointCloud: cannot initialize depth stream '{}': {} -- dropping synced groups until it succeeds", frames.name, e.what());
                    s.initFailureLogged = true;
                }
                // The record stays uninitialised, so the next group tries again even though its
                // transformation no longer counts as changed.
                return false;
            }
            if(s.initFailureLogged) {
                logger->info("PointCloud: depth stream '{}' initialized", frames.name);
                s.initFailureLogged = false;
            }
        }
        if(!isValidDepthFrame(*frames.depth)) return false;
    }
    // The points are simply appended to each other, which makes sense only in one coordinate
    // system. A single stream has nothing to disagree with.
    if(streams.size() > 1 && !haveCommonTargetCoordinateSystem(streams)) return false;

    bool colorize = true;
    bool anyColour = false;
    for(const auto& frames : streams) {
        if(frames.color) {
            // Checked for each stream even after one has failed, so every unusable colour frame
            // gets its own log entry.
            const bool usable = canColorize(*frames.depth, *frames.color);
            colorize = colorize && usable;
            anyColour = anyColour || usable;
        } else {
            colorize = false;
        }
    }
    // All points of a cloud have one type, so colour is all or nothing. With usable colour for
    // "left" and none for "right", both are computed without colour and this is logged; if no
    // stream has usable colour, it is not.
    if(!colorize && anyColour && !s.colorWarningLogged) {
        logger->warn("PointCloud: not every depth stream has a usable color frame -- the merged point cloud is not colorized");
        s.colorWarningLogged = true;
    }

    auto cloud = std::make_shared<PointCloudData>();
    const ImgFrame& firstDepth = *streams.front().depth;
    cloud->setInstanceNum(firstDepth.getInstanceNum());
    const DepthStream& firstRecord = getDepthStream(streams.front().name);

    const auto tc0 = std::chrono::steady_clock::now();
    const std::uint64_t count = colorize ? computeStreams<Point3fRGBA>(streams, organized, *cloud) : computeStreams<Point3f>(streams, organized, *cloud);
    const auto tc1 = std::chrono::steady_clock::now();
    s.computeTimeTotalMs += millisecondsBetween(tc0, tc1);
    ++s.computedGroupCount;
    // Logs the average after every 30 groups and starts over: 60 ms in total gives 2.00 ms per
    // group. Dropped groups are not counted.
    if(s.computedGroupCount > 29) {
        logger->debug("PointCloud: compute {:.2f} ms per group on average over {} groups ({} streams, {} points, {})",
                      s.computeTimeTotalMs / s.computedGroupCount,
                      s.computedGroupCount,
                      streams.size(),
                      count,
                      s.impl->usesGPU() ? "GPU" : "CPU");
        s.computeTimeTotalMs = 0.0;
        s.computedGroupCount = 0;
    }

    // An organised cloud needs one common row width. Streams of different widths cannot be stacked
    // into one grid, so the points are kept as a single row and the cloud is still sent.
    if(!engine::setCloudSize(*cloud, streams, count, organized) && !s.widthWarningLogged) {
        logger->warn("PointCloud: organized output requested but the depth streams differ in width -- the merged cloud is stored as a single row");
        s.widthWarningLogged = true;
    }
    // The first stream's target extrinsics are used for the whole cloud. That holds because the
    // streams were found to share a coordinate system before anything was computed.
    engine::setCloudTransformation(*cloud, firstDepth, group, streams.size(), firstRecord.targetExtrinsics, config->getLengthUnit());
    cloud->updateBoundingBox();

    const auto t2 = std::chrono::steady_clock::now();
    {
        // The event lives until the end of this block, so it spans the sending of the cloud and of
        // the depth frames.
        auto event = outputBlockEvent();
        outputPointCloud.send(cloud);
        if(hasConsumer(passthroughDepth)) {
            // One message per stream, in the same order in which the streams' points are stored in
            // the cloud.
            for(const auto& frames : streams) passthroughDepth.send(frames.depth);
        }
    }
    const auto t3 = std::chrono::steady_clock::now();
    logTiming(logger, t0, t1, t2, t3);
    return true;
}

}  // namespace node
}  // namespace zel
