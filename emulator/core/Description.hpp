// What an emulated device is: identity, platform, cameras, IMU, IR drivers and its three calibration
// records, read from a JSON description laid over a built-in typical stereo device.
#pragma once

#include <array>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/SceneLayout.hpp"
#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/ConnectionInterface.hpp"
#include "zelvio/common/DeviceModelZoo.hpp"
#include "zelvio/common/UsbSpeed.hpp"
#include "zelvio/device/CameraFeatures.hpp"
#include "zelvio/device/EepromData.hpp"
#include "zelvio/xlink/XLinkPublicDefines.h"

namespace zel {
namespace emulator {

/// The calibration the device uses at one moment, with its revision (the reported "eepromId").
struct CalibrationState {
    std::uint32_t revision = 0;
    std::optional<EepromData> running;
};

struct Description {
    std::string deviceId;
    std::string name;
    std::string productName;
    std::string boardName;
    std::string boardRev;
    XLinkPlatform_t platform = X_LINK_MYRIAD_X;
    UsbSpeed usbSpeed = UsbSpeed::SUPER;
    std::string osVersion;
    std::int32_t ethernetLinkSpeed = 1000;
    std::vector<CameraFeatures> cameras;
    std::string imu;
    std::string imuFirmwareVersion;
    std::string embeddedImuFirmwareVersion;
    std::vector<std::tuple<std::string, int, int>> irDrivers;
    std::vector<ConnectionInterface> connectionInterfaces;
    std::vector<DeviceModelZoo> supportedModels;
    bool neuralDepth = false;
    /// Networks the emulated device can run, each known by the SHA-256 of its model bytes (or a
    /// device-zoo number) with the tensors it produces; see the emulator's README.
    nlohmann::json nnModels = nlohmann::json::array();
    bool gpu = false;
    /// The calibration the running device uses, and the user and factory EEPROM areas; empty when absent.
    std::optional<EepromData> runningCalibration;
    /// Where the cameras truly stand and how their lenses see: the running calibration the
    /// description gave. A calibration the host sets later changes what the device believes (the
    /// geometry its frames state, rectification, depth), never the cameras themselves.
    std::optional<EepromData> rigCalibration;
    std::optional<EepromData> userCalibration;
    std::optional<EepromData> factoryCalibration;
    /// Revision of the calibration in use, reported as the device properties' "eepromId": the
    /// description's "eepromId" to begin with, one more with every calibration set or cleared.
    std::uint32_t eepromId = 0;
    /// Sockets whose camera module carries an EEPROM of its own, with the size of its raw area.
    std::map<CameraBoardSocket, std::uint32_t> moduleEepromSize;
    /// Longest time without a watchdog ping before the link counts as lost; 0 never judges.
    std::uint32_t watchdogTimeoutMs = 0;
    /// Cameras cycle through a short ring of pictures rendered ahead instead of rendering every
    /// frame, so frames come as fast as the link takes them (for benchmarks).
    bool frameRing = false;
    /// The cameras' lenses bend their pictures as the calibration's distortion coefficients say,
    /// instead of the cameras being ideal pinholes.
    bool lensDistortion = false;
    /// How late the event aggregation node answers state requests, in ms; negative: never.
    std::int64_t pipelineStateDelayMs = 0;
    /// The true orientation of cameras that do not look straight ahead, whatever the calibration
    /// says: per socket a rotation vector in radians (the description's "cameraRotation", per socket
    /// number an "axis" and "degrees"). Tests of recalibration turn one camera with it.
    std::map<CameraBoardSocket, std::array<double, 3>> cameraRotations;
    /// Faults of the sensors and the benchmark sender a test asks for (the description's
    /// "sensorFaults"): "silentSockets" and "emptyFrameSockets" (cameras that send nothing or
    /// frames without data), "imuSilent", "benchmarkFps" (the benchmark sender's rate whatever the
    /// host set), "irRefuseFrom" ({"laser": x, "flood": y}: intensities from x on are refused) and
    /// "pipelineRunning" (the device says a pipeline runs).
    nlohmann::json sensorFaults = nlohmann::json::object();
    /// A still calibration-board scene instead of the default scene (the description's
    /// "boardScene"; empty: none): the board, its pose in the world and this device's pose there.
    /// Emulators given one scene show one board, each from its own pose.
    nlohmann::json boardScene = nlohmann::json::object();
    /// What the cameras look at when there is no board scene (the description's "scene"): "card",
    /// the card before the wall, "room", with a box, a poster and a floor as well, or "wall", the
    /// wall alone and without texture.
    SceneLayout scene = SceneLayout::Card;

    /// The merged JSON the record was read from (what "describe" reports back).
    nlohmann::json json;
};

/// The built-in description: a QEL2 stereo device with a colour centre camera, two mono cameras
/// 7.5 cm apart, a thermal sensor on CAM_E, an IMU, two IR drivers and a matching calibration in all
/// three places.
nlohmann::json defaultDescriptionJson();

/// Lays `overrides` over the default with JSON merge-patch rules (null removes a key, so
/// {"calibration": {"factory": null}} leaves the factory area empty) and reads the result.
/// Throws std::invalid_argument naming the key that does not read.
Description loadDescription(const nlohmann::json& overrides);

/// The platform for "QEL2", "QEL3" or "QEL4".
XLinkPlatform_t platformFromName(const std::string& name);

}  // namespace emulator
}  // namespace zel
