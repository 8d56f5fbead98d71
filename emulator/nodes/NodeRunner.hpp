// The nodes of a pipeline as the emulated device runs them: a runner per node, fed through message
// queues, sending to the queues its outputs are connected to.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <optional>

#include <nlohmann/json.hpp>

#include "core/PipelineRunner.hpp"
#include "nodes/DeviceStreams.hpp"
#include "nodes/FramePool.hpp"
#include "nodes/RunnerEvents.hpp"
#include "nodes/RunnerObservations.hpp"
#include "scene/BoardScene.hpp"
#include "zelvio/common/DeviceModelZoo.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/device/CameraFeatures.hpp"
#include "zelvio/pipeline/MessageQueue.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/utility/Serialization.hpp"
#include "zelvio/xlink/XLinkPublicDefines.h"

namespace zel {
namespace node {
class CalibrationChildReport;
}  // namespace node

namespace emulator {

/// One port of a node as the schema describes it.
struct PortSpec {
    std::string group;
    std::string name;
    bool input = false;
    bool blocking = true;
    int queueSize = 8;
    /// An input the node waits on for every message it processes.
    bool waitForMessage = false;
};

/// One node of the schema: its id, type name, encoded properties and ports.
struct NodeSpec {
    std::int64_t id = -1;
    /// The node this one is a subnode of, or -1.
    std::int64_t parentId = -1;
    std::string name;
    std::vector<std::uint8_t> properties;
    std::vector<PortSpec> ports;

    /// Whether the node's input of that group and name waits for a message on every pass.
    bool waitsForMessage(const std::string& group, const std::string& name) const;
};

/// What every runner of one pipeline shares.
struct RunnerContext {
    StreamLink* link = nullptr;
    /// The calibration the device used when the pipeline was built.
    CalibrationHandler calibration;
    /// The rig the cameras render: where they truly stand (see Description::rigCalibration); empty
    /// in contexts made without a device core, whose cameras render the calibration above.
    std::optional<CalibrationHandler> rig;
    std::vector<CameraFeatures> cameras;
    /// The device's id: its frames name it as the owner of the socket their extrinsics point to.
    std::string deviceId;
    /// The device's platform: what its reports look like.
    XLinkPlatform_t platform = X_LINK_MYRIAD_X;
    /// Device time of scene time 0: cameras and IMU see the same moment of the scene.
    std::chrono::steady_clock::time_point sceneStart = std::chrono::steady_clock::now();
    /// The asset map the host sent ({"key": {"offset", "size", ...}}) and the storage it points into.
    nlohmann::json assetMap = nlohmann::json::object();
    std::shared_ptr<const std::vector<std::uint8_t>> assetStorage;
    /// The networks this device knows by the SHA-256 of their model bytes, and the models it holds.
    nlohmann::json nnModels = nlohmann::json::array();
    std::vector<DeviceModelZoo> supportedModels;
    /// Cameras send from a ring of pictures rendered ahead (the description's "frameRing").
    bool frameRing = false;
    /// The cameras' lenses bend their pictures as the calibration says (the description's "lensDistortion").
    bool lensDistortion = false;
    /// The event aggregation node answers this late (ms); negative: never (the description's "pipelineStateDelayMs").
    std::int64_t pipelineStateDelayMs = 0;
    /// Cameras turned away from straight ahead (the description's "cameraRotation").
    std::map<CameraBoardSocket, std::array<double, 3>> cameraRotations;
    /// The description's "sensorFaults" (see Description).
    nlohmann::json sensorFaults = nlohmann::json::object();
    /// The still board scene every camera sees instead of the default scene (the description's "boardScene").
    std::shared_ptr<const BoardScene> boardScene;
    /// What the moving scene holds (the description's "scene").
    SceneLayout sceneLayout = SceneLayout::Card;
    /// The device's calibration for a capture at a moment, with its revision; see
    /// PipelineContext::calibrationAt. Empty in contexts made without a device core (then the
    /// calibration above holds for good).
    std::function<CalibrationState(std::chrono::steady_clock::time_point)> calibrationAt;
    /// Its revision alone; see PipelineContext::revisionAt. Empty with calibrationAt.
    std::function<std::uint32_t(std::chrono::steady_clock::time_point)> revisionAt;
    /// The device's calibration areas, for the nodes that recalibrate it; empty functions in contexts
    /// made without a device core.
    CalibrationStore calibrationStore;
    /// What the device's calibration nodes share with the node that owns them, by the owner's id:
    /// the news the owner waits for and the owned node's image input, which the owner empties.
    struct OwnedCalibration {
        std::shared_ptr<node::CalibrationChildReport> report;
        std::shared_ptr<MessageQueue> images;
    };
    std::map<std::int64_t, OwnedCalibration> ownedCalibrations;
    /// Where what a node logs on its own thread goes to reach the host; empty: the emulator's log only.
    NodeLogSink log;
    /// What the gates and streams saw, reported in the emulator's status.
    std::shared_ptr<RunnerObservations> observations = std::make_shared<RunnerObservations>();
};

/// The handler of a calibration record; a record that does not validate (or none) gives the empty
/// handler, as on a device without calibration.
CalibrationHandler handlerOf(const std::optional<EepromData>& data);

/// The calibration the device uses now, for a runner that follows it from frame to frame (a camera
/// stating its geometry, a depth node's baseline): the handler is made again only when the
/// calibration's revision changed. One per runner thread; the context outlives it.
class CalibrationInUse {
   public:
    explicit CalibrationInUse(const RunnerContext& context) : context_(context), handler_(context.calibration) {}
    /// The calibration in use now, and the one for a capture at `when`.
    const CalibrationHandler& now();
    const CalibrationHandler& at(std::chrono::steady_clock::time_point when);

