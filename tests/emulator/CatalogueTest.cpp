// Every device call of the emulator, through the host's RPC client with the reply types the device
// core reads: information from the description, settings kept and read back, the calibration
// areas, the camera-module EEPROM and the crash dump.
#include <gtest/gtest.h>

#include <cmath>
#include <unordered_map>

#include "HostLink.hpp"
#include "support/Emulator.hpp"
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/common/ChipTemperature.hpp"
#include "zelvio/common/CpuUsage.hpp"
#include "zelvio/common/MemoryInfo.hpp"
#include "zelvio/device/DeviceProperties.hpp"
#include "zelvio/device/DeviceStatusJson.hpp"
#include "zelvio/device/EepromData.hpp"
#include "zelvio/utility/Serialization.hpp"

using json = nlohmann::json;
using emutest::HostLink;
using zel::CameraBoardSocket;
using Triple = std::tuple<bool, std::string, zel::EepromData>;
using Pair = std::tuple<bool, std::string>;

namespace {

constexpr auto AUTO = CameraBoardSocket::AUTO;

TEST(EmulatorCatalogue, InformationComesFromTheDescription) {
    zel::test::EmulatorOptions options;
    options.description = {{"deviceId", "EMU0000000000042"},
                           {"platform", "QEL3"},
                           {"imu", "IMU-T"},
                           {"osVersion", "9.8.7"},
                           {"usbSpeed", 3},
                           {"gpu", true},
                           {"neuralDepth", true},
                           {"supportedModels", {1, 3}},
                           {"connectionInterfaces", {0, 1}},
                           {"imuFirmwareVersion", "3.1.0"}};
    zel::test::Emulator emulator(options);
    HostLink host(emulator.deviceInfo());
    EXPECT_EQ(host.checked<std::string>("getMxId"), "EMU0000000000042");
    EXPECT_EQ(host.checked<std::string>("getConnectedIMU"), "IMU-T");
    EXPECT_EQ(host.checked<std::string>("getOSVersion"), "9.8.7");
    EXPECT_EQ(host.checked<std::string>("getIMUFirmwareVersion"), "3.1.0");
    EXPECT_FALSE(host.checked<std::string>("getEmbeddedIMUFirmwareVersion").empty());
    EXPECT_FALSE(host.checked<std::string>("getAnonymousTelemetryId").empty());
    EXPECT_EQ(host.checked<zel::UsbSpeed>("getUsbSpeed"), zel::UsbSpeed::HIGH);
    EXPECT_TRUE(host.checked<bool>("hasGPU"));
    EXPECT_TRUE(host.checked<bool>("isNeuralDepthSupported"));
    EXPECT_EQ(host.checked<std::vector<zel::DeviceModelZoo>>("getSupportedDeviceModels"),
              (std::vector<zel::DeviceModelZoo>{zel::DeviceModelZoo::NEURAL_DEPTH_LARGE, zel::DeviceModelZoo::NEURAL_DEPTH_SMALL}));
    EXPECT_EQ(host.checked<std::vector<zel::ConnectionInterface>>("getConnectionInterfaces").size(), 2u);

    // The built-in stereo device: a colour centre camera, two mono cameras and a thermal sensor.
    const auto sockets = host.checked<std::vector<CameraBoardSocket>>("getConnectedCameras");
    EXPECT_EQ(sockets, (std::vector<CameraBoardSocket>{CameraBoardSocket::CAM_A, CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_C, CameraBoardSocket::CAM_E}));
    const auto features = host.checked<std::vector<zel::CameraFeatures>>("getConnectedCameraFeatures");
    ASSERT_EQ(features.size(), 4u);
    EXPECT_EQ(features[0].supportedTypes, std::vector<zel::CameraSensorType>{zel::CameraSensorType::COLOR});
    EXPECT_EQ(features[1].supportedTypes, std::vector<zel::CameraSensorType>{zel::CameraSensorType::MONO});
    EXPECT_EQ(features[3].supportedTypes, std::vector<zel::CameraSensorType>{zel::CameraSensorType::THERMAL});
    EXPECT_FALSE(features[1].configs.empty());
    const auto names = host.checked<std::unordered_map<CameraBoardSocket, std::string>>("getCameraSensorNames");
    EXPECT_EQ(names.size(), 4u);
    EXPECT_EQ(names.at(CameraBoardSocket::CAM_B), features[1].sensorName);
    const auto ir = host.checked<std::vector<std::tuple<std::string, int, int>>>("getIrDrivers");
    EXPECT_EQ(ir.size(), 2u);

    for(const char* memory : {"getDdrUsage", "getCmxUsage", "getLeonCssHeapUsage", "getLeonMssHeapUsage"}) {
        const auto info = host.checked<zel::MemoryInfo>(memory);
        EXPECT_EQ(info.used + info.remaining, info.total) << memory;
    }
    for(const char* cpu : {"getLeonCssCpuUsage", "getLeonMssCpuUsage"}) {
        const auto usage = host.checked<zel::CpuUsage>(cpu);
        EXPECT_GE(usage.average, 0.0f);
        EXPECT_LE(usage.average, 1.0f);
    }
    EXPECT_GT(host.checked<zel::ChipTemperature>("getChipTemperature").average, 0.0f);
    EXPECT_GT(host.checked<std::int64_t>("getProcessMemoryUsage"), 0);
    const auto update = host.checked<std::tuple<bool, float>>("getIMUFirmwareUpdateStatus");
    EXPECT_FALSE(std::get<0>(update));
    EXPECT_TRUE(host.checked<bool>("startIMUFirmwareUpdate", false));
    EXPECT_TRUE(std::get<0>(host.checked<std::tuple<bool, float>>("getIMUFirmwareUpdateStatus")));
    EXPECT_EQ(host.checked<std::int32_t>("getEthernetLinkSpeed", std::string("10.0.0.2")), 1000);
    // Only QEL2 has the IR power override.
    EXPECT_THROW(host.checkedVoid("enableDangerousIrPowerOverride"), std::runtime_error);
}

// Each setting is stored by one call and read back by another, also over a later link.
TEST(EmulatorCatalogue, SettingsAreKeptAndReadBack) {
    zel::test::Emulator emulator;
    {
        HostLink host(emulator.deviceInfo());
        host.checkedVoid("setLogLevel", zel::LogLevel::DEBUG);
        EXPECT_EQ(host.checked<zel::LogLevel>("getLogLevel"), zel::LogLevel::DEBUG);
        host.checkedVoid("setNodeLogLevel", std::int64_t{7}, zel::LogLevel::ERR);
        EXPECT_EQ(host.checked<zel::LogLevel>("getNodeLogLevel", std::int64_t{7}), zel::LogLevel::ERR);
        // A node without its own level follows the device's.
        EXPECT_EQ(host.checked<zel::LogLevel>("getNodeLogLevel", std::int64_t{8}), zel::LogLevel::DEBUG);
        EXPECT_THROW(host.checkedVoid("setLogLevel", 17), std::runtime_error);

        host.checkedVoid("setXLinkChunkSize", 32768);
        EXPECT_EQ(host.checked<std::int32_t>("getXLinkChunkSize"), 32768);
        host.checkedVoid("setSystemInformationLoggingRate", 2.5f);
        EXPECT_FLOAT_EQ(host.checked<float>("getSystemInformationLoggingRate"), 2.5f);

        EXPECT_EQ(host.checked<Pair>("setExternalFrameSyncRole", zel::ExternalFrameSyncRole::MASTER), Pair(true, ""));
        EXPECT_EQ(host.checked<zel::ExternalFrameSyncRole>("getExternalFrameSyncRole"), zel::ExternalFrameSyncRole::MASTER);
        EXPECT_TRUE(std::get<0>(host.checked<Pair>("setExternalStrobeRelativeLimits", 0.1f, 0.9f)));
        EXPECT_FALSE(std::get<0>(host.checked<Pair>("setExternalStrobeRelativeLimits", 0.9f, 0.1f)));
        host.checkedVoid("setExternalStrobeEnable", true);
        host.checkedVoid("setExternalStrobeEnableExposureMaster", CameraBoardSocket::CAM_B);
        EXPECT_THROW(host.checkedVoid("setExternalStrobeEnableExposureMaster", CameraBoardSocket::CAM_H), std::runtime_error);

        EXPECT_TRUE(host.checked<bool>("setIrFloodLightBrightness", 0.5f, 3, true));
        EXPECT_TRUE(host.checked<bool>("setIrLaserDotProjectorBrightness", 1.0f, 3, true));
        EXPECT_FALSE(host.checked<bool>("setIrLaserDotProjectorBrightness", 1.5f, 3, true));

        zel::DeviceProperties properties;
        properties.xlinkChunkSize = 1234;
        properties.leonCssFrequencyHz = 600e6;
        host.raw("setProperties", properties);
        const auto back = host.raw("getProperties").get<zel::DeviceProperties>();
        EXPECT_EQ(back.xlinkChunkSize, 1234);
        EXPECT_DOUBLE_EQ(back.leonCssFrequencyHz, 600e6);

        auto features = host.checked<std::vector<zel::CameraFeatures>>("getConnectedCameraFeatures");
        features.resize(1);
        features[0].sensorName = "REPLAYED";
        host.raw("overrideCameraFeatures", features, std::string("recording"));
        const auto overridden = host.checked<std::vector<zel::CameraFeatures>>("getConnectedCameraFeatures");
        ASSERT_EQ(overridden.size(), 1u);
        EXPECT_EQ(overridden[0].sensorName, "REPLAYED");

        host.raw("setSippBufferSize", 1024);
        host.raw("setSippDmaBufferSize", 1024);
        host.raw("setXLinkRateLimit", 1, 2, 3);
        host.raw("setCameraTuningBlob", std::string("asset:tuning"), 10u);
        host.raw("setCameraSocketTuningBlobs", json::array({json::array({0, json::array({"asset:a", 5})})}));
        host.checkedVoid("setMultiDeviceCalibration", nullptr);
    }
    ASSERT_TRUE(emulator.waitListening());
    HostLink later(emulator.deviceInfo());
    EXPECT_EQ(later.checked<zel::LogLevel>("getLogLevel"), zel::LogLevel::DEBUG);
    EXPECT_EQ(later.checked<std::int32_t>("getXLinkChunkSize"), 32768);
}

// A call with the wrong number of arguments is a failure status, not a crash of the device.
TEST(EmulatorCatalogue, WrongArgumentsAreRefused) {
    zel::test::Emulator emulator;
    HostLink host(emulator.deviceInfo());
    EXPECT_THROW(host.raw("setLogLevel"), nanorpc::core::exception::logic);
    EXPECT_THROW(host.raw("setLogLevel", std::string("loud")), nanorpc::core::exception::logic);
    EXPECT_THROW(host.raw("noSuchCall"), nanorpc::core::exception::logic);
    EXPECT_TRUE(host.checked<bool>("isRunning"));
}

TEST(EmulatorCatalogue, CalibrationIsSetStoredReadAndCleared) {
    zel::test::Emulator emulator;
    HostLink host(emulator.deviceInfo());
    const auto running = host.checked<Triple>("getCalibration");
    ASSERT_TRUE(std::get<0>(running));
    const zel::EepromData original = std::get<2>(running);
    EXPECT_EQ(original.cameraData.size(), 3u);
    EXPECT_EQ(original.stereoRectificationData.leftCameraSocket, CameraBoardSocket::CAM_B);
    EXPECT_TRUE(host.checked<bool>("isCalibrationAvailable"));

    // Running calibration: cleared with null and set again.
    host.checkedVoid("setCalibration", nullptr);
    EXPECT_FALSE(host.checked<bool>("isCalibrationAvailable"));
    EXPECT_FALSE(std::get<0>(host.checked<Triple>("getCalibration")));
    zel::EepromData changed = original;
    changed.boardRev = "R9";
    host.checkedVoid("setCalibration", changed);
    EXPECT_EQ(std::get<2>(host.checked<Triple>("getCalibration")).boardRev, "R9");

    // User area: store, read, raw read, clear, factory reset.
    EXPECT_EQ(host.checked<Pair>("storeToEeprom", changed, false, false, AUTO), Pair(true, ""));
    EXPECT_EQ(std::get<2>(host.checked<Triple>("readFromEeprom", AUTO)).boardRev, "R9");
    const auto raw = host.checked<std::tuple<bool, std::string, std::vector<std::uint8_t>>>("readFromEepromRaw", AUTO);
    ASSERT_TRUE(std::get<0>(raw));
    zel::EepromData decoded;
    zel::utility::deserializeNop(std::get<2>(raw), decoded);
    EXPECT_EQ(decoded.boardRev, "R9");
    EXPECT_FALSE(std::get<0>(host.checked<Pair>("eepromClear", false, false, AUTO)));
    EXPECT_TRUE(std::get<0>(host.checked<Pair>("eepromClear", true, false, AUTO)));
    EXPECT_FALSE(std::get<0>(host.checked<Triple>("readFromEeprom", AUTO)));
    EXPECT_FALSE(std::get<0>(host.checked<std::tuple<bool, std::string, std::vector<std::uint8_t>>>("readFromEepromRaw", AUTO)));
    EXPECT_TRUE(std::get<0>(host.checked<Pair>("eepromFactoryReset", AUTO)));
    EXPECT_EQ(std::get<2>(host.checked<Triple>("readFromEeprom", AUTO)).boardRev, original.boardRev);

    // Factory area: the device wants the factory permission to write it and both to clear it.
    EXPECT_FALSE(std::get<0>(host.checked<Pair>("storeToEepromFactory", changed, false, true, AUTO)));
    EXPECT_TRUE(std::get<0>(host.checked<Pair>("storeToEepromFactory", changed, true, false, AUTO)));
    EXPECT_EQ(std::get<2>(host.checked<Triple>("readFromEepromFactory", AUTO)).boardRev, "R9");
    EXPECT_FALSE(std::get<0>(host.checked<Pair>("eepromFactoryClear", true, false, AUTO)));
    EXPECT_TRUE(std::get<0>(host.checked<Pair>("eepromFactoryClear", true, true, AUTO)));
    EXPECT_FALSE(std::get<0>(host.checked<Triple>("readFromEepromFactory", AUTO)));
    EXPECT_FALSE(std::get<0>(host.checked<Pair>("eepromFactoryReset", AUTO)));
}

// The built-in calibration is that of a real stereo rig: proper rotations (checked with OpenCV),
// a 7.5 cm baseline, intrinsics that match the sensors' fields of view, and a graph the host's
// calibration handler accepts.
TEST(EmulatorCatalogue, BuiltInCalibrationIsARealisticStereoRig) {
    zel::test::Emulator emulator;
    HostLink host(emulator.deviceInfo());
    const zel::EepromData data = std::get<2>(host.checked<Triple>("getCalibration"));
    const zel::CalibrationHandler handler(data);
    EXPECT_NO_THROW(handler.validateCalibrationHandler(true));
    EXPECT_NEAR(handler.getBaselineDistance(CameraBoardSocket::CAM_C, CameraBoardSocket::CAM_B, true), 7.5f, 1e-4f);
    EXPECT_NEAR(handler.getBaselineDistance(CameraBoardSocket::CAM_C, CameraBoardSocket::CAM_B, false), 7.5f, 0.01f);

    auto checkRotation = [](const std::vector<std::vector<float>>& rows, const char* what) {
        SCOPED_TRACE(what);
        ASSERT_EQ(rows.size(), 3u);
        cv::Mat r(3, 3, CV_64F);
        for(int i = 0; i < 3; ++i)
            for(int j = 0; j < 3; ++j) r.at<double>(i, j) = rows[i][j];
        EXPECT_NEAR(cv::determinant(r), 1.0, 1e-5);
        EXPECT_LT(cv::norm(r * r.t() - cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 1e-5);
        // A rig's cameras look the same way: well under a degree apart.
        cv::Mat axis;
        cv::Rodrigues(r, axis);
        EXPECT_LT(cv::norm(axis) * 180.0 / CV_PI, 1.0);
    };
    checkRotation(data.cameraData.at(CameraBoardSocket::CAM_B).extrinsics.rotationMatrix, "left to right");
    checkRotation(data.cameraData.at(CameraBoardSocket::CAM_C).extrinsics.rotationMatrix, "right to colour");
    checkRotation(data.stereoRectificationData.rectifiedRotationLeft, "rectification left");
    checkRotation(data.stereoRectificationData.rectifiedRotationRight, "rectification right");

    // Focal lengths agree with the fields of view the cameras state: hfov = 2 atan(w / 2f).
    for(const auto& [socket, info] : data.cameraData) {
        const double hfov = 2.0 * std::atan(info.width / (2.0 * info.intrinsicMatrix[0][0])) * 180.0 / CV_PI;
        EXPECT_NEAR(hfov, info.specHfovDeg, 2.0) << static_cast<int>(socket);
    }
}

TEST(EmulatorCatalogue, CameraModuleEepromsLiveOnTheirSockets) {
    zel::test::EmulatorOptions options;
    options.description = {{"moduleEeprom", {{"1", 64}}}};
    zel::test::Emulator emulator(options);
    HostLink host(emulator.deviceInfo());
    EXPECT_TRUE(host.checked<bool>("isEepromAvailable", AUTO));
    EXPECT_TRUE(host.checked<bool>("isEepromAvailable", CameraBoardSocket::CAM_B));
    EXPECT_FALSE(host.checked<bool>("isEepromAvailable", CameraBoardSocket::CAM_C));

    zel::EepromData module;
    module.boardName = "MODULE";
    EXPECT_TRUE(std::get<0>(host.checked<Pair>("storeToEeprom", module, false, false, CameraBoardSocket::CAM_B)));
    EXPECT_EQ(std::get<2>(host.checked<Triple>("readFromEeprom", CameraBoardSocket::CAM_B)).boardName, "MODULE");
    // The device's own area is untouched.
    EXPECT_NE(std::get<2>(host.checked<Triple>("readFromEeprom", AUTO)).boardName, "MODULE");
    const auto missing = host.checked<Triple>("readFromEeprom", CameraBoardSocket::CAM_C);
    EXPECT_FALSE(std::get<0>(missing));
    EXPECT_EQ(std::get<1>(missing), "No EEPROM on camera socket 2");

    // Raw access: [ok, error, bytes] and [ok, error] directly, bounded by the EEPROM's size.
    const std::vector<std::uint8_t> bytes = {1, 2, 3, 4};
    EXPECT_EQ(host.raw("writeCcmEepromRaw", true, false, CameraBoardSocket::CAM_B, bytes, 60), json::array({true, ""}));
    EXPECT_EQ(host.raw("readCcmEepromRaw", CameraBoardSocket::CAM_B, 4, 60), json::array({true, "", {1, 2, 3, 4}}));
    EXPECT_FALSE(host.raw("writeCcmEepromRaw", true, false, CameraBoardSocket::CAM_B, bytes, 61)[0].get<bool>());
    EXPECT_FALSE(host.raw("writeCcmEepromRaw", false, false, CameraBoardSocket::CAM_B, bytes, 0)[0].get<bool>());
    EXPECT_FALSE(host.raw("readCcmEepromRaw", CameraBoardSocket::CAM_B, 8, 60)[0].get<bool>());
    EXPECT_FALSE(host.raw("readCcmEepromRaw", CameraBoardSocket::CAM_B, -1, 0)[0].get<bool>());
    EXPECT_FALSE(host.raw("readCcmEepromRaw", CameraBoardSocket::CAM_C, 1, 0)[0].get<bool>());
}

// A description without a factory area reports it empty, and a description change reaches the
// calls at once.
TEST(EmulatorCatalogue, DescriptionChangesAreAnswered) {
    zel::test::EmulatorOptions options;
    options.description = {{"calibration", {{"factory", nullptr}}}};
    zel::test::Emulator emulator(options);
    HostLink host(emulator.deviceInfo());
    EXPECT_FALSE(std::get<0>(host.checked<Triple>("readFromEepromFactory", AUTO)));
    EXPECT_TRUE(std::get<0>(host.checked<Triple>("readFromEeprom", AUTO)));
    emulator.control().describe({{"deviceId", "CHANGED01"}, {"imu", ""}});
    EXPECT_EQ(host.checked<std::string>("getMxId"), "CHANGED01");
    EXPECT_EQ(host.checked<std::string>("getConnectedIMU"), "");
    EXPECT_FALSE(host.checked<bool>("startIMUFirmwareUpdate", true));
    EXPECT_THROW(emulator.control().describe({{"platform", "QEL9"}}), std::runtime_error);
}

}  // namespace
