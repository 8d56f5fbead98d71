// The base of every node that describes a node of the device pipeline.
#pragma once

#include <chrono>
#include <memory>

#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

class Device;

class DeviceNode : public ThreadedNode {
   public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    DeviceNode(std::unique_ptr<Properties> props, bool createdFromProperties);
    DeviceNode(const std::shared_ptr<Device>& device, std::unique_ptr<Properties> props, bool createdFromProperties);
    ~DeviceNode() override;

    bool runOnHost() const override {
        return false;
    }
    void run() override {}
    /// On the host logger when the node runs on the host, else on its device under the node id.
    void setLogLevel(LogLevel level) override;
    LogLevel getLogLevel() const override;
    virtual Properties& getProperties();

    std::shared_ptr<Device> getDevice() const {
        return device_;
    }
    void setDevice(const std::shared_ptr<Device>& device) {
        device_ = device;
    }

    /// One trace line per loop pass: total, input, processing and output time in whole milliseconds.
    void logTiming(const std::shared_ptr<spdlog::async_logger>& logger, SteadyTime start, SteadyTime afterInput, SteadyTime afterProcessing, SteadyTime end) const;

   private:
    std::shared_ptr<Device> device_;
    std::unique_ptr<Properties> properties_;
};

/// Marks device-node classes that can also run their loop on the host.
class HostRunnable {
   public:
    virtual ~HostRunnable() = default;
};

/// Supplies getName (Derived::NAME), isBuiltInNode and a typed `properties` reference.
template <typename Base, typename Derived, typename Props, bool BuiltIn = false>
class DeviceNodeCRTP : public Base {
   public:
    using Properties = Props;

    DeviceNodeCRTP() : Base(std::make_unique<Props>(), false), properties(typedProperties()) {}
    explicit DeviceNodeCRTP(std::unique_ptr<Props> props) : Base(std::move(props), true), properties(typedProperties()) {}
    explicit DeviceNodeCRTP(const std::shared_ptr<Device>& device) : Base(device, std::make_unique<Props>(), false), properties(typedProperties()) {}
    DeviceNodeCRTP(const std::shared_ptr<Device>& device, std::unique_ptr<Props> props) : Base(device, std::move(props), true), properties(typedProperties()) {}

    const char* getName() const override {
        return Derived::NAME;
    }
    bool isBuiltInNode() const override {
        return BuiltIn;
    }

    /// The node's settings, as the device will receive them.
    Props& properties;

   private:
    Props& typedProperties() {
        return static_cast<Props&>(DeviceNode::getProperties());
    }
};

}  // namespace zel
