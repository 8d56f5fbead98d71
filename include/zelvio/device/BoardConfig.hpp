// The boot-time configuration of a device, carried inside its firmware image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <nop/structure.h>

#include "zelvio/LogLevel.hpp"
#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/CameraImageOrientation.hpp"
#include "zelvio/common/CameraSensorType.hpp"
#include "zelvio/common/Extrinsics.hpp"
#include "zelvio/common/UsbSpeed.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

struct BoardConfig {
    struct USB {
        std::uint16_t vid = 0x03e7;
        std::uint16_t pid = 0xf63b;
        std::uint16_t flashBootedVid = 0x03e7;
        std::uint16_t flashBootedPid = 0xf63d;
        UsbSpeed maxSpeed = UsbSpeed::SUPER;
        std::string productName;
        std::string manufacturer;
        NOP_STRUCTURE(USB, vid, pid, flashBootedVid, flashBootedPid, maxSpeed, productName, manufacturer);
    };

    struct Network {
        std::uint16_t mtu = 0;
        bool xlinkTcpNoDelay = true;
        NOP_STRUCTURE(Network, mtu, xlinkTcpNoDelay);
    };

    /// One pin's setup; the codes are the device firmware's.
    struct GPIO {
        std::int8_t mode = 0;
        std::int8_t direction = 0;
        std::int8_t level = 0;
        std::int8_t pull = 0;
        std::int8_t drive = 0;
        bool schmitt = false;
        bool slewFast = false;
        NOP_STRUCTURE(GPIO, mode, direction, level, pull, drive, schmitt, slewFast);
    };

    struct UART {
        std::int8_t tmp = 0;
        NOP_STRUCTURE(UART, tmp);
    };

    struct Camera {
        std::string name;
        std::optional<CameraSensorType> sensorType;
        std::optional<CameraImageOrientation> orientation;
        NOP_STRUCTURE(Camera, name, sensorType, orientation);
    };

    struct IMU {
        std::int8_t bus = 0;
        std::int8_t interrupt = 0;
        std::int8_t wake = 0;
        std::int8_t csGpio = 0;
        std::int8_t boot = 0;
        std::int8_t reset = 0;
        NOP_STRUCTURE(IMU, bus, interrupt, wake, csGpio, boot, reset);
    };

    struct UVC {
        std::string cameraName;
        std::uint16_t width = 0;
        std::uint16_t height = 0;
        ImgFrame::Type frameType = ImgFrame::Type::YUV422i;
        bool enable = true;
        NOP_STRUCTURE(UVC, cameraName, width, height, frameType, enable);
    };

    USB usb;
    Network network;
    std::vector<std::string> sysctl;
    std::optional<std::uint32_t> watchdogTimeoutMs;
    std::optional<std::uint32_t> watchdogInitialDelayMs;
    std::unordered_map<std::int8_t, GPIO> gpio;
    std::unordered_map<std::int8_t, UART> uart;
    std::optional<bool> pcieInternalClock;
    std::optional<bool> usb3PhyInternalClock;
    /// Kept on the host only: neither the JSON nor the binary form carries it.
    std::optional<bool> reservedFlag;
    std::optional<bool> emmc;
    std::optional<std::string> logPath;
    std::optional<std::uint64_t> logSizeMax;
    std::optional<LogLevel> logVerbosity;
    std::optional<bool> logDevicePrints;
    bool nonExclusiveMode = false;
    std::unordered_map<CameraBoardSocket, Camera> camera;
    std::optional<IMU> imu;
    std::optional<UVC> uvc;
    std::unordered_map<std::string, Extrinsics> defaultImuExtr;

    NOP_STRUCTURE(BoardConfig,
                  usb,
                  network,
                  sysctl,
                  watchdogTimeoutMs,
                  watchdogInitialDelayMs,
                  gpio,
                  uart,
                  pcieInternalClock,
                  usb3PhyInternalClock,
                  emmc,
                  logPath,
                  logSizeMax,
                  logVerbosity,
                  logDevicePrints,
                  nonExclusiveMode,
                  camera,
                  imu,
                  uvc,
                  defaultImuExtr);
};

/// The JSON form (write-only): the field names as keys, enumerations as numbers, maps with
/// integer keys as arrays of [key, value] pairs, absent optionals as null.
void to_json(nlohmann::json& j, const BoardConfig& config);
void to_json(nlohmann::json& j, const BoardConfig::USB& usb);

namespace utility {

/// The binary (libnop) form of a boot configuration, as the device firmware reads it.
std::vector<std::uint8_t> serializeBoardConfig(const BoardConfig& config);
/// Appends the binary form to `out`, after its current bytes.
void serializeBoardConfig(const BoardConfig& config, std::vector<std::uint8_t>& out);

}  // namespace utility
}  // namespace zel