   private:
    const RunnerContext& context_;
    std::optional<std::uint32_t> revision_;
    CalibrationHandler handler_;
};

/// Whether the fault list `key` of the sensor faults names `socket`.
inline bool socketFault(const RunnerContext& context, const char* key, CameraBoardSocket socket) {
    const auto list = context.sensorFaults.find(key);
    if(list == context.sensorFaults.end() || !list->is_array()) return false;
    for(const auto& entry : *list) {
        if(entry.is_number_integer() && entry.get<int>() == static_cast<int>(socket)) return true;
    }
    return false;
}

/// The scripted extra time each frame of `socket` takes to measure (the sensor faults' "slowSockets",
/// checked with the description), for a device that falls behind its frame rate in any build.
inline std::chrono::milliseconds scriptedRenderDelay(const RunnerContext& context, CameraBoardSocket socket) {
    const auto slow = context.sensorFaults.value("slowSockets", nlohmann::json::object());
    return std::chrono::milliseconds(slow.value(std::to_string(static_cast<int>(socket)), std::uint32_t{0}));
}

/// The bytes of the asset a node names by `uri` ("asset:KEY", stored under "/node/ID/KEY"), or nothing
/// when the map has no such asset. Throws std::runtime_error for an entry that lies outside the storage.
std::optional<std::vector<std::uint8_t>> nodeAsset(const RunnerContext& context, std::int64_t nodeId, const std::string& uri);

using PortKey = std::pair<std::string, std::string>;

class NodeRunner {
   public:
    virtual ~NodeRunner() = default;
    /// The queue of input (group, name), or null when the node has none of that name.
    virtual std::shared_ptr<MessageQueue> input(const PortKey& port) = 0;
    /// Sends what output (group, name) produces to `consumer` too; false when there is no such output.
    virtual bool connect(const PortKey& port, std::shared_ptr<MessageQueue> consumer) = 0;
    /// Told for each input the schema connects to another node's output.
    virtual void inputConnected(const PortKey& port) {
        (void)port;
    }
    /// Told where the records the node logs on its own threads go besides the emulator's log.
    virtual void logTo(NodeLogSink sink) {
        (void)sink;
    }
    /// Opens streams and the like; throws std::runtime_error with the reason when the node cannot run.
    virtual void prepare() {}
    virtual void start() = 0;
    /// Stops the node's threads and closes its queues; safe to call more than once.
    virtual void stop() = 0;
};

/// Base of the device-side runners: inputs are queues made from the schema's port settings,
/// outputs fan out to their consumers, and one worker thread runs `loop` until stopped.
class ThreadedRunner : public NodeRunner {
   public:
    explicit ThreadedRunner(const NodeSpec& spec);
    ~ThreadedRunner() override;

    std::shared_ptr<MessageQueue> input(const PortKey& port) override;
    bool connect(const PortKey& port, std::shared_ptr<MessageQueue> consumer) override;
    void inputConnected(const PortKey& port) override;
    void logTo(NodeLogSink sink) override;
    void start() override;
    void stop() override;

