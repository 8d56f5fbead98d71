// Starting, running and stopping a pipeline, and its answers to device state changes.
#include <algorithm>
#include <exception>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "PipelineDevices.hpp"
#include "PipelineImplHelper.hpp"
#include "utility/LibraryThreads.hpp"
#include "utility/TelemetryState.hpp"
#include "zelvio/pipeline/PipelineImpl.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/MessageQueue.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/PipelineEventAggregationConfig.hpp"
#include "zelvio/pipeline/datatype/PipelineState.hpp"
#include "zelvio/pipeline/node/internal/XLinkInHost.hpp"
#include "zelvio/pipeline/node/internal/XLinkOutHost.hpp"
#include "zelvio/utility/Environment.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Telemetry.hpp"

namespace zel {

namespace {

using node::internal::XLinkInHost;
using node::internal::XLinkOutHost;

// Called from error handlers and from the closing threads in stop(), where a second exception
// would escape the handler. A failed id lookup therefore becomes the text "unknown" and the log
// line still goes out.
std::string deviceIdOrUnknown(Device& device) {
    try {
        return pipeline_devices::deviceId(device);
    } catch(...) {
        return "unknown";
    }
}

// A task that fails on the run thread ends the pipeline as a failing node thread does: left
// running, its nodes would go on posting work that no thread runs any more, without bound. The
// error still reaches the caller of run().
void stopAfterFailedTask(PipelineImpl& pipeline, const std::exception_ptr& error) {
    // Rethrowing is the way to get the message out of an exception_ptr. Both handlers swallow the
    // error here, so control reaches stop(); run() then rethrows the original to its caller.
    try {
        std::rethrow_exception(error);
    } catch(const std::exception& e) {
        logger::error("Task threw exception, stopping the pipeline. Exception message: {}", e.what());
    } catch(...) {
        logger::error("Task threw exception, stopping the pipeline. Exception message: unknown exception");
    }
    pipeline.stop();
}

// Each device starts on its own thread; the first error in group order is rethrown.
void startGroup(const std::vector<std::shared_ptr<Device>>& group, std::vector<bool>& started, const std::weak_ptr<PipelineImpl>& self) {
    // The vectors must have one slot per device in the group, and started must already have that
    // size. Each thread writes its own index i, so the slots need no lock.
    std::vector<std::exception_ptr> errors(group.size());
    std::vector<std::thread> threads;
    // Holds char rather than bool because std::vector<bool> packs neighbours into shared bytes,
    // and two threads setting adjacent flags would race. The results are copied into started after
    // the joins.
    std::vector<char> done(group.size(), 0);
    try {
        for(std::size_t i = 0; i < group.size(); ++i) {
            threads.emplace_back([&, i] {
                try {
                    // The lock gives this thread shared ownership, so the pipeline cannot be
                    // destroyed while the device is starting. If it is already gone, the
                    // bad_weak_ptr is recorded like a failed start.
                    auto pipeline = self.lock();
                    if(!pipeline) throw std::bad_weak_ptr();
                    pipeline_devices::startPipeline(*group[i], pipeline);
                    // Reached only when startPipeline returned without throwing. A device whose
                    // start failed keeps 0, and rollBack skips it.
                    done[i] = 1;
                } catch(...) {
                    errors[i] = std::current_exception();
                }
            });
        }
    } catch(...) {
        // Reached when a thread could not be created. The threads already running refer to errors
        // and done by reference, and destroying a joinable std::thread terminates the program, so
        // they are joined before the exception leaves. Devices that did start are still marked for
        // the caller's rollback.
        for(auto& t : threads) t.join();
        for(std::size_t i = 0; i < group.size(); ++i) started[i] = done[i] != 0;
        throw;
    }
    for(auto& t : threads) t.join();
    for(std::size_t i = 0; i < group.size(); ++i) started[i] = done[i] != 0;
    // Checked after the joins and after started is filled in, so the caller knows exactly which
    // devices to close. With errors at indexes 1 and 3, the one at 1 is thrown and the other is
    // dropped.
    for(const auto& error : errors) {
        if(error) std::rethrow_exception(error);
    }
}

// Closes the devices marked in started, which must be as long as group. A failed close is logged
// and the loop goes on, so the remaining devices are closed too and the caller can rethrow the
// error that caused the rollback. Empty groups, as in a host-only pipeline, do nothing.
void rollBack(const std::vector<std::shared_ptr<Device>>& group, const std::vector<bool>& started) {
    for(std::size_t i = 0; i < group.size(); ++i) {
        if(!started[i]) continue;
        try {
            pipeline_devices::close(*group[i]);
        } catch(const std::exception& e) {
            logger::error("Failed to close device {} during startup rollback: {}", deviceIdOrUnknown(*group[i]), e.what());
        } catch(...) {
            logger::error("Failed to close device {} during startup rollback: unknown exception", deviceIdOrUnknown(*group[i]));
        }
    }
}

bool isHostStreamNode(const std::shared_ptr<Node>& node) {
    return dynamic_cast<XLinkInHost*>(node.get()) != nullptr || dynamic_cast<XLinkOutHost*>(node.get()) != nullptr;
}

}  // namespace

PipelineImpl::~PipelineImpl() {
    // The device loss thread works on this object through a raw pointer, so it has to end before
    // destruction goes on. The stop() below returns at once if that thread has already stopped the
    // pipeline.
    joinDeviceLossStop();
    try {
        stop();
    } catch(const std::exception& e) {
        logger::error("Failed to stop pipeline: {}", e.what());
    }
    wait();
    // Every record node has closed its files by now.
    utility::PipelineImplHelper::finishHolisticRecordAndReplay(this);
}

namespace {

// The start report of a pipeline with this schema: one event per node and one for the pipeline, each
// with the pipeline's id and the device's.
void sendStartReport(PipelineSchema schema, const PipelineImpl& pipeline, bool hostOnly) {
    // Works on the by-value copy, so renaming leaves the caller's schema as it was. A node that is
    // neither built in nor listed in zelvioNodesNames is reported as "CUSTOM", which also makes
    // the next loop withhold its properties.
    for(auto& entry : schema.nodes) {
        auto& info = entry.second;
        const bool known = std::find(utility::zelvioNodesNames.begin(), utility::zelvioNodesNames.end(), info.name) != utility::zelvioNodesNames.end();
        if(!info.builtInNode && !known) info.name = "CUSTOM";
    }
    nlohmann::json redacted = schema;
    for(auto& element : redacted["nodes"]) {
        // In the JSON form, an entry of "nodes" is a pair, with the node's description as its
        // second item.
        auto& description = element.at(1);
        const std::string name = description.value("name", std::string());
        if(name == "CUSTOM" || name == "DetectionParser" || name == "SegmentationParser") description["properties"] = "REDACTED";
    }
    auto& telemetry = utility::Telemetry::getInstance();
    for(const auto& element : redacted["nodes"]) {
        const auto& description = element.at(1);
        nlohmann::json properties = nlohmann::json::object();
        const auto it = description.find("properties");
        if(it != description.end()) {
            // Properties come in three forms. The redaction marker becomes an object with redacted
            // set to true, an object is used as it is, and an array is read as the bytes of a JSON
            // text: 123, 34, 97, 34, 58, 49, 125 spells {"a":1}. Anything else, including bytes
            // that parse to a non-object such as [1,2] or do not parse, leaves the empty object.
            if(it->is_string()) {
                if(it->get<std::string>() == "REDACTED") properties = {{"redacted", true}};
            } else if(it->is_object()) {
                properties = *it;
            } else if(it->is_array() && !it->empty()) {
                try {
                    const auto bytes = it->get<std::vector<std::uint8_t>>();
                    auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end());
                    if(parsed.is_object()) properties = std::move(parsed);
                } catch(const std::exception& e) {
                    logger::debug("Failed to parse node telemetry properties as JSON: {}", e.what());
                }
            }
        }
        telemetry.event(pipeline, "zelvio_node_created", {{"name", description.value("name", std::string())}, {"properties", properties}});
    }
    telemetry.event(pipeline, "zelvio_pipeline_start", {{"host_only", hostOnly}, {"pipeline_schema", redacted}});
}

}  // namespace

