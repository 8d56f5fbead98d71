// The pipeline: its nodes and devices, the build with stream bridges, the schema, start, run and stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/common/Platform.hpp"
#include "zelvio/device/BoardConfig.hpp"
#include "zelvio/device/DeviceBaseConfig.hpp"
#include "zelvio/device/DeviceProperties.hpp"
#include "zelvio/device/DeviceState.hpp"
#include "zelvio/device/EepromData.hpp"
#include "zelvio/device/GlobalProperties.hpp"
#include "zelvio/device/PipelineSchema.hpp"
#include "zelvio/pipeline/AssetManager.hpp"
#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/LockingQueue.hpp"
#include "zelvio/pipeline/Node.hpp"
#include "zelvio/pipeline/ParentPipeline.hpp"
#include "zelvio/pipeline/PipelineStateApi.hpp"
#include "zelvio/properties/Properties.hpp"
#include "zelvio/utility/RecordConfig.hpp"

namespace zel {

class CalibrationHandler;
class Device;
class InputQueue;
class MessageQueue;
struct EepromData;

namespace node {
class Camera;
}  // namespace node

namespace beta {
struct LocalCalibrationOrigin;
/// How `calibration` chooses its origin camera: the lowest socket on QEL2 devices, the root of the
/// extrinsics chain on the others.
LocalCalibrationOrigin describeLocalCalibration(const std::optional<EepromData>& calibration, Platform platform);
}  // namespace beta

/// Serialises the builds of all pipelines in the process.
extern std::mutex pipelineBuildMutex;

class PipelineStateChannel;

namespace utility {
class PipelineImplHelper;
/// Names of nodes outside the library whose names the start report may carry as they are.
extern const std::vector<std::string> zelvioNodesNames;
}  // namespace utility

enum class PipelineAutoCalibrationMode : std::int32_t { OFF = 0, ON_START = 1, CONTINUOUS = 2 };

class PipelineImpl : public ParentPipeline, public std::enable_shared_from_this<PipelineImpl> {
   public:
    using DeviceStateCallback = std::function<void(std::shared_ptr<Device>, DeviceState)>;

    /// With true the first available device becomes the master device.
    explicit PipelineImpl(bool createImplicitDevice = true);
    explicit PipelineImpl(std::shared_ptr<Device> device);
    ~PipelineImpl() override;
    PipelineImpl(const PipelineImpl&) = delete;
    PipelineImpl& operator=(const PipelineImpl&) = delete;

    // Nodes.
    /// Constructs a node, runs its buildInternal and adds it; a device given first binds a device node.
    template <typename N, typename... Args>
    std::shared_ptr<N> create(Args&&... args) {
        checkExplicitDevice(args...);
        auto node = std::make_shared<N>(std::forward<Args>(args)...);
        node->buildInternal();
        add(node);
        return node;
    }
    void add(const std::shared_ptr<Node>& node) override;
    void adoptSubtree(const std::shared_ptr<Node>& node) override;
    void remove(const std::shared_ptr<Node>& node);
    Node::Id getNextUniqueId();
    std::shared_ptr<Node> getNode(Node::Id id) const;
    /// Top-level nodes, each followed by its descendants.
    std::vector<std::shared_ptr<Node>> getAllNodes() const;
    std::vector<std::shared_ptr<Node>> getTopLevelNodes() const override;
    std::vector<std::shared_ptr<Node>> getSourceNodes() const;
    bool isHostOnly() const;
    bool isDeviceOnly() const;
    bool isRunning() const;
    bool isBuilt() const override;
    static bool isSamePipeline(const Node::Output& out, const Node::Input& in);
    static bool canConnect(const Node::Output& out, const Node::Input& in);

    // Devices.
    std::shared_ptr<Device> registerDevice(std::shared_ptr<Device> device);
    /// `device` when it is the master or a registered device; std::invalid_argument otherwise.
    std::shared_ptr<Device> resolvePipelineDevice(const std::shared_ptr<Device>& device) const;
    std::shared_ptr<Device> getDefaultDevice() const;
    /// The master device first, then the registered devices.
    std::vector<std::shared_ptr<Device>> getDevices() const;
    /// The distinct devices of nodes that run on a device, in node order.
    std::vector<std::shared_ptr<Device>> getAllAssignedDevices() const;

