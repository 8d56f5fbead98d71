// One entry of an emulated device's "cameras" list, as tests and benchmarks describe a device: a
// sensor of one type with one mode of its full size.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "zelvio/device/CameraFeatures.hpp"

namespace zel {
namespace test {

struct EmulatedCamera {
    CameraBoardSocket socket = CameraBoardSocket::CAM_A;
    std::string name = "sensor";
    CameraSensorType type = CameraSensorType::MONO;
    int width = 640;
    int height = 480;
    float maxFps = 60.0f;
    std::string sensorName = "ZS";
};

/// The camera in the description's form (the camera features' JSON).
inline nlohmann::json describeCamera(const EmulatedCamera& camera) {
    CameraFeatures features;
    features.socket = camera.socket;
    features.sensorName = camera.sensorName;
    features.name = camera.name;
    features.width = camera.width;
    features.height = camera.height;
    features.supportedTypes = {camera.type};
    CameraSensorConfig mode;
    mode.width = camera.width;
    mode.height = camera.height;
    mode.minFps = 1.0f;
    mode.maxFps = camera.maxFps;
    mode.type = camera.type;
    features.configs = {mode};
    nlohmann::json j;
    to_json(j, features);
    return j;
}

/// The camera of `socket` named `name`, of one type and size, at up to 60 fps.
inline nlohmann::json describeCamera(CameraBoardSocket socket, const std::string& name, CameraSensorType type, int width, int height) {
    return describeCamera(EmulatedCamera{socket, name, type, width, height});
}

}  // namespace test
}  // namespace zel
