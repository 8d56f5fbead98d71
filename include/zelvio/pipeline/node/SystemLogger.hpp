// Makes the device report its memory, CPU and temperatures at a fixed rate.
#pragma once

#include <memory>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/SystemLoggerProperties.hpp"

namespace zel {
namespace node {

class SystemLogger : public DeviceNodeCRTP<DeviceNode, SystemLogger, SystemLoggerProperties, true> {
   public:
    static constexpr const char* NAME = "SystemLogger";

    SystemLogger() = default;
    explicit SystemLogger(std::unique_ptr<SystemLoggerProperties> props) : DeviceNodeCRTP(std::move(props)) {}
    ~SystemLogger() override;

    Output out{*this, {"out", "", {{DatatypeEnum::SystemInformation, false}, {DatatypeEnum::SystemInformationQEL4, false}}}};

    /// Reports per second.
    void setRate(float hz);
    float getRate() const;

    /// A new node reports once a second.
    void buildInternal() override;
};

}  // namespace node
}  // namespace zel