    // Connections and schema.
    std::unordered_map<std::shared_ptr<Node>, Node::ConnectionSet> getConnectionMap() const;
    std::vector<Node::ConnectionInternal> getConnectionsInternal() const;
    std::vector<Node::Connection> getConnections() const;
    std::shared_ptr<Device> getInputSourceDevice(const Node::Input& input) const override;
    PipelineSchema getPipelineSchema(SerializationType type = SerializationType::LIBNOP, bool includeDebugNodes = true) const;
    PipelineSchema getDevicePipelineSchema(SerializationType type = SerializationType::LIBNOP,
                                           bool includeDebugNodes = true,
                                           std::optional<std::string> deviceId = std::nullopt) const;
    /// What one device (or, without an id, every device) receives: schema, asset map and storage.
    void serialize(PipelineSchema& schema,
                   Assets& assets,
                   std::vector<std::uint8_t>& assetStorage,
                   SerializationType type,
                   std::optional<std::string> deviceId = std::nullopt) const;
    nlohmann::json serializeToJson(bool includeAssets) const;
    GlobalProperties getGlobalProperties() const;
    void setGlobalProperties(GlobalProperties properties);
    AssetManager& getAssetManager();
    /// Bridges as (writer id, reader id), in build order.
    std::vector<std::pair<std::int64_t, std::int64_t>> getBridges() const;

    // Resources.
    std::vector<std::uint8_t> loadResource(const std::filesystem::path& uri);
    std::vector<std::uint8_t> loadResourceCwd(const std::filesystem::path& uri, const std::filesystem::path& workingDirectory, bool move) override;

    // Build, start, run, stop.
    void build();
    void start();
    /// start(), then runs posted tasks on this thread until the pipeline stops, then wait().
    void run();
    void wait();
    void stop() override;
    LockingQueue<std::function<void()>>& getTaskQueue() override;
    void registerOutputQueue(const std::shared_ptr<MessageQueue>& queue) override;

    // Device states.
    void setDeviceStateCallback(DeviceStateCallback callback);
    DeviceState getDeviceState(const std::shared_ptr<Device>& device) const;
    /// The device layer reports each state change here, on the device's monitor thread.
    void onDeviceStateChanged(Device* device, DeviceState state);
    /// Disconnects the host stream nodes of `device`, or of every device when null.
    void disconnectXLinkHosts(Device* device);
    /// After a reconnection: hands the new link to the device's stream nodes and restarts its part.
    void resetConnections(Device* device);
    void joinDeviceLossStop();
    /// When set, the loss of any assigned device stops the pipeline.
    void setStopOnDeviceLoss(bool stop);
    /// Whether the loss of `device` stops the pipeline in any case (it is fed through a host relay).
    bool isFatalDevice(const std::shared_ptr<Device>& device) const;

    // Settings.
    /// Refused once the pipeline is built.
    void enablePipelineDebugging(bool enable);
    bool isPipelineDebuggingEnabled() const;
    void setAutoCalibrationMode(PipelineAutoCalibrationMode mode);
    PipelineAutoCalibrationMode getAutoCalibrationMode() const;
    bool hasDynamicCalibration() const;
    /// The pipeline's Camera nodes on `device` at the sockets of its one stereo pair (left, right);
    /// either stays empty when no such node exists or the device does not report exactly one pair.
    std::pair<std::shared_ptr<node::Camera>, std::shared_ptr<node::Camera>> getStereoPair(const std::shared_ptr<Device>& device) const;
    std::string getTelemetryPipelineId() const;
    /// What pipeline debugging installs at build; empty without it.
    std::shared_ptr<MessageQueue> getPipelineStateOut() const;
    std::shared_ptr<InputQueue> getPipelineStateRequest() const;
    /// Needs the pipeline-state merge node of pipeline debugging; throws without it.
    PipelineStateApi getPipelineState() const;
    /// The longest a synchronous state query waits for its answer (10 s by default).
    void setPipelineStateTimeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds getPipelineStateTimeout() const;

