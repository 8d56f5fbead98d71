// The calibration storage record a device keeps in its EEPROM: identity, per-socket camera
// calibration, stereo rectification, IMU and housing extrinsics, IMU noise calibration.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include "zelvio/utility/JsonHelpers.hpp"
#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/CameraModel.hpp"
#include "zelvio/common/Extrinsics.hpp"
#include "zelvio/device/ExtrinsicsJson.hpp"

namespace zel {

/// Calibration of one camera socket.
struct CameraInfo {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t lensPosition = 0;
    std::vector<std::vector<float>> intrinsicMatrix;
    std::vector<float> distortionCoeff;
    Extrinsics extrinsics;
    float specHfovDeg = 0.0f;
    CameraModel cameraType = CameraModel::PERSPECTIVE;

    // The stored form leads with the lens model.
    NOP_STRUCTURE(CameraInfo, cameraType, width, height, specHfovDeg, lensPosition, intrinsicMatrix, distortionCoeff, extrinsics);
};

struct StereoRectification {
    std::vector<std::vector<float>> rectifiedRotationLeft;
    std::vector<std::vector<float>> rectifiedRotationRight;
    CameraBoardSocket leftCameraSocket = CameraBoardSocket::AUTO;
    CameraBoardSocket rightCameraSocket = CameraBoardSocket::AUTO;

    NOP_STRUCTURE(StereoRectification, rectifiedRotationLeft, rectifiedRotationRight, leftCameraSocket, rightCameraSocket);
};

struct AccelAxisNoiseParams {
    float noiseDensity = 0.0f;
    float randomWalk = 0.0f;
    float biasStability = 0.0f;

    NOP_STRUCTURE(AccelAxisNoiseParams, noiseDensity, randomWalk, biasStability);
};

struct GyroAxisNoiseParams {
    float noiseDensity = 0.0f;
    float randomWalk = 0.0f;
    float biasStability = 0.0f;

    NOP_STRUCTURE(GyroAxisNoiseParams, noiseDensity, randomWalk, biasStability);
};

struct AccelerometerNoiseParams {
    AccelAxisNoiseParams x;
    AccelAxisNoiseParams y;
    AccelAxisNoiseParams z;

    NOP_STRUCTURE(AccelerometerNoiseParams, x, y, z);
};

struct GyroscopeNoiseParams {
    GyroAxisNoiseParams x;
    GyroAxisNoiseParams y;
    GyroAxisNoiseParams z;

    NOP_STRUCTURE(GyroscopeNoiseParams, x, y, z);
};

struct ImuNoiseParams {
    std::string name;
    AccelerometerNoiseParams accelerometer;
    GyroscopeNoiseParams gyroscope;

    NOP_STRUCTURE(ImuNoiseParams, name, accelerometer, gyroscope);
};

struct ImuCalibrationParams {
    /// Identity corrections for both sensors. Out of line: a default record built inline makes GCC 12
    /// report its strings as maybe-uninitialized on the path where a matrix allocation throws.
    ImuCalibrationParams();

    ImuNoiseParams noise;
    std::vector<std::vector<float>> accelerometer;
    std::vector<std::vector<float>> gyroscope;

    NOP_STRUCTURE(ImuCalibrationParams, noise, accelerometer, gyroscope);
};

struct EepromData {
    std::uint32_t version = 7;
    std::string productName;
    std::string boardCustom;
    std::string boardName;
    std::string boardRev;
    std::string boardConf;
    std::string hardwareConf;
    std::string deviceName;
    std::string batchName;
    std::uint64_t batchTime = 0;
    std::uint32_t boardOptions = 0;
    std::unordered_map<CameraBoardSocket, CameraInfo> cameraData;
    StereoRectification stereoRectificationData;
    Extrinsics imuExtrinsics;
    Extrinsics housingExtrinsics;
    std::vector<std::uint8_t> miscellaneousData;
    bool stereoUseSpecTranslation = true;
    bool stereoEnableDistortionCorrection = false;
    CameraBoardSocket verticalCameraSocket = CameraBoardSocket::AUTO;
    ImuCalibrationParams imuCalibrationParams;

    // Stored and written with the product name after the hardware configuration.
    NOP_STRUCTURE(EepromData,
                  version,
                  boardCustom,
                  boardName,
                  boardRev,
                  boardConf,
                  hardwareConf,
                  productName,
                  deviceName,
                  batchName,
                  batchTime,
                  boardOptions,
                  cameraData,
                  stereoRectificationData,
                  imuExtrinsics,
                  housingExtrinsics,
                  miscellaneousData,
                  stereoUseSpecTranslation,
                  stereoEnableDistortionCorrection,
                  verticalCameraSocket,
                  imuCalibrationParams);
};

// JSON form: the form of calibration files and of the calibration calls. Readers follow the
// record's own rules: absent keys of the record keep their field, camera and IMU objects need
// every key, every number must fit its field; errors are the JSON library's kinds (a value of the
// wrong kind or range names the key and the value), and a failed read leaves earlier fields updated.
void to_json(nlohmann::json& j, const CameraInfo& info);
void to_json(nlohmann::json& j, const StereoRectification& rectification);
void to_json(nlohmann::json& j, const AccelerometerNoiseParams& params);
void to_json(nlohmann::json& j, const GyroscopeNoiseParams& params);
void to_json(nlohmann::json& j, const ImuCalibrationParams& params);
void to_json(nlohmann::json& j, const EepromData& data);
/// Anything but an object is no record and is refused (json::type_error 302, key 'calibration').
void from_json(const nlohmann::json& j, EepromData& data);
// An optional record (utility/JsonHelpers.hpp) reads a non-null value into a fresh default record
// and takes it over only when the whole read succeeded.

}  // namespace zel
