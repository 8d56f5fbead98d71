// The emulator's colour camera and stereo pair with small sensor modes, for recordings that must keep
// their camera's rate on a loaded machine: the record outputs (the smallest mode larger than what is
// asked) are 640x360 colour and 320x200 mono instead of 1280x720 and 640x400.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/device/CameraFeatures.hpp"

namespace zel {
namespace test {

inline CameraFeatures smallCamera(CameraBoardSocket socket, const std::string& name, CameraSensorType type, const std::vector<std::pair<int, int>>& modes, float maxFps = 60.0f) {
    CameraFeatures features;
    features.socket = socket;
    features.sensorName = type == CameraSensorType::COLOR ? "ZS-C12" : "ZS-M1";
    features.width = modes.front().first;
    features.height = modes.front().second;
    features.supportedTypes = {type};
    features.hasAutofocus = type == CameraSensorType::COLOR;
    features.hasAutofocusIC = features.hasAutofocus;
    features.name = name;
    for(const auto& [width, height] : modes) {
        CameraSensorConfig mode;
        mode.width = width;
        mode.height = height;
        mode.minFps = 1.0f;
        mode.maxFps = maxFps;
        mode.fov = Rect(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height));
        mode.type = type;
        features.configs.push_back(mode);
    }
    return features;
}

/// Laid over the emulator's built-in device: its calibration stays, the sensors get small modes.
inline nlohmann::json smallCameras() {
    const std::vector<CameraFeatures> cameras = {
        smallCamera(CameraBoardSocket::CAM_A, "color", CameraSensorType::COLOR, {{640, 360}}),
        smallCamera(CameraBoardSocket::CAM_B, "left", CameraSensorType::MONO, {{640, 400}, {320, 200}}),
        smallCamera(CameraBoardSocket::CAM_C, "right", CameraSensorType::MONO, {{640, 400}, {320, 200}}),
    };
    return {{"cameras", cameras}};
}

}  // namespace test
}  // namespace zel
