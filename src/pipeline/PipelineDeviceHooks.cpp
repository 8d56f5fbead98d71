// The device operations the pipeline core and its nodes call, made from the device's public API.
#include "pipeline/PipelineDevices.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/PipelineImpl.hpp"

namespace zel {

namespace {

// Lets a device talk to a pipeline implementation it must not keep alive.
class PipelineLink : public DevicePipeline {
   public:
    // Holding a weak pointer means each method below must lock it first. The locked pointer then
    // keeps the pipeline alive until that call returns.
    explicit PipelineLink(std::weak_ptr<PipelineImpl> pipeline) : pipeline_(std::move(pipeline)) {}

    void serialize(PipelineSchema& schema,
                   Assets& assets,
                   std::vector<std::uint8_t>& assetStorage,
                   SerializationType type,
                   std::optional<std::string> deviceId) const override {
        auto pipeline = pipeline_.lock();
        // There is no sensible empty result for a schema, so a vanished pipeline is an error here,
        // whereas the other methods fall back to a default or do nothing.
        if(!pipeline) throw std::runtime_error("The pipeline is gone");
        pipeline->serialize(schema, assets, assetStorage, type, std::move(deviceId));
    }
    DeviceBaseConfig getDeviceConfig() const override {
        auto pipeline = pipeline_.lock();
        // Uses the overload without a device, so the board settings come from the pipeline's
        // boardConfig_. Once the pipeline is gone, a default configuration is returned.
        return pipeline ? pipeline->getDeviceConfig() : DeviceBaseConfig{};
    }
    void onDeviceStateChanged(DeviceBase* device, DeviceState state) override {
        // The pipeline's handler takes a Device, while the interface passes the base type. The
        // cast yields null for a null pointer or another kind of DeviceBase, and the notification
        // is then dropped.
        auto* asDevice = dynamic_cast<Device*>(device);
        if(auto pipeline = pipeline_.lock(); pipeline && asDevice) pipeline->onDeviceStateChanged(asDevice, state);
    }
    void resetConnections(DeviceBase* device) override {
        auto* asDevice = dynamic_cast<Device*>(device);
        // Ignored under the same two conditions as a state change: the pipeline has gone, or the
        // object is not a Device.
        if(auto pipeline = pipeline_.lock(); pipeline && asDevice) pipeline->resetConnections(asDevice);
    }

   private:
    std::weak_ptr<PipelineImpl> pipeline_;
};

}  // namespace

// Fills the table with lambdas that capture nothing and receive the device on each call, so the
// table can be copied freely and holds no device.
PipelineDevices PipelineDevices::fromDeviceApi() {
    PipelineDevices hooks;
    hooks.makeDefaultDevice = [] { return std::make_shared<Device>(); };
    hooks.deviceId = [](Device& device) { return device.getDeviceInfo().getDeviceId(); };
    hooks.startPipeline = [](Device& device, const std::shared_ptr<PipelineImpl>& pipeline) {
        // The link is a temporary made for this call, unlike the shared one in attachPipeline. A
        // false result becomes an exception, so callers have a single way to learn of a failed
        // start.
        if(!device.startPipeline(PipelineLink(pipeline))) throw std::runtime_error("Couldn't start the pipeline");
    };
    hooks.close = [](Device& device) { device.close(); };
    hooks.platform = [](Device& device) { return device.getPlatform(); };
    // The role crosses the hook as a plain int, and pipeline_devices::externalFrameSyncRole passes
    // that number on unchanged.
    hooks.externalFrameSyncRole = [](Device& device) { return static_cast<int>(device.getExternalFrameSyncRole()); };
    hooks.connection = [](Device& device) { return device.getConnection(); };
    hooks.attachPipeline = [](Device& device, std::weak_ptr<PipelineImpl> pipeline) {
        // The device shares ownership of the link, but the link refers only weakly to the
        // pipeline. A pipeline that owns its devices therefore forms no ownership cycle with them.
        device.setAttachedPipeline(std::make_shared<PipelineLink>(std::move(pipeline)));
    };
    hooks.setActiveTelemetryPipelineId = [](Device& device, std::string id) { device.setActiveTelemetryPipelineId(std::move(id)); };
    hooks.temporaryTelemetryDeviceId = [](Device& device) { return device.getTemporaryTelemetryDeviceId(); };
    hooks.hasCalibration = [](Device& device) { return device.isCalibrationAvailable(); };
    // The return type is spelled out because the two returns have different types, nullopt and
    // EepromData, which a lambda cannot deduce. A device without calibration gives nullopt.
    hooks.calibrationData = [](Device& device) -> std::optional<EepromData> {
        auto calibration = device.tryGetCalibration();
        if(!calibration) return std::nullopt;
        return calibration->getEepromData();
    };
    // Unlike calibrationData, this has no empty result to return. It passes on the bare EEPROM
    // data, which PipelineImpl::getCalibrationData wraps in a CalibrationHandler again.
    hooks.calibration = [](Device& device) { return device.getCalibration().getEepromData(); };
    // Reads the factory calibration from the device instead of the one getCalibration returns,
    // though both hooks yield the same type.
    hooks.factoryCalibration = [](Device& device) { return device.readFactoryCalibration().getEepromData(); };
    hooks.stereoPairs = [](Device& device) { return device.getStereoPairs(); };
    hooks.properties = [](Device& device) { return device.getProperties(); };
    hooks.setProperties = [](Device& device, const DeviceProperties& properties) { device.setProperties(properties); };
    hooks.setMultiDeviceCalibration = [](Device& device, const std::optional<std::vector<MultiDeviceExtrinsics>>& calibration) {
        device.setMultiDeviceCalibration(calibration);
    };
    hooks.setCalibration = [](Device& device, const std::optional<EepromData>& calibration) { device.setCalibration(calibration); };
    hooks.setXLinkChunkSize = [](Device& device, int size) { device.setXLinkChunkSize(size); };
    hooks.setSippBufferSize = [](Device& device, int size) { device.setSippBufferSize(size); };
    hooks.setSippDmaBufferSize = [](Device& device, int size) { device.setSippDmaBufferSize(size); };
    hooks.setCameraTuningBlob = [](Device& device, const std::string& uri, std::uint32_t size) { device.setCameraTuningBlob(uri, size); };
    hooks.setCameraSocketTuningBlob = [](Device& device, CameraBoardSocket socket, const std::string& uri, std::uint32_t size) {
        device.setCameraSocketTuningBlob(socket, uri, size);
    };
    return hooks;
}

// A separate, smaller table for node log levels and device state. It is returned by value and is
// not part of PipelineDevices::instance(), so changing one table leaves the other alone.
DeviceAccess deviceAccessFromDeviceApi() {
    DeviceAccess access;
    access.setNodeLogLevel = [](Device& device, std::int64_t nodeId, LogLevel level) { device.setNodeLogLevel(nodeId, level); };
    access.getNodeLogLevel = [](Device& device, std::int64_t nodeId) { return device.getNodeLogLevel(nodeId); };
    access.getDeviceState = [](const Device& device) { return device.getDeviceState(); };
    return access;
}

}  // namespace zel