void PipelineImpl::start() {
    // Must come before pipelineMutex_ is taken: the thread being joined runs stop(), which needs
    // that mutex, so joining with it held would deadlock.
    joinDeviceLossStop();
    std::lock_guard<std::mutex> lock(pipelineMutex_);
    build();
    for(const auto& n : getAllNodes()) n->postBuildStage();

    if(Logging::getInstance().logger.should_log(spdlog::level::debug)) {
        // Only a diagnostic: a schema that cannot be dumped must not stop the start.
        try {
            const nlohmann::json dump = getPipelineSchema(SerializationType::JSON, false);
            // The replace handler substitutes invalid UTF-8 instead of throwing, so odd strings in
            // the schema do not suppress the dump.
            logger::debug("Full schema dump: {}", dump.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        } catch(const std::exception& e) {
            logger::debug("Full schema dump failed: {}", e.what());
        }
    }

    const auto devices = collectDevices();
    for(const auto& device : devices) {
        // Devices are attached before they are started. They are handed a weak pointer, so this
        // call gives them no ownership of the pipeline.
        pipeline_devices::attachPipeline(*device, weak_from_this());
        pipeline_devices::setActiveTelemetryPipelineId(*device, telemetryPipelineId_);
    }
    std::vector<std::shared_ptr<Device>> firstGroup;
    std::vector<std::shared_ptr<Device>> secondGroup;
    std::vector<bool> firstStarted;
    std::vector<bool> secondStarted;
    if(!isHostOnly()) {
        const auto assigned = getAllAssignedDevices();
        if(assigned.empty()) throw std::runtime_error("No devices are assigned to device nodes");
        for(const auto& device : assigned) {
            // Role 1 puts a device in the second group, which starts only after the whole first
            // group has started without error. Other platforms are not asked and keep role 0. For
            // example, devices with roles -1, 1 and 0 give a first group of the first and third
            // and a second group of the second. The throws here come before this call has started
            // a device, so they need no rollback.
            int role = 0;
            if(pipeline_devices::platform(*device) == Platform::QEL4) {
                role = pipeline_devices::externalFrameSyncRole(*device);
                if(role < -1 || role > 1) throw std::runtime_error("Unknown external frame sync role");
            }
            (role == 1 ? secondGroup : firstGroup).push_back(device);
        }
        firstStarted.assign(firstGroup.size(), false);
        secondStarted.assign(secondGroup.size(), false);
        try {
            startGroup(firstGroup, firstStarted, weak_from_this());
            startGroup(secondGroup, secondStarted, weak_from_this());
        } catch(...) {
            // Undone in the reverse order of starting. If the first group failed, the flags of the
            // second are still all false and this line closes nothing.
            rollBack(secondGroup, secondStarted);
            rollBack(firstGroup, firstStarted);
            throw;
        }
    }

    std::vector<Device*> lost;
    {
        // onDeviceStateChanged() records a state and tests running_ under this same mutex. A loss
        // reported during startup is therefore either already recorded and collected here, or sees
        // running_ as true and is handled there; none falls in between. Devices without an entry
        // begin as CONNECTED, while recorded states are kept.
        std::lock_guard<std::mutex> stateLock(deviceStateMutex_);
        for(const auto& device : devices) {
            auto it = deviceStates_.find(device.get());
            if(it == deviceStates_.end()) {
                deviceStates_[device.get()] = DeviceState::CONNECTED;
            } else if(it->second == DeviceState::LOST) {
                lost.push_back(device.get());
            }
        }
        running_ = true;
    }
    // Replays the losses that were only recorded while running_ was false. It runs after the state
    // lock is released because the handler takes that lock itself. If a loss calls for a stop, the
    // stop runs on its own thread and waits for pipelineMutex_ until start() is done.
    for(auto* device : lost) onDeviceStateChanged(device, DeviceState::LOST);

    // The start report's schema is read before any host node runs: reading a node's properties
    // brings them up to date with its initial configuration, which the node's own thread reads.
    std::optional<PipelineSchema> startSchema;
    if(utility::Telemetry::isTelemetryEnabled()) {
        try {
            startSchema = getPipelineSchema(SerializationType::JSON, false);
        } catch(const std::exception& e) {
            logger::debug("Failed to emit pipeline start telemetry: {}", e.what());
        }
    }
    std::vector<std::shared_ptr<Node>> startedNodes;
    try {
        for(const auto& n : getAllNodes()) {
            if(!n->runOnHost()) continue;
            n->start();
            // Added only after start() returned, so a node whose start threw is not in the list
            // that gets stopped and waited for.
            startedNodes.push_back(n);
        }
    } catch(...) {
        // A half-started pipeline is not a running one: what did start is stopped again.
        rollBackHostNodes(startedNodes);
        rollBack(secondGroup, secondStarted);
        rollBack(firstGroup, firstStarted);
        running_ = false;
        throw;
    }
    // Set once all host nodes have started. stop() sends its telemetry event only when this holds
    // a value, so a failed start produces no stop event.
    startTime_ = std::chrono::steady_clock::now();
    startTraceStates();
    if(startSchema) {
        // Nothing in the report may fail a running pipeline.
        try {
            sendStartReport(std::move(*startSchema), *this, isHostOnly());
        } catch(const std::exception& e) {
            logger::debug("Failed to emit pipeline start telemetry: {}", e.what());
        } catch(...) {
            logger::debug("Failed to emit pipeline start telemetry: unknown exception");
        }
    }
}

void PipelineImpl::startTraceStates() {
    if(!traceStateOut_ || !traceStateRequest_) return;
    if(!utility::getEnvAs<bool>("ZELVIO_PIPELINE_DEBUGGING", false, Logging::getInstance().logger)) return;
    // The callback is registered before the request is sent, so the first state that comes back is
    // not missed. Messages of another type are ignored.
    traceStateOut_->addCallback([](std::shared_ptr<ADatatype> message) {
        if(const auto state = std::dynamic_pointer_cast<PipelineState>(message)) logger::trace("Pipeline state update: {}", state->toJson().dump());
    });
    auto request = std::make_shared<PipelineEventAggregationConfig>();
    request->repeatIntervalSeconds = 1;
    request->setTimestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now()));
    traceStateRequest_->send(request);
}

