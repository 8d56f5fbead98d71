// The firmware and front-end archives built into the library, and the images made from them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/device/BootloaderType.hpp"
#include "zelvio/device/DeviceBaseConfig.hpp"
#include "zelvio/device/OpenVINO.hpp"
#include "zelvio/utility/TarXzAccessor.hpp"

namespace zel {

class Resources {
   public:
    /// The process-wide instance; its creation starts unpacking the device and bootloader packages
    /// in the background.
    static Resources& getInstance();

    /// A new accessor over its own copy of the visualizer front-end archive.
    TarXzAccessor getEmbeddedVisualizer() const;

    /// The image that boots an unbooted device: the boot-configuration section followed by the
    /// firmware body for the configuration's toolkit version (or the file at `firmwarePath`, or
    /// the one named by ZELVIO_DEVICE_BINARY).
    std::vector<std::uint8_t> getDeviceFirmware(DeviceBaseConfig config, std::filesystem::path firmwarePath = {}) const;
    /// The image for a default configuration whose USB maximum speed is HIGH with `usb2Mode`, else SUPER.
    std::vector<std::uint8_t> getDeviceFirmware(bool usb2Mode, OpenVINO::Version version = OpenVINO::VERSION_UNIVERSAL) const;

    /// The USB or network flash bootloader image (ZELVIO_BOOTLOADER_BINARY_USB / _ETH override).
    std::vector<std::uint8_t> getBootloaderFirmware(bootloader::Type type = bootloader::Type::USB) const;
    /// A whole firmware package: the file named by `envVarName` when set, else the embedded `fwpName`.
    std::vector<std::uint8_t> getDeviceFwp(const std::string& fwpName, const std::string& envVarName) const;
    std::vector<std::uint8_t> getDeviceQEL4Fwp() const;
    /// Always throws: this build carries no package for that platform.
    std::vector<std::uint8_t> getDeviceQEL3Fwp() const;

    ~Resources();
    Resources(const Resources&) = delete;
    Resources& operator=(const Resources&) = delete;

   private:
    Resources();
    struct Impl;
    std::unique_ptr<Impl> pimpl;
};

}  // namespace zel
