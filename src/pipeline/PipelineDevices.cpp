// The pipeline's device hooks and their checked callers.
#include "PipelineDevices.hpp"

#include <stdexcept>

namespace zel {

// Returns a mutable reference to the one table that the functions below use, so an entry replaced
// through it affects all later callers. The language makes the first initialisation thread-safe;
// callers that replace entries afterwards must do their own synchronising.
PipelineDevices& PipelineDevices::instance() {
    // Made on first use, so no table depends on the order static objects start in.
    static PipelineDevices hooks = fromDeviceApi();
    return hooks;
}

namespace pipeline_devices {

namespace {

// Returns the entry itself if it is set, ready to be called in the same expression. An empty one
// throws an error that names the operation: an unset deviceId entry gives "Device layer operation
// 'deviceId' is not available". The result is a reference to the argument, which is valid here
// because the entries live in the static table.
template <typename F>
const F& hook(const F& f, const char* name) {
    if(!f) throw std::runtime_error(std::string("Device layer operation '") + name + "' is not available");
    return f;
}

}  // namespace

// Like the other functions here, it looks up its hook on each call and keeps no copy, so a
// replaced entry takes effect from the next call.
std::shared_ptr<Device> makeDefaultDevice() {
    return hook(PipelineDevices::instance().makeDefaultDevice, "makeDefaultDevice")();
}
std::string deviceId(Device& device) {
    return hook(PipelineDevices::instance().deviceId, "deviceId")(device);
}
// Returns nothing, so failure arrives as an exception, either from a missing hook or from the hook
// itself, as when the device refuses the start.
void startPipeline(Device& device, const std::shared_ptr<PipelineImpl>& pipeline) {
    hook(PipelineDevices::instance().startPipeline, "startPipeline")(device, pipeline);
}
void close(Device& device) {
    hook(PipelineDevices::instance().close, "close")(device);
}
Platform platform(Device& device) {
    return hook(PipelineDevices::instance().platform, "platform")(device);
}
int externalFrameSyncRole(Device& device) {
    return hook(PipelineDevices::instance().externalFrameSyncRole, "externalFrameSyncRole")(device);
}
std::shared_ptr<XLinkConnection> connection(Device& device) {
    return hook(PipelineDevices::instance().connection, "connection")(device);
}
// The pipeline is passed weakly and moved through to the hook, so attaching it does not extend its
// lifetime.
void attachPipeline(Device& device, std::weak_ptr<PipelineImpl> pipeline) {
    hook(PipelineDevices::instance().attachPipeline, "attachPipeline")(device, std::move(pipeline));
}
void setActiveTelemetryPipelineId(Device& device, std::string id) {
    hook(PipelineDevices::instance().setActiveTelemetryPipelineId, "setActiveTelemetryPipelineId")(device, std::move(id));
}
std::string temporaryTelemetryDeviceId(Device& device) {
    return hook(PipelineDevices::instance().temporaryTelemetryDeviceId, "temporaryTelemetryDeviceId")(device);
}

bool hasCalibration(Device& device) {
    return hook(PipelineDevices::instance().hasCalibration, "hasCalibration")(device);
}

// The optional form, for callers that accept a device without calibration. A nullopt result is
// different from a missing hook, which throws.
std::optional<EepromData> calibrationData(Device& device) {
    return hook(PipelineDevices::instance().calibrationData, "calibrationData")(device);
}
// For callers that need a calibration: the result type has no way to say there is none.
EepromData calibration(Device& device) {
    return hook(PipelineDevices::instance().calibration, "calibration")(device);
}
EepromData factoryCalibration(Device& device) {
    return hook(PipelineDevices::instance().factoryCalibration, "factoryCalibration")(device);
}
std::vector<StereoPair> stereoPairs(Device& device) {
    return hook(PipelineDevices::instance().stereoPairs, "stereoPairs")(device);
}
DeviceProperties properties(Device& device) {
    return hook(PipelineDevices::instance().properties, "properties")(device);
}
void setProperties(Device& device, const DeviceProperties& properties) {
    hook(PipelineDevices::instance().setProperties, "setProperties")(device, properties);
}
// An empty optional is passed on as it is, so clearing reaches the device too. PipelineImpl uses
// this same call to push a new calibration and to restore the previous one after a refusal.
void setMultiDeviceCalibration(Device& device, const std::optional<std::vector<MultiDeviceExtrinsics>>& calibration) {
    hook(PipelineDevices::instance().setMultiDeviceCalibration, "setMultiDeviceCalibration")(device, calibration);
}
// Accepts nullopt as well, which is how PipelineImpl::setEepromData passes a cleared calibration
// to a device.
void setCalibration(Device& device, const std::optional<EepromData>& calibration) {
    hook(PipelineDevices::instance().setCalibration, "setCalibration")(device, calibration);
}
void setXLinkChunkSize(Device& device, int size) {
    hook(PipelineDevices::instance().setXLinkChunkSize, "setXLinkChunkSize")(device, size);
}
void setSippBufferSize(Device& device, int size) {
    hook(PipelineDevices::instance().setSippBufferSize, "setSippBufferSize")(device, size);
}
void setSippDmaBufferSize(Device& device, int size) {
    hook(PipelineDevices::instance().setSippDmaBufferSize, "setSippDmaBufferSize")(device, size);
}
// Passes only a reference to the blob, its asset URI and its size. The file must already be stored
// as a pipeline asset, which the setCameraTuningBlobPath overloads do before calling this.
void setCameraTuningBlob(Device& device, const std::string& uri, std::uint32_t size) {
    hook(PipelineDevices::instance().setCameraTuningBlob, "setCameraTuningBlob")(device, uri, size);
}
void setCameraSocketTuningBlob(Device& device, CameraBoardSocket socket, const std::string& uri, std::uint32_t size) {
    hook(PipelineDevices::instance().setCameraSocketTuningBlob, "setCameraSocketTuningBlob")(device, socket, uri, size);
}

}  // namespace pipeline_devices
}  // namespace zel
