// A device node that only holds subnodes; its log level reaches them.
#pragma once

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/DeviceNodeGroupProperties.hpp"

namespace zel {

class DeviceNodeGroup : public DeviceNode {
   public:
    DeviceNodeGroup();
    explicit DeviceNodeGroup(const std::shared_ptr<Device>& device);
    /// For groups with settings of their own; `createdFromProperties` keeps the children from being made.
    DeviceNodeGroup(const std::shared_ptr<Device>& device, std::unique_ptr<Properties> props, bool createdFromProperties);
    ~DeviceNodeGroup() override;

    const char* getName() const override {
        return "DeviceNodeGroup";
    }
    bool isBuiltInNode() const override {
        return true;
    }
    /// Passes the level to every threaded subnode registered with the group.
    void setLogLevel(LogLevel level) override;
    /// Always throws: ask a specific subnode.
    LogLevel getLogLevel() const override;
};

}  // namespace zel