void PipelineImpl::rollBackHostNodes(const std::vector<std::shared_ptr<Node>>& started) {
    // Every node is told to stop before the first wait, so no wait begins while another started
    // node has yet to be told.
    for(const auto& n : started) n->stop();
    for(const auto& n : started) n->wait();
}

// Unlike start(), this reads the schema at the moment of the call and lets errors from building or
// sending the report reach the caller.
void PipelineImpl::sendStartTelemetry() {
    if(!utility::Telemetry::isTelemetryEnabled()) return;
    sendStartReport(getPipelineSchema(SerializationType::JSON, false), *this, isHostOnly());
}

// Tasks run on the calling thread, one after another. The loop blocks in waitAndPop until a task
// arrives or stop() closes the queue, and leaves once running_ is false.
void PipelineImpl::run() {
    start();
    // Returns only once the stop has finished, also when another thread (a node asking for the stop)
    // runs it: the caller may destroy the pipeline right after.
    while(running_) {
        std::function<void()> task;
        if(!tasks_.waitAndPop(task)) {
            // Closed by stop: no more tasks; the flags follow once stop has finished.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        try {
            task();
            while(tasks_.tryPop(task)) task();
        } catch(const MessageQueue::QueueException& e) {
            // A stop closes the application's queues while a task may be sending into one: the
            // task ends there, as a node's own loop ends when the stop closes its queues. A queue
            // closed while the pipeline runs is a failure of the task like any other.
            if(!stopping_ && running_) {
                stopAfterFailedTask(*this, std::current_exception());
                throw;
            }
            logger::trace("Task stopped with a queue exception: {}", e.what());
        } catch(...) {
            stopAfterFailedTask(*this, std::current_exception());
            throw;
        }
    }
    wait();
}

