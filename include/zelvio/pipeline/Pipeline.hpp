// The pipeline handle applications hold: copies share one pipeline.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/device/DeviceInfo.hpp"
#include "zelvio/pipeline/PipelineImpl.hpp"

namespace zel {

class Pipeline {
   public:
    /// With true the first available device becomes the master device.
    explicit Pipeline(bool createImplicitDevice = true);
    explicit Pipeline(std::shared_ptr<Device> device);
    explicit Pipeline(std::shared_ptr<PipelineImpl> impl);

    template <typename N, typename... Args>
    std::shared_ptr<N> create(Args&&... args) {
        return impl()->template create<N>(std::forward<Args>(args)...);
    }

    void add(const std::shared_ptr<Node>& node);
    void remove(const std::shared_ptr<Node>& node);
    std::vector<std::shared_ptr<Node>> getAllNodes() const;
    std::shared_ptr<Node> getNode(Node::Id id) const;
    std::vector<Node::Connection> getConnections() const;
    std::unordered_map<std::shared_ptr<Node>, Node::ConnectionSet> getConnectionMap() const;

    std::shared_ptr<Device> addDevice(std::shared_ptr<Device> device);
    std::vector<std::shared_ptr<Device>> getDevices() const;
    std::shared_ptr<Device> getDefaultDevice() const;

    PipelineSchema getPipelineSchema(SerializationType type = SerializationType::LIBNOP, bool includeDebugNodes = true) const;
    PipelineSchema getDevicePipelineSchema(SerializationType type = SerializationType::LIBNOP, bool includeDebugNodes = true) const;
    nlohmann::json serializeToJson(bool includeAssets = true) const;
    GlobalProperties getGlobalProperties() const;
    void setGlobalProperties(GlobalProperties properties);

    void build();
    void start();
    void run();
    void wait();
    void stop();
    bool isRunning() const;
    bool isBuilt() const;

    void setDeviceStateCallback(PipelineImpl::DeviceStateCallback callback);
    DeviceState getDeviceState(const std::shared_ptr<Device>& device) const;
    void enablePipelineDebugging(bool enable = true);
    void setAutoCalibrationMode(PipelineAutoCalibrationMode mode);
    PipelineAutoCalibrationMode getAutoCalibrationMode() const;
    PipelineStateApi getPipelineState() const;
    /// The longest a synchronous state query waits for its answer (10 s by default); positive.
    void setPipelineStateTimeout(std::chrono::milliseconds timeout);

    // Settings of one device of the pipeline, sent to it at once.
    void setXLinkChunkSize(const std::shared_ptr<Device>& device, int sizeBytes);
    void setSippBufferSize(const std::shared_ptr<Device>& device, int sizeBytes);
    void setSippDmaBufferSize(const std::shared_ptr<Device>& device, int sizeBytes);
    void setEepromData(const std::shared_ptr<Device>& device, const std::optional<EepromData>& data);
    void setCalibrationData(const std::shared_ptr<Device>& device, const CalibrationHandler& calibration);
    void setDeviceProperties(const std::shared_ptr<Device>& device, const DeviceProperties& properties);
    bool isCalibrationDataAvailable(const std::shared_ptr<Device>& device) const;
    CalibrationHandler getCalibrationData(const std::shared_ptr<Device>& device) const;
    std::optional<EepromData> getEepromData(const std::shared_ptr<Device>& device) const;
    DeviceProperties getDeviceProperties(const std::shared_ptr<Device>& device) const;
    std::uint32_t getEepromId(const std::shared_ptr<Device>& device) const;

    // Nodes and devices beyond the basics: the same operations as the shared pipeline's.
    void adoptSubtree(const std::shared_ptr<Node>& node);
    Node::Id getNextUniqueId();
    std::vector<std::shared_ptr<Node>> getSourceNodes() const;
    bool isHostOnly() const;
    bool isDeviceOnly() const;
    static bool isSamePipeline(const Node::Output& out, const Node::Input& in);
    static bool canConnect(const Node::Output& out, const Node::Input& in);
    /// Connects to the device first (a new device object), then adds it as addDevice(device) does.
    std::shared_ptr<Device> addDevice(const DeviceInfo& info);
    std::shared_ptr<Device> addDevice(const std::string& deviceIdOrName);
    std::shared_ptr<Device> resolvePipelineDevice(const std::shared_ptr<Device>& device) const;
    std::vector<std::shared_ptr<Device>> getAllAssignedDevices() const;

    // Settings of the master device, or of the pending record while there is none.
    void setXLinkChunkSize(int sizeBytes);
    void setSippBufferSize(int sizeBytes);
    void setSippDmaBufferSize(int sizeBytes);
    void setEepromData(const std::optional<EepromData>& data);
    void setCalibrationData(const CalibrationHandler& calibration);
    void setDefaultDeviceProperties(const DeviceProperties& properties);
    /// `properties` stays the caller's and must outlive every use by the pipeline.
    void setDefaultDevicePropertiesRef(DeviceProperties* properties);
    bool isCalibrationDataAvailable() const;
    CalibrationHandler getCalibrationData() const;
    std::optional<EepromData> getEepromData() const;
    std::uint32_t getEepromId() const;
    std::optional<DeviceProperties> getDefaultDeviceProperties() const;

    // Boot settings, kept in the pipeline.
    void setBoardConfig(const BoardConfig& config);
    void setBoardConfig(const std::shared_ptr<Device>& device, const BoardConfig& config);
    BoardConfig getBoardConfig() const;
    BoardConfig getBoardConfig(const std::shared_ptr<Device>& device) const;
    DeviceBaseConfig getDeviceConfig() const;
    DeviceBaseConfig getDeviceConfig(const std::shared_ptr<Device>& device) const;

    void setCameraTuningBlobPath(const std::filesystem::path& path);
    void setCameraTuningBlobPath(CameraBoardSocket socket, const std::filesystem::path& path);
    void setCameraTuningBlobPath(const std::shared_ptr<Device>& device, const std::filesystem::path& path);
    void setCameraTuningBlobPath(const std::shared_ptr<Device>& device, CameraBoardSocket socket, const std::filesystem::path& path);

    void setMultiDeviceCalibration(const std::vector<MultiDeviceExtrinsics>& calibration);
    void clearMultiDeviceCalibration();
    std::optional<std::vector<MultiDeviceExtrinsics>> getMultiDeviceCalibration() const;

    bool hasDynamicCalibration() const;
    std::pair<std::shared_ptr<node::Camera>, std::shared_ptr<node::Camera>> getStereoPair(const std::shared_ptr<Device>& device) const;
    bool isPipelineDebuggingEnabled() const;
    std::shared_ptr<MessageQueue> getPipelineStateOut() const;
    std::shared_ptr<InputQueue> getPipelineStateRequest() const;

    /// Records the whole pipeline into `config.outputDir` at its next build (see PipelineImpl).
    void enableHolisticRecord(const RecordConfig& config);
    /// Replays the recording (folder or archive) at `path` at the pipeline's next build.
    void enableHolisticReplay(const std::string& path);
    /// Whether the pipeline records: it was set up to, or, before the build, ZELVIO_RECORD names an
    /// existing directory.
    bool isHolisticRecordEnabled() const;
    /// Whether the pipeline replays: it was set up to, or, before the build, ZELVIO_REPLAY names an
    /// existing path.
    bool isHolisticReplayEnabled() const;

    std::shared_ptr<PipelineImpl> impl() const {
        return pimpl_;
    }

   private:
    std::shared_ptr<PipelineImpl> pimpl_;
};

}  // namespace zel
