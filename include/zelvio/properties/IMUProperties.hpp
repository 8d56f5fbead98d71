// Settings of the IMU node: the reports the device enables, their rates and batching.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zelvio/properties/Properties.hpp"

namespace zel {

/// The reports an IMU can give. The numbers are the report identifiers of the IMU's sensor hub, which
/// the device passes on unchanged; this is the one place they are defined.
enum class IMUSensor : std::int32_t {
    ACCELEROMETER = 1,
    GYROSCOPE_CALIBRATED = 2,
    MAGNETOMETER_CALIBRATED = 3,
    LINEAR_ACCELERATION = 4,
    ROTATION_VECTOR = 5,
    GRAVITY = 6,
    GYROSCOPE_UNCALIBRATED = 7,
    GAME_ROTATION_VECTOR = 8,
    GEOMAGNETIC_ROTATION_VECTOR = 9,
    MAGNETOMETER_UNCALIBRATED = 15,
    ACCELEROMETER_RAW = 20,
    GYROSCOPE_RAW = 21,
    MAGNETOMETER_RAW = 22,
    ARVR_STABILIZED_ROTATION_VECTOR = 40,
    ARVR_STABILIZED_GAME_ROTATION_VECTOR = 41,
};

/// One enabled report.
struct IMUSensorConfig {
    bool sensitivityEnabled = false;
    bool sensitivityRelative = false;
    std::uint16_t changeSensitivity = 0;
    /// Reports per second asked of the sensor.
    std::uint32_t reportRate = 100;
    IMUSensor sensorId = IMUSensor::ACCELEROMETER;
    ZEL_PROPERTIES_MEMBERS(IMUSensorConfig, sensitivityEnabled, sensitivityRelative, changeSensitivity, reportRate, sensorId);
};

struct IMUProperties : PropertiesSerializable<Properties, IMUProperties> {
    std::vector<IMUSensorConfig> imuSensors;
    /// Reports gathered before a batch is sent.
    std::int32_t batchReportThreshold = 1;
    std::int32_t maxBatchReports = 5;
    std::optional<bool> enableFirmwareUpdate = false;
    ZEL_PROPERTIES_MEMBERS(IMUProperties, imuSensors, batchReportThreshold, maxBatchReports, enableFirmwareUpdate);
};

void to_json(nlohmann::json& j, const IMUProperties& properties);

}  // namespace zel