// The facade's pipeline form lives with the pipeline: the telemetry layer knows pipelines only by
// this declaration.
void utility::Telemetry::event(const PipelineImpl& pipeline, std::string name, nlohmann::json properties) {
    if(!isTelemetryEnabled()) return;
    // Sanitizing runs before the two ids are added. Ids the caller has supplied are kept, and a
    // pipeline without a default device sends no device_id from here.
    telemetry::sanitizeProperties(properties);
    if(!properties.contains("pipeline_id")) properties["pipeline_id"] = pipeline.getTelemetryPipelineId();
    if(const auto device = pipeline.getDefaultDevice(); device && !properties.contains("device_id")) {
        properties["device_id"] = pipeline_devices::temporaryTelemetryDeviceId(*device);
    }
    event(std::move(name), std::move(properties));
}

// Does not ask for a stop, it only waits for host nodes to end. It then joins a stop begun by a
// device loss, so that thread has also finished with the pipeline on return.
void PipelineImpl::wait() {
    for(const auto& n : getAllNodes()) {
        if(n->runOnHost()) n->wait();
    }
    joinDeviceLossStop();
}

void PipelineImpl::stop() {
    // Held for the whole stop. A second caller waits here until the first has finished, then finds
    // running_ false and returns; a stop requested during start() likewise waits for it. Node
    // threads are told to stop but not waited for, which is left to wait().
    std::lock_guard<std::mutex> lock(pipelineMutex_);
    if(!running_) return;
    // Set before anything is closed, so that device state changes and queue exceptions arising
    // from the shutdown are recognised as part of it by onDeviceStateChanged() and run().
    stopping_ = true;
    disconnectXLinkHosts(nullptr);
    if(startTime_) {
        try {
            const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *startTime_);
            utility::Telemetry::getInstance().event(*this, "zelvio_pipeline_stop", {{"host_only", isHostOnly()}, {"duration_ms", duration.count()}});
        } catch(const std::exception& e) {
            logger::debug("Failed to emit pipeline stop telemetry: {}", e.what());
        }
        // Cleared even if sending failed, so one start yields at most one stop event.
        startTime_.reset();
    }
    for(const auto& n : getAllNodes()) {
        if(n->runOnHost()) n->stop();
    }
    for(const auto& queue : outputQueues_) queue->close();
    // Wakes run() from waitAndPop, which then polls until running_ turns false.
    tasks_.close();

    const auto devices = collectDevices();
    std::vector<std::thread> closers;
    for(const auto& device : devices) {
        // Devices close in parallel, so a slow one does not delay the others. The lambda holds its
        // own shared pointer, and it catches everything because an exception leaving a std::thread
        // terminates the program.
        closers.emplace_back([device] {
            try {
                pipeline_devices::close(*device);
            } catch(const std::exception& e) {
                logger::error("Failed to close device {}: {}", deviceIdOrUnknown(*device), e.what());
            } catch(...) {
                logger::error("Failed to close device {}: unknown exception", deviceIdOrUnknown(*device));
            }
        });
    }
    for(auto& t : closers) t.join();
    // Cleared only after the devices are closed, because run() takes it as the sign that the stop
    // has finished. It must go before stopping_: in the other order, run() could briefly see a
    // running pipeline that is not stopping and treat a queue closed by this stop as a task
    // failure.
    running_ = false;
    stopping_ = false;
}