    // Device settings: the single-device forms act on the master device, or wait in the pending
    // record until there is one; the per-device forms act on that device at once.
    void setXLinkChunkSize(int sizeBytes);
    void setSippBufferSize(int sizeBytes);
    void setSippDmaBufferSize(int sizeBytes);
    void setEepromData(const std::optional<EepromData>& data);
    void setCalibrationData(const CalibrationHandler& calibration);
    /// On the master device the whole record; on the pending record a merge that keeps its
    /// calibration and tuning blob when the given record has none.
    void setDefaultDeviceProperties(const DeviceProperties& properties);
    void setXLinkChunkSize(const std::shared_ptr<Device>& device, int sizeBytes);
    void setSippBufferSize(const std::shared_ptr<Device>& device, int sizeBytes);
    void setSippDmaBufferSize(const std::shared_ptr<Device>& device, int sizeBytes);
    void setEepromData(const std::shared_ptr<Device>& device, const std::optional<EepromData>& data);
    void setCalibrationData(const std::shared_ptr<Device>& device, const CalibrationHandler& calibration);
    void setDeviceProperties(const std::shared_ptr<Device>& device, const DeviceProperties& properties);
    bool isCalibrationDataAvailable() const;
    /// Throws when neither the master device nor the pending record can give a calibration.
    CalibrationHandler getCalibrationData() const;
    std::optional<EepromData> getEepromData() const;
    std::uint32_t getEepromId() const;
    bool isCalibrationDataAvailable(const std::shared_ptr<Device>& device) const;
    CalibrationHandler getCalibrationData(const std::shared_ptr<Device>& device) const;
    std::optional<EepromData> getEepromData(const std::shared_ptr<Device>& device) const;
    DeviceProperties getDeviceProperties(const std::shared_ptr<Device>& device) const;
    std::uint32_t getEepromId(const std::shared_ptr<Device>& device) const;
    /// The record the single-device setters write while there is no master device.
    std::optional<DeviceProperties> getDefaultDeviceProperties() const;
    /// Points those setters at the caller's record; throws on null.
    void setDefaultDevicePropertiesRef(DeviceProperties* properties);

    // Boot configuration: kept here, never sent to a running device.
    void setBoardConfig(const BoardConfig& config);
    void setBoardConfig(const std::shared_ptr<Device>& device, const BoardConfig& config);
    BoardConfig getBoardConfig() const;
    BoardConfig getBoardConfig(const std::shared_ptr<Device>& device) const;
    DeviceBaseConfig getDeviceConfig() const;
    DeviceBaseConfig getDeviceConfig(const std::shared_ptr<Device>& device) const;

    // Camera tuning blobs become pipeline assets; devices receive their URI and size.
    void setCameraTuningBlobPath(const std::filesystem::path& path);
    void setCameraTuningBlobPath(CameraBoardSocket socket, const std::filesystem::path& path);
    void setCameraTuningBlobPath(const std::shared_ptr<Device>& device, const std::filesystem::path& path);
    void setCameraTuningBlobPath(const std::shared_ptr<Device>& device, CameraBoardSocket socket, const std::filesystem::path& path);

    // Multi-device calibration.
    void setMultiDeviceCalibration(const std::vector<MultiDeviceExtrinsics>& calibration);
    void clearMultiDeviceCalibration();
    std::optional<std::vector<MultiDeviceExtrinsics>> getMultiDeviceCalibration() const;
    /// Checks the graph, and once built each device's own calibration origin, then sends the list
    /// to every assigned device; a refusal puts the previous list back on the devices already set.
    void applyMultiDeviceCalibration(const std::optional<std::vector<MultiDeviceExtrinsics>>& calibration);

