// The device class applications construct: a DeviceBase that closes itself when destroyed.
#pragma once

#include "zelvio/device/DeviceBase.hpp"

namespace zel {

class Device : public DeviceBase {
   public:
    /// Searches any available device and starts it with the default configuration.
    Device() = default;
    // The other ways of naming the device and its configuration, as DeviceBase offers them.
    using DeviceBase::DeviceBase;

    ~Device() override;

   protected:
    void closeImpl() override;
};

}  // namespace zel
