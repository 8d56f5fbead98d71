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

/// The graph of nodes an application builds, runs and stops: create nodes with create(), link their outputs
/// to inputs, then start() (or run()) it; device nodes go to the pipeline's devices, host nodes get threads
/// of their own. Copies are handles to one shared pipeline.
class Pipeline {
   public:
    /// With true the first available device becomes the master device.
    explicit Pipeline(bool createImplicitDevice = true);
    /// A pipeline whose master device is `device`, already opened by the caller.
    explicit Pipeline(std::shared_ptr<Device> device);
    /// A handle to an existing shared pipeline (what a node's getParentPipeline() hands back).
    explicit Pipeline(std::shared_ptr<PipelineImpl> impl);

    /// Makes a node of type `N` in this pipeline (arguments go to its build()) and returns it for linking.
    template <typename N, typename... Args>
    std::shared_ptr<N> create(Args&&... args) {
        return impl()->template create<N>(std::forward<Args>(args)...);
    }

    /// Adds a node made outside the pipeline; a node belongs to one pipeline only.
    void add(const std::shared_ptr<Node>& node);
    /// Takes a node and its links out of the pipeline before it is built.
    void remove(const std::shared_ptr<Node>& node);
    /// Every node of the pipeline: each top-level node followed by its descendants.
    std::vector<std::shared_ptr<Node>> getAllNodes() const;
    /// The node with id `id`, or null when there is none.
    std::shared_ptr<Node> getNode(Node::Id id) const;
    /// Every link from an output to an input, across all nodes.
    std::vector<Node::Connection> getConnections() const;
    /// The links grouped by the node that owns their output.
    std::unordered_map<std::shared_ptr<Node>, Node::ConnectionSet> getConnectionMap() const;

    /// Adds an opened device to the pipeline (the first becomes the master) and returns the pipeline's own
    /// handle to it.
    std::shared_ptr<Device> addDevice(std::shared_ptr<Device> device);
    /// The master device first, then the devices added after it.
    std::vector<std::shared_ptr<Device>> getDevices() const;
    /// The master device: where device nodes run unless they were given another.
    std::shared_ptr<Device> getDefaultDevice() const;

    /// The whole graph as a schema (host and device nodes, their links and properties, and the host-device
    /// bridges), debugging nodes included unless asked otherwise.
    PipelineSchema getPipelineSchema(SerializationType type = SerializationType::LIBNOP, bool includeDebugNodes = true) const;
    /// The part of the schema a device receives at start: the device nodes and the links between them.
    PipelineSchema getDevicePipelineSchema(SerializationType type = SerializationType::LIBNOP, bool includeDebugNodes = true) const;
    /// The whole pipeline as JSON (nodes, links, properties, and asset contents when asked), for saving or
    /// inspection.
    nlohmann::json serializeToJson(bool includeAssets = true) const;
    /// Settings that apply to the whole device side of the pipeline (clocks, pool sizes, calibration,
    /// tuning).
    GlobalProperties getGlobalProperties() const;
    /// Replaces the pipeline's global settings; takes effect at the next build.
    void setGlobalProperties(GlobalProperties properties);

    /// Checks the graph and prepares every node (a missing link or a wrong type fails here, not at start);
    /// start() builds first when needed.
    void build();
    /// Builds when needed, sends the device part to each device and starts the host nodes' threads; returns
    /// once everything runs.
    void start();
    /// start(), then runs tasks the nodes post to the main thread (windows, keys) on this thread until the
    /// pipeline stops, then wait().
    void run();
    /// Blocks until every host node has ended (after stop(), or when the nodes finish on their own, as a
    /// replay does).
    void wait();
    /// Stops the host nodes, closes the output queues and closes the pipeline's devices; does nothing when
    /// the pipeline is not running.
    void stop();
    /// Whether the pipeline has started and not stopped yet.
    bool isRunning() const;
    /// Whether build() has run (the graph can no longer change).
    bool isBuilt() const;

