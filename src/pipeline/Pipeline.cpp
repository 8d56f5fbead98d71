// The pipeline handle: every operation forwards to the shared pipeline.
#include "zelvio/pipeline/Pipeline.hpp"

namespace zel {

Pipeline::Pipeline(bool createImplicitDevice) : pimpl_(std::make_shared<PipelineImpl>(createImplicitDevice)) {}
Pipeline::Pipeline(std::shared_ptr<Device> device) : pimpl_(std::make_shared<PipelineImpl>(std::move(device))) {}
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
void Pipeline::setGlobalProperties(GlobalProperties properties) {
    pimpl_->setGlobalProperties(std::move(properties));
}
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
void Pipeline::stop() {
    pimpl_->stop();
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
void Pipeline::enablePipelineDebugging(bool enable) {
    pimpl_->enablePipelineDebugging(enable);
}
void Pipeline::setAutoCalibrationMode(PipelineAutoCalibrationMode mode) {
    pimpl_->setAutoCalibrationMode(mode);
}
PipelineAutoCalibrationMode Pipeline::getAutoCalibrationMode() const {
    return pimpl_->getAutoCalibrationMode();
}
PipelineStateApi Pipeline::getPipelineState() const {
    return pimpl_->getPipelineState();
}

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

}  // namespace zel
