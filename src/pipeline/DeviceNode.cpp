// Device nodes, device node groups and the registered device operations they use.
#include "zelvio/pipeline/DeviceNode.hpp"

#include <stdexcept>

#include "pipeline/PipelineDevices.hpp"
#include "zelvio/pipeline/DeviceAccess.hpp"
#include "zelvio/pipeline/DeviceNodeGroup.hpp"

namespace zel {

// Returns a modifiable reference to the one table of the process, so an operation registered
// through it is seen by the wrappers below on their next call.
DeviceAccess& DeviceAccess::instance() {
    // Made on first use, so no table depends on the order static objects start in.
    static DeviceAccess access = deviceAccessFromDeviceApi();
    return access;
}

namespace {
[[noreturn]] void missing() {
    throw std::runtime_error("Device operations are not available: no device layer registered them");
}
Device& deviceOf(const std::shared_ptr<Device>& device) {
    if(!device) throw std::runtime_error("Device node has no device assigned");
    return *device;
}
}  // namespace

// This wrapper and the two below look the operation up on each call, and an unset entry ends in a
// std::runtime_error instead of a call through an empty function.
void deviceSetNodeLogLevel(Device& device, std::int64_t nodeId, LogLevel level) {
    const auto& access = DeviceAccess::instance();
    if(!access.setNodeLogLevel) missing();
    access.setNodeLogLevel(device, nodeId, level);
}

LogLevel deviceGetNodeLogLevel(Device& device, std::int64_t nodeId) {
    const auto& access = DeviceAccess::instance();
    if(!access.getNodeLogLevel) missing();
    return access.getNodeLogLevel(device, nodeId);
}

DeviceState deviceGetState(const Device& device) {
    const auto& access = DeviceAccess::instance();
    if(!access.getDeviceState) missing();
    return access.getDeviceState(device);
}

// No device is set here. Until one is assigned, the log level methods throw through deviceOf
// unless the node runs on the host.
DeviceNode::DeviceNode(std::unique_ptr<Properties> props, bool createdFromProperties) : properties_(std::move(props)) {
    createdFromProperties_ = createdFromProperties;
}

DeviceNode::DeviceNode(const std::shared_ptr<Device>& device, std::unique_ptr<Properties> props, bool createdFromProperties)
    : device_(device), properties_(std::move(props)) {
    createdFromProperties_ = createdFromProperties;
}

// The explicit resets destroy the properties before the node lets go of its device, whatever order
// the members are declared in.
DeviceNode::~DeviceNode() {
    properties_.reset();
    device_.reset();
}

Properties& DeviceNode::getProperties() {
    return *properties_;
}

// On the host the level stays with the ThreadedNode base; otherwise it goes to the device under
// this node's id, which requires an assigned device. getLogLevel makes the same choice, so both
// address the same place.
void DeviceNode::setLogLevel(LogLevel level) {
    if(runOnHost()) {
        ThreadedNode::setLogLevel(level);
        return;
    }
    deviceSetNodeLogLevel(deviceOf(device_), id, level);
}

LogLevel DeviceNode::getLogLevel() const {
    if(runOnHost()) return ThreadedNode::getLogLevel();
    return deviceGetNodeLogLevel(deviceOf(device_), id);
}

void DeviceNode::logTiming(const std::shared_ptr<spdlog::async_logger>& log, SteadyTime start, SteadyTime afterInput, SteadyTime afterProcessing, SteadyTime end) const {
    // Leaves before any duration or name is computed when trace output is off or there is no
    // logger.
    if(!log || !log->should_log(spdlog::level::trace)) return;
    // Integer division drops fractions of a millisecond. Three phases of 1.6 ms print as 1 each,
    // while their total of 4.8 ms prints as 4, so the parts need not add up.
    const auto ms = [](SteadyTime a, SteadyTime b) { return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count() / 1000000; };
    log->trace("{} took {}ms, getting input {}ms, processing {}ms,  sending output {}ms",
               getName(),
               ms(start, end),
               ms(start, afterInput),
               ms(afterInput, afterProcessing),
               ms(afterProcessing, end));
}

DeviceNodeGroup::DeviceNodeGroup() : DeviceNode(std::make_unique<DeviceNodeGroupProperties>(), false) {}
DeviceNodeGroup::DeviceNodeGroup(const std::shared_ptr<Device>& device) : DeviceNode(device, std::make_unique<DeviceNodeGroupProperties>(), false) {}
DeviceNodeGroup::DeviceNodeGroup(const std::shared_ptr<Device>& device, std::unique_ptr<Properties> props, bool createdFromProperties)
    : DeviceNode(device, std::move(props), createdFromProperties) {}
DeviceNodeGroup::~DeviceNodeGroup() = default;

// A group passes the level on to its subnodes and keeps none of its own.
void DeviceNodeGroup::setLogLevel(LogLevel level) {
    for(auto* ref : getNodeRefs()) {
        // Both the reference and the pointer it refers to may be null; such entries are skipped.
        // Subnodes that are not a ThreadedNode are passed over by the cast below.
        if(ref == nullptr || !*ref) continue;
        if(auto* threaded = dynamic_cast<ThreadedNode*>(ref->get())) threaded->setLogLevel(level);
    }
}

// Subnodes can have different levels, so there is no single value to return and the call throws in
// every case.
LogLevel DeviceNodeGroup::getLogLevel() const {
    throw std::runtime_error("Cannot get log level for DeviceNodeGroup. Use getLogLevel() of a specific subnode instead.");
}

}  // namespace zel