    // Pipeline-wide record and replay.
    /// Refused while running, while replay is enabled and for an output directory that does not exist.
    void enableHolisticRecord(const RecordConfig& config);
    /// Refused while running, while record is enabled and for a path that does not exist.
    void enableHolisticReplay(const std::string& path);
    RecordConfig getRecordConfig() const;
    /// Stream key (or name) to the base path of its files, as the record or replay set-up filled it.
    std::unordered_map<std::string, std::filesystem::path> getRecordFiles() const;

   private:
    friend class utility::PipelineImplHelper;

    template <typename... Rest>
    static void checkExplicitDevice(const std::shared_ptr<Device>& device, const Rest&...) {
        if(!device) throw std::runtime_error("Explicit device is null");
    }
    template <typename First, typename... Rest>
    static void checkExplicitDevice(const First&, const Rest&...) {}
    static void checkExplicitDevice() {}

    void promoteToMaster(const std::shared_ptr<Device>& device);
    void implicitAutoCalibration();
    void startDevices();
    void sendStartTelemetry();
    std::vector<std::shared_ptr<Device>> collectDevices() const;
    std::shared_ptr<Device> hostStreamNodeDevice(Node::Id id) const;
    void rollBackHostNodes(const std::vector<std::shared_ptr<Node>>& started);
    /// With ZELVIO_PIPELINE_DEBUGGING: asks the trace merge node for a state each second and logs each.
    void startTraceStates();

    std::vector<std::shared_ptr<Node>> nodes_;
    Node::Id nextId_ = 0;
    std::shared_ptr<Device> masterDevice_;
    std::vector<std::shared_ptr<Device>> registeredDevices_;
    std::optional<DeviceProperties> pendingDeviceProperties_;
    DeviceProperties* defaultProperties_ = nullptr;
    mutable std::mutex calibrationMutex_;
    BoardConfig boardConfig_;
    std::map<const Device*, BoardConfig> boardConfigs_;

    AssetManager assetManager_{"/pipeline/"};
    GlobalProperties globalProperties_;
    std::vector<std::pair<std::int64_t, std::int64_t>> bridges_;
    std::map<const Node::Input*, std::vector<std::shared_ptr<Device>>> inputSourceMap_;
    std::map<Node::Id, std::shared_ptr<Device>> bridgeDevices_;
    std::vector<std::shared_ptr<Device>> fatalDevices_;
    std::vector<std::shared_ptr<MessageQueue>> outputQueues_;
    mutable std::mutex serializationMutex_;
    mutable std::mutex multiDeviceCalibrationMutex_;

    std::shared_ptr<MessageQueue> pipelineStateOut_;
    std::shared_ptr<InputQueue> pipelineStateRequest_;
    std::shared_ptr<MessageQueue> traceStateOut_;
    std::shared_ptr<InputQueue> traceStateRequest_;
    std::shared_ptr<PipelineStateChannel> pipelineStateChannel_;
    std::atomic<std::int64_t> pipelineStateTimeoutMs_{10000};
    // Debugging and record-and-replay wiring both need it; never cleared.
    bool wiringEnabled_ = true;

    PipelineAutoCalibrationMode autoCalibrationMode_ = PipelineAutoCalibrationMode::ON_START;
    bool autoCalibrationModeSet_ = false;
    bool pipelineDebugging_ = false;
    std::string telemetryPipelineId_;

    std::mutex pipelineMutex_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> built_{false};
    std::optional<std::chrono::steady_clock::time_point> startTime_;

    mutable std::mutex deviceStateMutex_;
    std::unordered_map<const Device*, DeviceState> deviceStates_;
    DeviceStateCallback deviceStateCallback_;
    std::atomic<bool> stopOnDeviceLoss_{false};
    std::mutex deviceLossStopMutex_;
    std::thread deviceLossStopThread_;

    LockingQueue<std::function<void()>> tasks_;

    RecordConfig recordConfig_;
    bool holisticRecordReplay_ = false;
    std::unordered_map<std::string, std::filesystem::path> recordFiles_;
    bool removeRecordFiles_ = true;
    std::string defaultDeviceId_;
};

}  // namespace zel