    /// Called with a device and its new state whenever a device of the pipeline changes state (running, lost,
    /// reconnecting).
    void setDeviceStateCallback(PipelineImpl::DeviceStateCallback callback);
    /// The last state `device` reported to the pipeline.
    DeviceState getDeviceState(const std::shared_ptr<Device>& device) const;
    /// Installs, at build, the per-node state reports (frame rates, queue sizes, timings) the visualizer and
    /// getPipelineState() read; off by default because it costs a little on every message. Refused once
    /// built.
    void enablePipelineDebugging(bool enable = true);
    /// Chooses what the pipeline does about stereo calibration drift on devices with a stereo pair (off,
    /// check once, or keep checking).
    void setAutoCalibrationMode(PipelineAutoCalibrationMode mode);
    /// The mode setAutoCalibrationMode() chose.
    PipelineAutoCalibrationMode getAutoCalibrationMode() const;
    /// The handle that asks running nodes for their state; needs enablePipelineDebugging() before the build.
    PipelineStateApi getPipelineState() const;
    /// The longest a synchronous state query waits for its answer (10 s by default); positive.
    void setPipelineStateTimeout(std::chrono::milliseconds timeout);

    // Settings of one device of the pipeline, sent to it at once.
    /// Size in bytes of the chunks the device splits its stream writes into; 0 sends each message whole.
    void setXLinkChunkSize(const std::shared_ptr<Device>& device, int sizeBytes);
    /// Size in bytes of the device's image-signal-processor line buffer.
    void setSippBufferSize(const std::shared_ptr<Device>& device, int sizeBytes);
    /// Size in bytes of the device's image-signal-processor DMA buffer.
    void setSippDmaBufferSize(const std::shared_ptr<Device>& device, int sizeBytes);
    /// Replaces the calibration record `device` uses for this pipeline (empty: the device's own).
    void setEepromData(const std::shared_ptr<Device>& device, const std::optional<EepromData>& data);
    /// Uses `calibration` on `device` instead of the calibration stored on it.
    void setCalibrationData(const std::shared_ptr<Device>& device, const CalibrationHandler& calibration);
    /// Replaces every pipeline-level setting of `device` (calibration, tuning, buffer sizes) at once.
    void setDeviceProperties(const std::shared_ptr<Device>& device, const DeviceProperties& properties);
    /// Whether `device` has a calibration the pipeline can hand to nodes.
    bool isCalibrationDataAvailable(const std::shared_ptr<Device>& device) const;
    /// The calibration `device` uses in this pipeline; throws when it has none.
    CalibrationHandler getCalibrationData(const std::shared_ptr<Device>& device) const;
    /// The calibration record `device` uses in this pipeline, empty when it has none.
    std::optional<EepromData> getEepromData(const std::shared_ptr<Device>& device) const;
    /// The pipeline-level settings of `device`.
    DeviceProperties getDeviceProperties(const std::shared_ptr<Device>& device) const;
    /// The identifier of the calibration record `device` uses (0 when none).
    std::uint32_t getEepromId(const std::shared_ptr<Device>& device) const;

    // Nodes and devices beyond the basics: the same operations as the shared pipeline's.
    /// Adds `node` together with every node it contains, moving them from the pipeline that held them.
    void adoptSubtree(const std::shared_ptr<Node>& node);
    /// An id no node of this pipeline has yet, for a node made by hand.
    Node::Id getNextUniqueId();
    /// The top-level nodes that have no inputs to wait for (cameras, replays, generators).
    std::vector<std::shared_ptr<Node>> getSourceNodes() const;
    /// Whether every node runs on the host (no device is needed to start).
    bool isHostOnly() const;
    /// Whether every node runs on a device.
    bool isDeviceOnly() const;
    /// Whether `out` and `in` belong to nodes of the same pipeline.
    static bool isSamePipeline(const Node::Output& out, const Node::Input& in);
    /// Whether `out` may be linked to `in`: same pipeline and a message type the input accepts.
    static bool canConnect(const Node::Output& out, const Node::Input& in);
    /// Connects to the device first (a new device object), then adds it as addDevice(device) does.
    std::shared_ptr<Device> addDevice(const DeviceInfo& info);
    /// Connects to the device with that id, name or address first, then adds it as addDevice(device) does.
    std::shared_ptr<Device> addDevice(const std::string& deviceIdOrName);
    /// `device` itself when it belongs to this pipeline; throws std::invalid_argument otherwise.
    std::shared_ptr<Device> resolvePipelineDevice(const std::shared_ptr<Device>& device) const;
    /// The distinct devices that run at least one node, in node order.
    std::vector<std::shared_ptr<Device>> getAllAssignedDevices() const;

