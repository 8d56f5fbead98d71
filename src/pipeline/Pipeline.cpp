// The pipeline handle: every operation forwards to the shared pipeline.
#include "zelvio/pipeline/Pipeline.hpp"

#include "PipelineImplHelper.hpp"
#include "utility/LibraryThreads.hpp"

#include "zelvio/device/Device.hpp"

namespace zel {

namespace {

// The end of a pipeline stops and joins its node threads and closes its devices. When its last handle
// goes on one of the library's own threads (a node's loop, a queue callback run by a node, the
// device-state handler on a device's monitor), that thread may be one the end must join: the end
// then runs on the reclaiming thread while the releasing thread goes on and finishes by itself.
struct EndOffLibraryThreads {
    // shared_ptr runs this on whichever thread drops the last reference, so the check has to
    // happen here, at release time, and not when the pipeline is made.
    void operator()(PipelineImpl* pipeline) const {
        // On an application thread the delete is synchronous: once the last handle is gone, the
        // destructor has run to its end. On a library thread that does not hold, and code there
        // must not count on the pipeline being gone when the release returns.
        if(!utility::onLibraryThread()) {
            delete pipeline;
            return;
        }
        // The lambda takes the raw pointer by value and becomes its only owner. Nothing after this
        // call may touch the pipeline, because the delete can run at any moment on another thread.
        utility::reclaimElsewhere([pipeline] { delete pipeline; });
    }
};

// Pipelines created through a handle go through here so that they carry the EndOffLibraryThreads
// deleter. std::make_shared cannot take a custom deleter, which is why the object is allocated
// with new.
template <typename... Args>
std::shared_ptr<PipelineImpl> makePipeline(Args&&... args) {
    // If the PipelineImpl constructor throws, new frees the memory and the deleter never runs,
    // since the unique_ptr does not own anything yet.
    std::unique_ptr<PipelineImpl, EndOffLibraryThreads> owned(new PipelineImpl(std::forward<Args>(args)...));
    // The conversion moves the deleter into the shared_ptr and also sets up weak_from_this(),
    // which build() depends on. Until this line weak_from_this() is empty, so the PipelineImpl
    // constructor cannot use it. Should allocating the control block throw, the unique_ptr still
    // owns the pipeline and ends it.
    return std::shared_ptr<PipelineImpl>(std::move(owned));
}

}  // namespace

Pipeline::Pipeline(bool createImplicitDevice) : pimpl_(makePipeline(createImplicitDevice)) {}
Pipeline::Pipeline(std::shared_ptr<Device> device) : pimpl_(makePipeline(std::move(device))) {}
// Wraps a pipeline that already exists and shares its ownership with the other holders. Its
// deleter stays the one it was created with. The pointer must not be null: the forwarding methods
// dereference pimpl_ without a check.
Pipeline::Pipeline(std::shared_ptr<PipelineImpl> impl) : pimpl_(std::move(impl)) {}

void Pipeline::add(const std::shared_ptr<Node>& node) {
    pimpl_->add(node);
}
void Pipeline::remove(const std::shared_ptr<Node>& node) {
    pimpl_->remove(node);
}
std::vector<std::shared_ptr<Node>> Pipeline::getAllNodes() const {
    return pimpl_->getAllNodes();
}
std::shared_ptr<Node> Pipeline::getNode(Node::Id id) const {
    return pimpl_->getNode(id);
}
std::vector<Node::Connection> Pipeline::getConnections() const {
    return pimpl_->getConnections();
}
std::unordered_map<std::shared_ptr<Node>, Node::ConnectionSet> Pipeline::getConnectionMap() const {
    return pimpl_->getConnectionMap();
}
// The caller's reference is moved on to registerDevice, and the caller gets back what
// registerDevice returns. The other two overloads, which create the device themselves, end in the
// same call.
std::shared_ptr<Device> Pipeline::addDevice(std::shared_ptr<Device> device) {
    return pimpl_->registerDevice(std::move(device));
}
std::vector<std::shared_ptr<Device>> Pipeline::getDevices() const {
    return pimpl_->getDevices();
}
std::shared_ptr<Device> Pipeline::getDefaultDevice() const {
    return pimpl_->getDefaultDevice();
}
PipelineSchema Pipeline::getPipelineSchema(SerializationType type, bool includeDebugNodes) const {
    return pimpl_->getPipelineSchema(type, includeDebugNodes);
}
PipelineSchema Pipeline::getDevicePipelineSchema(SerializationType type, bool includeDebugNodes) const {
    return pimpl_->getDevicePipelineSchema(type, includeDebugNodes);
}
nlohmann::json Pipeline::serializeToJson(bool includeAssets) const {
    return pimpl_->serializeToJson(includeAssets);
}
GlobalProperties Pipeline::getGlobalProperties() const {
    return pimpl_->getGlobalProperties();
}
// Taken by value and then moved: a caller that passes a temporary pays for no copy, one that
// passes a named object pays for one.
void Pipeline::setGlobalProperties(GlobalProperties properties) {
    pimpl_->setGlobalProperties(std::move(properties));
}
// Can be called again: once a build has succeeded, PipelineImpl::build() returns right after
// taking its lock. Errors such as a device node without a device come out of this call as
// exceptions.
void Pipeline::build() {
    pimpl_->build();
}
void Pipeline::start() {
    pimpl_->start();
}
void Pipeline::run() {
    pimpl_->run();
}
void Pipeline::wait() {
    pimpl_->wait();
}
// The order matters: the recording is finished only after the pipeline's own stop() has returned.
// If stop() throws, finishRecordOnStop is not reached.
void Pipeline::stop() {
    pimpl_->stop();
    utility::PipelineImplHelper::finishRecordOnStop(*pimpl_);
}
bool Pipeline::isRunning() const {
    return pimpl_->isRunning();
}
bool Pipeline::isBuilt() const {
    return pimpl_->isBuilt();
}
void Pipeline::setDeviceStateCallback(PipelineImpl::DeviceStateCallback callback) {
    pimpl_->setDeviceStateCallback(std::move(callback));
}
DeviceState Pipeline::getDeviceState(const std::shared_ptr<Device>& device) const {
    return pimpl_->getDeviceState(device);
}
// Has to be decided before build(), which sets up debugging as one of its steps. With two or more
// assigned devices, build() throws when debugging is on.
void Pipeline::enablePipelineDebugging(bool enable) {
    pimpl_->enablePipelineDebugging(enable);
}
// The mode is read while build() runs, so a change after a successful build adds no calibration
// node. A mode set on the pipeline also keeps build() from consulting ZELVIO_AUTOCALIBRATION.
void Pipeline::setAutoCalibrationMode(PipelineAutoCalibrationMode mode) {
    pimpl_->setAutoCalibrationMode(mode);
}
PipelineAutoCalibrationMode Pipeline::getAutoCalibrationMode() const {
    return pimpl_->getAutoCalibrationMode();
}
PipelineStateApi Pipeline::getPipelineState() const {
    return pimpl_->getPipelineState();
}
void Pipeline::setPipelineStateTimeout(std::chrono::milliseconds timeout) {
    pimpl_->setPipelineStateTimeout(timeout);
}

// From here on come the settings that name their device. Overloads without a device argument
// follow further down and leave the choice of target to PipelineImpl.
void Pipeline::setXLinkChunkSize(const std::shared_ptr<Device>& device, int sizeBytes) {
    pimpl_->setXLinkChunkSize(device, sizeBytes);
}
void Pipeline::setSippBufferSize(const std::shared_ptr<Device>& device, int sizeBytes) {
    pimpl_->setSippBufferSize(device, sizeBytes);
}
void Pipeline::setSippDmaBufferSize(const std::shared_ptr<Device>& device, int sizeBytes) {
    pimpl_->setSippDmaBufferSize(device, sizeBytes);
}
void Pipeline::setEepromData(const std::shared_ptr<Device>& device, const std::optional<EepromData>& data) {
    pimpl_->setEepromData(device, data);
}
void Pipeline::setCalibrationData(const std::shared_ptr<Device>& device, const CalibrationHandler& calibration) {
    pimpl_->setCalibrationData(device, calibration);
}
void Pipeline::setDeviceProperties(const std::shared_ptr<Device>& device, const DeviceProperties& properties) {
    pimpl_->setDeviceProperties(device, properties);
}
bool Pipeline::isCalibrationDataAvailable(const std::shared_ptr<Device>& device) const {
    return pimpl_->isCalibrationDataAvailable(device);
}
CalibrationHandler Pipeline::getCalibrationData(const std::shared_ptr<Device>& device) const {
    return pimpl_->getCalibrationData(device);
}
std::optional<EepromData> Pipeline::getEepromData(const std::shared_ptr<Device>& device) const {
    return pimpl_->getEepromData(device);
}
DeviceProperties Pipeline::getDeviceProperties(const std::shared_ptr<Device>& device) const {
    return pimpl_->getDeviceProperties(device);
}
std::uint32_t Pipeline::getEepromId(const std::shared_ptr<Device>& device) const {
    return pimpl_->getEepromId(device);
}

void Pipeline::adoptSubtree(const std::shared_ptr<Node>& node) {
    pimpl_->adoptSubtree(node);
}
Node::Id Pipeline::getNextUniqueId() {
    return pimpl_->getNextUniqueId();
}
std::vector<std::shared_ptr<Node>> Pipeline::getSourceNodes() const {
    return pimpl_->getSourceNodes();
}
bool Pipeline::isHostOnly() const {
    return pimpl_->isHostOnly();
}
bool Pipeline::isDeviceOnly() const {
    return pimpl_->isDeviceOnly();
}
// Goes to a static function of PipelineImpl and does not use pimpl_, so the answer does not depend
// on which pipeline this handle holds. The same is true of canConnect.
bool Pipeline::isSamePipeline(const Node::Output& out, const Node::Input& in) {
    return PipelineImpl::isSamePipeline(out, in);
}
bool Pipeline::canConnect(const Node::Output& out, const Node::Input& in) {
    return PipelineImpl::canConnect(out, in);
}
// The device is constructed before the pipeline is involved. If its constructor throws,
// registerDevice is never called and the pipeline's devices stay as they were.
std::shared_ptr<Device> Pipeline::addDevice(const DeviceInfo& info) {
    return pimpl_->registerDevice(std::make_shared<Device>(info));
}
std::shared_ptr<Device> Pipeline::addDevice(const std::string& deviceIdOrName) {
    return pimpl_->registerDevice(std::make_shared<Device>(deviceIdOrName));
}
std::shared_ptr<Device> Pipeline::resolvePipelineDevice(const std::shared_ptr<Device>& device) const {
    return pimpl_->resolvePipelineDevice(device);
}
// build() relies on this list twice: its size decides whether debugging is refused, and implicit
// auto-calibration walks it to give devices their calibration node.
std::vector<std::shared_ptr<Device>> Pipeline::getAllAssignedDevices() const {
    return pimpl_->getAllAssignedDevices();
}

void Pipeline::setXLinkChunkSize(int sizeBytes) {
    pimpl_->setXLinkChunkSize(sizeBytes);
}
void Pipeline::setSippBufferSize(int sizeBytes) {
    pimpl_->setSippBufferSize(sizeBytes);
}
void Pipeline::setSippDmaBufferSize(int sizeBytes) {
    pimpl_->setSippDmaBufferSize(sizeBytes);
}
void Pipeline::setEepromData(const std::optional<EepromData>& data) {
    pimpl_->setEepromData(data);
}
void Pipeline::setCalibrationData(const CalibrationHandler& calibration) {
    pimpl_->setCalibrationData(calibration);
}
void Pipeline::setDefaultDeviceProperties(const DeviceProperties& properties) {
    pimpl_->setDefaultDeviceProperties(properties);
}
// Passes on the pointer itself, not a copy of the properties. The handle neither checks it for
// null nor frees it, so ownership stays outside this class.
void Pipeline::setDefaultDevicePropertiesRef(DeviceProperties* properties) {
    pimpl_->setDefaultDevicePropertiesRef(properties);
}
bool Pipeline::isCalibrationDataAvailable() const {
    return pimpl_->isCalibrationDataAvailable();
}
CalibrationHandler Pipeline::getCalibrationData() const {
    return pimpl_->getCalibrationData();
}
std::optional<EepromData> Pipeline::getEepromData() const {
    return pimpl_->getEepromData();
}
std::uint32_t Pipeline::getEepromId() const {
    return pimpl_->getEepromId();
}
// Unlike getDeviceProperties(device), the result is optional, and callers must handle the empty
// case before reading it.
std::optional<DeviceProperties> Pipeline::getDefaultDeviceProperties() const {
    return pimpl_->getDefaultDeviceProperties();
}

void Pipeline::setBoardConfig(const BoardConfig& config) {
    pimpl_->setBoardConfig(config);
}
void Pipeline::setBoardConfig(const std::shared_ptr<Device>& device, const BoardConfig& config) {
    pimpl_->setBoardConfig(device, config);
}
BoardConfig Pipeline::getBoardConfig() const {
    return pimpl_->getBoardConfig();
}
BoardConfig Pipeline::getBoardConfig(const std::shared_ptr<Device>& device) const {
    return pimpl_->getBoardConfig(device);
}
DeviceBaseConfig Pipeline::getDeviceConfig() const {
    return pimpl_->getDeviceConfig();
}
DeviceBaseConfig Pipeline::getDeviceConfig(const std::shared_ptr<Device>& device) const {
    return pimpl_->getDeviceConfig(device);
}

void Pipeline::setCameraTuningBlobPath(const std::filesystem::path& path) {
    pimpl_->setCameraTuningBlobPath(path);
}
void Pipeline::setCameraTuningBlobPath(CameraBoardSocket socket, const std::filesystem::path& path) {
    pimpl_->setCameraTuningBlobPath(socket, path);
}
void Pipeline::setCameraTuningBlobPath(const std::shared_ptr<Device>& device, const std::filesystem::path& path) {
    pimpl_->setCameraTuningBlobPath(device, path);
}
void Pipeline::setCameraTuningBlobPath(const std::shared_ptr<Device>& device, CameraBoardSocket socket, const std::filesystem::path& path) {
    pimpl_->setCameraTuningBlobPath(device, socket, path);
}

void Pipeline::setMultiDeviceCalibration(const std::vector<MultiDeviceExtrinsics>& calibration) {
    pimpl_->setMultiDeviceCalibration(calibration);
}
void Pipeline::clearMultiDeviceCalibration() {
    pimpl_->clearMultiDeviceCalibration();
}
// The optional keeps "no calibration" apart from a calibration that holds an empty list, so test
// the optional first and the vector second.
std::optional<std::vector<MultiDeviceExtrinsics>> Pipeline::getMultiDeviceCalibration() const {
    return pimpl_->getMultiDeviceCalibration();
}

// When this is true, build() adds no implicit AutoCalibration node, whatever mode is set.
bool Pipeline::hasDynamicCalibration() const {
    return pimpl_->hasDynamicCalibration();
}
// Either pointer can be null. Implicit auto-calibration passes over a device unless both cameras
// are present, and other callers need the same check.
std::pair<std::shared_ptr<node::Camera>, std::shared_ptr<node::Camera>> Pipeline::getStereoPair(const std::shared_ptr<Device>& device) const {
    return pimpl_->getStereoPair(device);
}
bool Pipeline::isPipelineDebuggingEnabled() const {
    return pimpl_->isPipelineDebuggingEnabled();
}
std::shared_ptr<MessageQueue> Pipeline::getPipelineStateOut() const {
    return pimpl_->getPipelineStateOut();
}
std::shared_ptr<InputQueue> Pipeline::getPipelineStateRequest() const {
    return pimpl_->getPipelineStateRequest();
}

}  // namespace zel