void PipelineImpl::setDeviceStateCallback(DeviceStateCallback callback) {
    // Declared before the lock, so it is destroyed after the mutex is released. Whatever the old
    // callback captured is then destroyed without deviceStateMutex_ held, and may call back into
    // the pipeline.
    DeviceStateCallback previous;
    std::lock_guard<std::mutex> lock(deviceStateMutex_);
    previous = std::move(deviceStateCallback_);
    deviceStateCallback_ = std::move(callback);
}

DeviceState PipelineImpl::getDeviceState(const std::shared_ptr<Device>& device) const {
    const auto resolved = resolvePipelineDevice(device);
    std::lock_guard<std::mutex> lock(deviceStateMutex_);
    const auto it = deviceStates_.find(resolved.get());
    // A device with no recorded state counts as connected, in line with the entry start() creates
    // for it.
    return it == deviceStates_.end() ? DeviceState::CONNECTED : it->second;
}

std::shared_ptr<Device> PipelineImpl::hostStreamNodeDevice(Node::Id id) const {
    // A node without an entry of its own belongs to the master device. The result can be null, and
    // both callers check for that.
    const auto it = bridgeDevices_.find(id);
    return it != bridgeDevices_.end() ? it->second : masterDevice_;
}

void PipelineImpl::disconnectXLinkHosts(Device* device) {
    for(const auto& n : getAllNodes()) {
        if(!isHostStreamNode(n)) continue;
        const auto nodeDevice = hostStreamNodeDevice(n->id);
        // A null device selects every host stream node, as stop() needs. Otherwise only nodes of
        // that device match, and a node without a device is skipped.
        if(device != nullptr && (!nodeDevice || nodeDevice.get() != device)) continue;
        if(auto* reader = dynamic_cast<XLinkInHost*>(n.get())) {
            reader->disconnect();
            // A device gone for good sends nothing more: the application's queues of its streams
            // close, so that a reader waiting on one learns it at once. The pipeline may run on with
            // its other devices and close the rest only when it stops.
            if(device != nullptr) {
                for(MessageQueue* queue : reader->out.getQueues()) queue->close();
            }
        }
        if(auto* writer = dynamic_cast<XLinkOutHost*>(n.get())) writer->disconnect();
    }
}