    // Settings of the master device, or of the pending record while there is none.
    /// Chunk size in bytes of the master device's stream writes; 0 sends each message whole.
    void setXLinkChunkSize(int sizeBytes);
    /// Size in bytes of the master device's image-signal-processor line buffer.
    void setSippBufferSize(int sizeBytes);
    /// Size in bytes of the master device's image-signal-processor DMA buffer.
    void setSippDmaBufferSize(int sizeBytes);
    /// Replaces the calibration record of the master device for this pipeline (empty: the device's own).
    void setEepromData(const std::optional<EepromData>& data);
    /// Uses `calibration` on the master device instead of the one stored on it.
    void setCalibrationData(const CalibrationHandler& calibration);
    /// Replaces the master device's pipeline-level settings (or the settings waiting for one).
    void setDefaultDeviceProperties(const DeviceProperties& properties);
    /// `properties` stays the caller's and must outlive every use by the pipeline.
    void setDefaultDevicePropertiesRef(DeviceProperties* properties);
    /// Whether the master device (or the waiting settings) has a calibration.
    bool isCalibrationDataAvailable() const;
    /// The calibration the master device uses; throws when there is none.
    CalibrationHandler getCalibrationData() const;
    /// The calibration record of the master device, empty when there is none.
    std::optional<EepromData> getEepromData() const;
    /// The identifier of the master device's calibration record (0 when none).
    std::uint32_t getEepromId() const;
    /// The master device's pipeline-level settings, or the waiting ones before there is a device; empty when
    /// neither exists.
    std::optional<DeviceProperties> getDefaultDeviceProperties() const;

    // Boot settings, kept in the pipeline.
    /// Boot settings for the master device (USB, network, GPIO, cameras); used when the pipeline opens it.
    void setBoardConfig(const BoardConfig& config);
    /// Boot settings for `device`, used when the pipeline opens it.
    void setBoardConfig(const std::shared_ptr<Device>& device, const BoardConfig& config);
    /// The master device's boot settings.
    BoardConfig getBoardConfig() const;
    /// The boot settings of `device`.
    BoardConfig getBoardConfig(const std::shared_ptr<Device>& device) const;
    /// The full boot configuration of the master device as the pipeline sends it.
    DeviceBaseConfig getDeviceConfig() const;
    /// The full boot configuration of `device` as the pipeline sends it.
    DeviceBaseConfig getDeviceConfig(const std::shared_ptr<Device>& device) const;

    /// A camera tuning file for every camera of the master device; sent as a pipeline asset.
    void setCameraTuningBlobPath(const std::filesystem::path& path);
    /// A camera tuning file for the camera at `socket` of the master device.
    void setCameraTuningBlobPath(CameraBoardSocket socket, const std::filesystem::path& path);
    /// A camera tuning file for every camera of `device`.
    void setCameraTuningBlobPath(const std::shared_ptr<Device>& device, const std::filesystem::path& path);
    /// A camera tuning file for the camera at `socket` of `device`.
    void setCameraTuningBlobPath(const std::shared_ptr<Device>& device, CameraBoardSocket socket, const std::filesystem::path& path);

    /// Where each device sits relative to the others, for nodes that combine several devices.
    void setMultiDeviceCalibration(const std::vector<MultiDeviceExtrinsics>& calibration);
    /// Forgets the multi-device calibration.
    void clearMultiDeviceCalibration();
    /// The multi-device calibration, empty when none was set.
    std::optional<std::vector<MultiDeviceExtrinsics>> getMultiDeviceCalibration() const;

    /// Whether the pipeline contains a calibration-drift node (DynamicCalibration or AutoCalibration).
    bool hasDynamicCalibration() const;
    /// The pipeline's left and right Camera nodes of the stereo pair of `device`; either is null when no node
    /// uses that socket or the device has not exactly one pair.
    std::pair<std::shared_ptr<node::Camera>, std::shared_ptr<node::Camera>> getStereoPair(const std::shared_ptr<Device>& device) const;
    /// Whether enablePipelineDebugging() is on.
    bool isPipelineDebuggingEnabled() const;
    /// The queue the per-node state reports arrive on; null without pipeline debugging.
    std::shared_ptr<MessageQueue> getPipelineStateOut() const;
    /// The queue that asks the nodes for a state report; null without pipeline debugging.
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

    /// The shared pipeline this handle points to, for code that works on it directly.
    std::shared_ptr<PipelineImpl> impl() const {
        return pimpl_;
    }

   private:
    std::shared_ptr<PipelineImpl> pimpl_;
};

}  // namespace zel