   protected:
    /// Declares an output the node type has (every node type knows its own outputs).
    void declareOutput(const std::string& group, const std::string& name);
    /// The input of that name, made with the schema's settings or the given defaults.
    std::shared_ptr<MessageQueue> declareInput(const std::string& group, const std::string& name, bool blocking, int queueSize);
    bool hasConsumers(const PortKey& port) const;
    /// Whether the schema feeds input `port` from another node.
    bool isConnected(const PortKey& port) const;
    /// Sends to every consumer of `port`; a blocking consumer that is full holds the sender.
    void send(const PortKey& port, const std::shared_ptr<ADatatype>& message);
    /// Whether a frame sent on `port` through `pool` now would reach a consumer: one whose input
    /// does not block always takes it, the others only while the pool has a frame free.
    bool poolPasses(const PortKey& port, FramePool& pool);
    /// Sends `frame` on `port` through its output's pool: the consumers whose input blocks get a frame
    /// object of the pool's own over its pixels while the pool has a frame free, and the frame is
    /// dropped for them (counted in the pool's figures) when it has none; the others get it always.
    void sendPooled(const PortKey& port, FramePool& pool, const std::shared_ptr<ImgFrame>& frame);
    /// The node's work; returns when `running()` turns false or an input closes.
    virtual void loop() = 0;
    /// The loop condition; each call is one loop pass, reported as a main-loop event. On the
    /// worker thread it also closes the pass before and opens the next one (see PassSections).
    bool running();
    /// Switches this node's trace events off for good (a node that aggregates events reports none).
    void silenceEvents() {
        silent_ = true;
    }
    /// Sleeps until `when` or until the node stops; false when it stopped.
    bool sleepUntil(std::chrono::steady_clock::time_point when);

    const NodeSpec spec_;

   private:
    void sendTo(const std::vector<std::shared_ptr<MessageQueue>>& consumers, const std::shared_ptr<ADatatype>& message);
    /// Runs `sends` of output `port` as one send of the node's trace events.
    void inSendSection(const PortKey& port, const std::function<void()>& sends);
    /// Ends the node after its loop threw: logs the reason and closes the node's inputs.
    void fail(const char* what);

    // The two sections of one loop pass, as a host node reports them around its reads and sends:
    // the wait for inputs runs from the pass's start to its last read (nodes with linked inputs
    // only), the sends from the first send to the pass's end. Used on the worker thread alone.
    struct PassSections {
        bool inputOpen = false;
        bool outputOpen = false;
        std::int64_t inputSequence = 0;
        std::int64_t outputSequence = 0;
        RunnerEventSink::TimePoint start;
    };
    bool onWorker() const;
    void beginPass();
    void closeInputSection();
    void beginSends();
    void endPass();

    // Made first: the input queues report their reads through the dispatcher.
    RunnerEventSink eventSink_;
    std::unique_ptr<utility::PipelineEventDispatcher> events_;
    PassSections pass_;
    bool silent_ = false;
    std::map<PortKey, std::shared_ptr<MessageQueue>> inputs_;
    std::map<PortKey, std::vector<std::shared_ptr<MessageQueue>>> outputs_;
    std::set<PortKey> connectedInputs_;
    std::atomic<bool> running_{false};
    std::mutex sleepMutex_;
    std::condition_variable wake_;
    std::thread worker_;
    NodeLogSink logSink_;
};

using RunnerFactory = std::function<std::unique_ptr<NodeRunner>(const NodeSpec& spec, RunnerContext& context)>;

/// The member `name` of a group as a T, or null when the group has no such member or it is another
/// type: the members a group carries depend on what the host linked.
template <typename T>
std::shared_ptr<T> groupMember(const MessageGroup& group, const std::string& name) {
    const auto found = group.group.find(name);
    return found == group.group.end() ? nullptr : std::dynamic_pointer_cast<T>(found->second);
}

/// The runners this device has, by node type name.
const std::map<std::string, RunnerFactory>& runnerFactories();

/// Decodes a properties struct of type T from libnop bytes; throws std::runtime_error naming the node.
template <typename T>
T decodeProperties(const NodeSpec& spec) {
    T properties;
    try {
        utility::deserializeNop(spec.properties.data(), spec.properties.size(), properties);
    } catch(const std::exception& e) {
        throw std::runtime_error("node " + spec.name + " (id " + std::to_string(spec.id) + ") has unreadable properties: " + e.what());
    }
    return properties;
}

}  // namespace emulator
}  // namespace zel