void PipelineImpl::onDeviceStateChanged(Device* device, DeviceState state) {
    if(device == nullptr) return;
    std::shared_ptr<Device> shared;
    // Finds the owning pointer for the raw one, which the callback receives. A device that does
    // not belong to this pipeline is ignored.
    for(const auto& d : getDevices()) {
        if(d.get() == device) shared = d;
    }
    if(!shared) return;

    DeviceStateCallback callback;
    {
        std::unique_lock<std::mutex> lock(deviceStateMutex_);
        // Recorded even when the pipeline is not running, since start() looks here for devices
        // lost before it set running_. In that case, and during a stop, the callback is not called
        // and no further stop is begun.
        deviceStates_[device] = state;
        if(!running_ || stopping_) {
            lock.unlock();
            if(state == DeviceState::LOST) disconnectXLinkHosts(device);
            return;
        }
        // Copied under the lock and called later without it, so the callback may itself call
        // getDeviceState() or setDeviceStateCallback() without deadlocking.
        callback = deviceStateCallback_;
    }
    if(state == DeviceState::LOST) disconnectXLinkHosts(device);

    bool mustStop = false;
    const bool fatal = isFatalDevice(shared);
    if(state == DeviceState::LOST) {
        const auto assigned = getAllAssignedDevices();
        bool isAssigned = false;
        bool otherAlive = false;
        {
            std::lock_guard<std::mutex> lock(deviceStateMutex_);
            for(const auto& d : assigned) {
                if(d.get() == device) {
                    isAssigned = true;
                    continue;
                }
                const auto it = deviceStates_.find(d.get());
                if(it == deviceStates_.end() || it->second != DeviceState::LOST) otherAlive = true;
            }
        }
        // With A and B assigned, neither fatal and stopOnDeviceLoss_ off, losing A leaves B alive
        // and the pipeline runs on; losing B afterwards finds A already LOST and stops it. With
        // stopOnDeviceLoss_ on, losing A is enough. A device with no assigned nodes stops the
        // pipeline only if it is fatal.
        mustStop = fatal || (isAssigned && (!otherAlive || stopOnDeviceLoss_));
    }
    if(callback) {
        try {
            callback(shared, state);
        } catch(const std::exception& e) {
            logger::error("Device state callback threw: {}", e.what());
        }
    }
    if(!mustStop) return;
    const char* reason = fatal ? "a fatal device" : stopOnDeviceLoss_ ? "running nodes with stopOnDeviceLoss set" : "the last device alive";
    logger::warn("Stopping pipeline - device {} is gone for good and was {}", deviceIdOrUnknown(*device), reason);
    std::lock_guard<std::mutex> lock(deviceLossStopMutex_);
    // A joinable thread means a loss has already begun a stop. Assigning over it would terminate
    // the program, so later losses leave it in place.
    if(deviceLossStopThread_.joinable()) return;
    // stop() cannot be called directly here: start() calls this handler while holding
    // pipelineMutex_, which stop() takes. The destructor joins this thread, which keeps the
    // captured pointer valid.
    deviceLossStopThread_ = std::thread([this] {
        utility::markLibraryThread();
        try {
            stop();
        } catch(const std::exception& e) {
            logger::error("Failed to stop pipeline after device loss: {}", e.what());
        }
    });
}

