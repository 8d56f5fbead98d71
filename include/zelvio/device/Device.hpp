// The device class applications construct: a DeviceBase that closes itself when destroyed.
#pragma once

#include "zelvio/device/DeviceBase.hpp"

namespace zel {

/// A connection to one camera: finds it (or takes the one named), boots it with the firmware this library
/// carries and keeps it running until the object goes; hand it to a Pipeline or use its DeviceBase calls
/// directly.
class Device : public DeviceBase {
   public:
    /// Searches any available device and starts it with the default configuration.
    Device() = default;
    // The other ways of naming the device and its configuration, as DeviceBase offers them.
    /// Opens a device by name, address, DeviceInfo or configuration, as the DeviceBase constructors do.
    using DeviceBase::DeviceBase;

    ~Device() override;

   protected:
    /// Closes the connection and, for a network device, lets the bootloader take the camera back.
    void closeImpl() override;
};

}  // namespace zel
