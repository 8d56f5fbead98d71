// JSON form of the calibration storage record and of camera extrinsics.
#include <cstdint>
#include <vector>

#include "zelvio/device/EepromData.hpp"
#include "zelvio/device/ExtrinsicsJson.hpp"

namespace zel {
namespace {

using nlohmann::json;

// The JSON library's own "type must be array, but is ..." error when `value` is not an array.
void requireArray(const json& value) {
    if(!value.is_array()) value.get<std::vector<json>>();
}

json axisJson(float noiseDensity, float randomWalk, float biasStability) {
    return json{{"noiseDensity", noiseDensity}, {"randomWalk", randomWalk}, {"biasStability", biasStability}};
}

template <typename Axis>
void readAxis(const json& j, Axis& axis) {
    j.at("noiseDensity").get_to(axis.noiseDensity);
    j.at("randomWalk").get_to(axis.randomWalk);
    j.at("biasStability").get_to(axis.biasStability);
}

template <typename Axes>
void readAxes(const json& j, Axes& axes) {
    readAxis(j.at("x"), axes.x);
    readAxis(j.at("y"), axes.y);
    readAxis(j.at("z"), axes.z);
}

// A camera object needs all of its keys.
CameraInfo readCameraInfo(const json& j) {
    CameraInfo info;
    j.at("cameraType").get_to(info.cameraType);
    j.at("width").get_to(info.width);
    j.at("height").get_to(info.height);
    j.at("specHfovDeg").get_to(info.specHfovDeg);
    j.at("lensPosition").get_to(info.lensPosition);
    j.at("intrinsicMatrix").get_to(info.intrinsicMatrix);
    j.at("distortionCoeff").get_to(info.distortionCoeff);
    from_json(j.at("extrinsics"), info.extrinsics);
    return info;
}

void readImuCalibration(const json& j, ImuCalibrationParams& params) {
    const auto& noise = j.at("noise");
    noise.at("name").get_to(params.noise.name);
    readAxes(noise.at("accelerometer"), params.noise.accelerometer);
    readAxes(noise.at("gyroscope"), params.noise.gyroscope);
    j.at("accelerometer").get_to(params.accelerometer);
    j.at("gyroscope").get_to(params.gyroscope);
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
    if(!j.is_object()) return;
    if(j.contains("rotationMatrix")) j.at("rotationMatrix").get_to(extrinsics.rotationMatrix);
    if(j.contains("translation")) j.at("translation").get_to(extrinsics.translation);
    if(j.contains("specTranslation")) j.at("specTranslation").get_to(extrinsics.specTranslation);
    if(j.contains("toCameraSocket")) j.at("toCameraSocket").get_to(extrinsics.toCameraSocket);
    if(j.contains("lengthUnit")) j.at("lengthUnit").get_to(extrinsics.lengthUnit);
    if(j.contains("toDeviceId")) j.at("toDeviceId").get_to(extrinsics.toDeviceId);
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
    if(!j.is_object()) return;
    // Older layouts simply lack keys; their fields keep what they hold.
    if(j.contains("version")) j.at("version").get_to(data.version);
    if(j.contains("boardCustom")) j.at("boardCustom").get_to(data.boardCustom);
    if(j.contains("boardName")) j.at("boardName").get_to(data.boardName);
    if(j.contains("boardRev")) j.at("boardRev").get_to(data.boardRev);
    if(j.contains("boardConf")) j.at("boardConf").get_to(data.boardConf);
    if(j.contains("hardwareConf")) j.at("hardwareConf").get_to(data.hardwareConf);
    if(j.contains("productName")) j.at("productName").get_to(data.productName);
    if(j.contains("deviceName")) j.at("deviceName").get_to(data.deviceName);
    if(j.contains("batchName")) j.at("batchName").get_to(data.batchName);
    if(j.contains("batchTime")) j.at("batchTime").get_to(data.batchTime);
    if(j.contains("boardOptions")) j.at("boardOptions").get_to(data.boardOptions);
    if(j.contains("cameraData")) {
        const auto& cameras = j.at("cameraData");
        requireArray(cameras);
        data.cameraData.clear();
        for(const auto& entry : cameras) {
            requireArray(entry);
            const auto socket = entry.at(0).get<CameraBoardSocket>();
            // The first entry of a socket stays.
            if(data.cameraData.count(socket) == 0) data.cameraData.emplace(socket, readCameraInfo(entry.at(1)));
        }
    }
    if(j.contains("stereoRectificationData")) {
        const auto& rectification = j.at("stereoRectificationData");
        rectification.at("rectifiedRotationLeft").get_to(data.stereoRectificationData.rectifiedRotationLeft);
        rectification.at("rectifiedRotationRight").get_to(data.stereoRectificationData.rectifiedRotationRight);
        rectification.at("leftCameraSocket").get_to(data.stereoRectificationData.leftCameraSocket);
        rectification.at("rightCameraSocket").get_to(data.stereoRectificationData.rightCameraSocket);
    }
    if(j.contains("imuExtrinsics")) from_json(j.at("imuExtrinsics"), data.imuExtrinsics);
    if(j.contains("housingExtrinsics")) from_json(j.at("housingExtrinsics"), data.housingExtrinsics);
    if(j.contains("miscellaneousData")) j.at("miscellaneousData").get_to(data.miscellaneousData);
    if(j.contains("stereoUseSpecTranslation")) j.at("stereoUseSpecTranslation").get_to(data.stereoUseSpecTranslation);
    if(j.contains("stereoEnableDistortionCorrection")) j.at("stereoEnableDistortionCorrection").get_to(data.stereoEnableDistortionCorrection);
    if(j.contains("verticalCameraSocket")) j.at("verticalCameraSocket").get_to(data.verticalCameraSocket);
    if(j.contains("imuCalibrationParams")) readImuCalibration(j.at("imuCalibrationParams"), data.imuCalibrationParams);
}

}  // namespace zel
