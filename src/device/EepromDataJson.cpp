// JSON form of the calibration storage record and of camera extrinsics.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "zelvio/device/CalibrationLimits.hpp"
#include "zelvio/device/EepromData.hpp"
#include "zelvio/device/ExtrinsicsJson.hpp"
#include "zelvio/utility/CheckedJson.hpp"

namespace zel {
namespace {

using nlohmann::json;

void requireKind(const json& value, const std::string& key, json::value_t kind, const char* expected) {
    if(value.type() != kind) utility::detail::throwJsonType(key, value, expected);
}

// An enumeration read through its underlying integer and kept only when it names one of the
// enumeration's values: a record holding any other number would be mis-read by every lens model,
// unit conversion and device that takes it.
template <typename Enum>
void readEnumKey(const json& j, const char* key, Enum& out, Enum last, const char* what) {
    using Integer = std::underlying_type_t<Enum>;
    const auto& value = j.at(key);
    const auto number = utility::readJson<Integer>(value, key);
    if(number < 0 || number > static_cast<Integer>(last)) {
        utility::detail::throwJsonRange(key, value, std::string(what) + " (0 to " + std::to_string(static_cast<int>(last)) + ")");
    }
    out = static_cast<Enum>(number);
}

// Extrinsics of the calibration record: the common reading, and a unit the record can hold (the
// multi-device graph and the boot configuration read the same form with their own checks).
void readRecordExtrinsics(const json& j, Extrinsics& extrinsics) {
    from_json(j, extrinsics);
    if(j.contains("lengthUnit")) readEnumKey(j, "lengthUnit", extrinsics.lengthUnit, LengthUnit::CUSTOM, "a length unit");
}

void readDistortion(const json& j, std::vector<float>& out) {
    const auto& value = j.at("distortionCoeff");
    if(value.is_array() && value.size() > MaxDistortionCoefficients) {
        utility::detail::throwJsonRange("distortionCoeff", value, "a list of at most " + std::to_string(MaxDistortionCoefficients) + " coefficients");
    }
    utility::readJsonValue(value, "distortionCoeff", out);
}

// The three members of a point, each checked for the range of a float.
void readPoint(const json& j, const char* key, Point3f& point) {
    if(!j.contains(key)) return;
    const auto& value = j.at(key);
    requireKind(value, key, json::value_t::object, "object");
    utility::readJsonKey(value, "x", point.x);
    utility::readJsonKey(value, "y", point.y);
    utility::readJsonKey(value, "z", point.z);
}

json axisJson(float noiseDensity, float randomWalk, float biasStability) {
    return json{{"noiseDensity", noiseDensity}, {"randomWalk", randomWalk}, {"biasStability", biasStability}};
}

template <typename Axis>
void readAxis(const json& j, Axis& axis) {
    utility::readJsonKey(j, "noiseDensity", axis.noiseDensity);
    utility::readJsonKey(j, "randomWalk", axis.randomWalk);
    utility::readJsonKey(j, "biasStability", axis.biasStability);
}

template <typename Axes>
void readAxes(const json& j, Axes& axes) {
    readAxis(j.at("x"), axes.x);
    readAxis(j.at("y"), axes.y);
    readAxis(j.at("z"), axes.z);
}

// A camera object needs all of its keys.
CameraInfo readCameraInfo(const json& j, const std::string& key) {
    requireKind(j, key, json::value_t::object, "object");
    CameraInfo info;
    readEnumKey(j, "cameraType", info.cameraType, CameraModel::CYLINDRICAL, "a camera model");
    utility::readJsonKey(j, "width", info.width);
    utility::readJsonKey(j, "height", info.height);
    utility::readJsonKey(j, "specHfovDeg", info.specHfovDeg);
    utility::readJsonKey(j, "lensPosition", info.lensPosition);
    utility::readJsonKey(j, "intrinsicMatrix", info.intrinsicMatrix);
    readDistortion(j, info.distortionCoeff);
    readRecordExtrinsics(j.at("extrinsics"), info.extrinsics);
    return info;
}

void readImuCalibration(const json& j, ImuCalibrationParams& params) {
    requireKind(j, "imuCalibrationParams", json::value_t::object, "object");
    const auto& noise = j.at("noise");
    utility::readJsonKey(noise, "name", params.noise.name);
    readAxes(noise.at("accelerometer"), params.noise.accelerometer);
    readAxes(noise.at("gyroscope"), params.noise.gyroscope);
    utility::readJsonKey(j, "accelerometer", params.accelerometer);
    utility::readJsonKey(j, "gyroscope", params.gyroscope);
}

}  // namespace

void to_json(json& j, const Extrinsics& extrinsics) {
    j["rotationMatrix"] = extrinsics.rotationMatrix;
    j["translation"] = extrinsics.translation;
    j["specTranslation"] = extrinsics.specTranslation;
    j["toCameraSocket"] = extrinsics.toCameraSocket;
    j["lengthUnit"] = extrinsics.lengthUnit;
    j["toDeviceId"] = extrinsics.toDeviceId;
}

void from_json(const json& j, Extrinsics& extrinsics) {
    requireKind(j, "extrinsics", json::value_t::object, "object");
    utility::readJsonKeyIfPresent(j, "rotationMatrix", extrinsics.rotationMatrix);
    readPoint(j, "translation", extrinsics.translation);
    readPoint(j, "specTranslation", extrinsics.specTranslation);
    utility::readJsonKeyIfPresent(j, "toCameraSocket", extrinsics.toCameraSocket);
    utility::readJsonKeyIfPresent(j, "lengthUnit", extrinsics.lengthUnit);
    utility::readJsonKeyIfPresent(j, "toDeviceId", extrinsics.toDeviceId);
}

void to_json(json& j, const CameraInfo& info) {
    j["cameraType"] = info.cameraType;
    j["width"] = info.width;
    j["height"] = info.height;
    j["specHfovDeg"] = info.specHfovDeg;
    j["lensPosition"] = info.lensPosition;
    j["intrinsicMatrix"] = info.intrinsicMatrix;
    j["distortionCoeff"] = info.distortionCoeff;
    j["extrinsics"] = info.extrinsics;
}

void to_json(json& j, const StereoRectification& rectification) {
    j["rectifiedRotationLeft"] = rectification.rectifiedRotationLeft;
    j["rectifiedRotationRight"] = rectification.rectifiedRotationRight;
    j["leftCameraSocket"] = rectification.leftCameraSocket;
    j["rightCameraSocket"] = rectification.rightCameraSocket;
}

void to_json(json& j, const AccelerometerNoiseParams& params) {
    j["x"] = axisJson(params.x.noiseDensity, params.x.randomWalk, params.x.biasStability);
    j["y"] = axisJson(params.y.noiseDensity, params.y.randomWalk, params.y.biasStability);
    j["z"] = axisJson(params.z.noiseDensity, params.z.randomWalk, params.z.biasStability);
}

void to_json(json& j, const GyroscopeNoiseParams& params) {
    j["x"] = axisJson(params.x.noiseDensity, params.x.randomWalk, params.x.biasStability);
    j["y"] = axisJson(params.y.noiseDensity, params.y.randomWalk, params.y.biasStability);
    j["z"] = axisJson(params.z.noiseDensity, params.z.randomWalk, params.z.biasStability);
}

void to_json(json& j, const ImuCalibrationParams& params) {
    j["noise"] = json{{"name", params.noise.name}, {"accelerometer", params.noise.accelerometer}, {"gyroscope", params.noise.gyroscope}};
    j["accelerometer"] = params.accelerometer;
    j["gyroscope"] = params.gyroscope;
}

void to_json(json& j, const EepromData& data) {
    j["version"] = data.version;
    j["boardCustom"] = data.boardCustom;
    j["boardName"] = data.boardName;
    j["boardRev"] = data.boardRev;
    j["boardConf"] = data.boardConf;
    j["hardwareConf"] = data.hardwareConf;
    j["productName"] = data.productName;
    j["deviceName"] = data.deviceName;
    j["batchName"] = data.batchName;
    j["batchTime"] = data.batchTime;
    j["boardOptions"] = data.boardOptions;
    auto cameras = json::array();
    for(const auto& [socket, info] : data.cameraData) cameras.push_back(json::array({socket, info}));
    j["cameraData"] = std::move(cameras);
    j["stereoRectificationData"] = data.stereoRectificationData;
    j["imuExtrinsics"] = data.imuExtrinsics;
    j["housingExtrinsics"] = data.housingExtrinsics;
    j["miscellaneousData"] = data.miscellaneousData;
    j["stereoUseSpecTranslation"] = data.stereoUseSpecTranslation;
    j["stereoEnableDistortionCorrection"] = data.stereoEnableDistortionCorrection;
    j["verticalCameraSocket"] = data.verticalCameraSocket;
    j["imuCalibrationParams"] = data.imuCalibrationParams;
}

void from_json(const json& j, EepromData& data) {
    // Only an object holds fields: any other value reads nothing and leaves the record as it was.
    if(!j.is_object()) return;
    // Older layouts simply lack keys; their fields keep what they hold.
    utility::readJsonKeyIfPresent(j, "version", data.version);
    utility::readJsonKeyIfPresent(j, "boardCustom", data.boardCustom);
    utility::readJsonKeyIfPresent(j, "boardName", data.boardName);
    utility::readJsonKeyIfPresent(j, "boardRev", data.boardRev);
    utility::readJsonKeyIfPresent(j, "boardConf", data.boardConf);
    utility::readJsonKeyIfPresent(j, "hardwareConf", data.hardwareConf);
    utility::readJsonKeyIfPresent(j, "productName", data.productName);
    utility::readJsonKeyIfPresent(j, "deviceName", data.deviceName);
    utility::readJsonKeyIfPresent(j, "batchName", data.batchName);
    utility::readJsonKeyIfPresent(j, "batchTime", data.batchTime);
    utility::readJsonKeyIfPresent(j, "boardOptions", data.boardOptions);
    if(j.contains("cameraData")) {
        const auto& cameras = j.at("cameraData");
        requireKind(cameras, "cameraData", json::value_t::array, "array");
        data.cameraData.clear();
        for(std::size_t i = 0; i < cameras.size(); ++i) {
            const auto& entry = cameras[i];
            const auto key = "cameraData[" + std::to_string(i) + "]";
            requireKind(entry, key, json::value_t::array, "array");
            const auto socket = utility::readJson<CameraBoardSocket>(entry.at(0), key + "[0]");
            // The first entry of a socket stays.
            if(data.cameraData.count(socket) == 0) data.cameraData.emplace(socket, readCameraInfo(entry.at(1), key + "[1]"));
        }
    }
    if(j.contains("stereoRectificationData")) {
        // Checked access alone: a value that is not an object fails as at() does on it.
        const auto& rectification = j.at("stereoRectificationData");
        utility::readJsonKey(rectification, "rectifiedRotationLeft", data.stereoRectificationData.rectifiedRotationLeft);
        utility::readJsonKey(rectification, "rectifiedRotationRight", data.stereoRectificationData.rectifiedRotationRight);
        utility::readJsonKey(rectification, "leftCameraSocket", data.stereoRectificationData.leftCameraSocket);
        utility::readJsonKey(rectification, "rightCameraSocket", data.stereoRectificationData.rightCameraSocket);
    }
    if(j.contains("imuExtrinsics")) readRecordExtrinsics(j.at("imuExtrinsics"), data.imuExtrinsics);
    if(j.contains("housingExtrinsics")) readRecordExtrinsics(j.at("housingExtrinsics"), data.housingExtrinsics);
    utility::readJsonKeyIfPresent(j, "miscellaneousData", data.miscellaneousData);
    utility::readJsonKeyIfPresent(j, "stereoUseSpecTranslation", data.stereoUseSpecTranslation);
    utility::readJsonKeyIfPresent(j, "stereoEnableDistortionCorrection", data.stereoEnableDistortionCorrection);
    utility::readJsonKeyIfPresent(j, "verticalCameraSocket", data.verticalCameraSocket);
    if(j.contains("imuCalibrationParams")) readImuCalibration(j.at("imuCalibrationParams"), data.imuCalibrationParams);
}

}  // namespace zel