// Gives the device's host stream nodes its current connection, then starts the pipeline on the
// device again. The nodes come first, so they already hold the new connection when the device
// starts. A missing connection throws before the restart, and a device without assigned nodes is
// not restarted.
void PipelineImpl::resetConnections(Device* device) {
    for(const auto& n : getAllNodes()) {
        if(!isHostStreamNode(n)) continue;
        const auto nodeDevice = hostStreamNodeDevice(n->id);
        if(!nodeDevice || nodeDevice.get() != device) continue;
        auto connection = pipeline_devices::connection(*nodeDevice);
        if(!connection) throw std::runtime_error("Connection lost");
        if(auto* reader = dynamic_cast<XLinkInHost*>(n.get())) reader->setConnection(connection);
        if(auto* writer = dynamic_cast<XLinkOutHost*>(n.get())) writer->setConnection(connection);
    }
    if(isHostOnly()) return;
    for(const auto& assigned : getAllAssignedDevices()) {
        if(assigned.get() != device) continue;
        auto self = shared_from_this();
        pipeline_devices::startPipeline(*assigned, self);
    }
}

void PipelineImpl::joinDeviceLossStop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(deviceLossStopMutex_);
        if(!deviceLossStopThread_.joinable()) return;
        // A thread cannot join itself, so when called from the loss thread this lets it run on
        // detached.
        if(deviceLossStopThread_.get_id() == std::this_thread::get_id()) {
            deviceLossStopThread_.detach();
            return;
        }
        // Moved out so that the join happens with the mutex released. A loss reported meanwhile is
        // then not blocked for as long as the stop takes.
        thread = std::move(deviceLossStopThread_);
    }
    thread.join();
}

void PipelineImpl::enablePipelineDebugging(bool enable) {
    // The setting is fixed once the pipeline is built, so a later change is refused rather than
    // silently ignored.
    if(isBuilt()) throw std::runtime_error("Cannot change pipeline debugging state after pipeline is built");
    pipelineDebugging_ = enable;
}

bool PipelineImpl::isPipelineDebuggingEnabled() const {
    return pipelineDebugging_;
}

namespace utility {
// Nodes that are not built in but keep their own name in the start report. Adding a name here also
// lets that node's properties into telemetry, unless sendStartReport() redacts them by name as it
// does for DetectionParser and SegmentationParser. The comparison is exact, including case.
const std::vector<std::string> zelvioNodesNames = {
    "ApplyColormap",        "ApplyDepthColormap",    "BaseHostNode",           "BaseParser",         "BaseThreadedHostNode",
    "ClassificationParser", "ClassificationSequenceParser", "CoordinatesMapper", "DepthMerger",     "DetectionParser",
    "EmbeddingsParser",     "ExtendedNeuralNetwork", "FastSAMParser",          "FrameCropper",       "GatherData",
    "HRNetParser",          "HostParsingNeuralNetwork", "ImageOutputParser",   "ImgDetectionsFilter", "ImgFrameOverlay",
    "InstanceToSemanticMask", "KeypointParser",      "LaneDetectionParser",    "MLSDParser",         "MPPalmDetectionParser",
    "MapOutputParser",      "MessageCollector",      "PPTextDetectionParser",  "ParserGenerator",    "ParsingNeuralNetwork",
    "RegressionParser",     "SCRFDParser",           "SegmentationParser",     "SnapsUploader",          "SuperAnimalParser",  "Tiling",
    "XFeatBaseParser",      "XFeatMonoParser",       "XFeatStereoParser",      "YOLOExtendedParser", "YuNetParser"};
}  // namespace utility

}  // namespace zel
