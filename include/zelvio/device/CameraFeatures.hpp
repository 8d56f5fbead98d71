// One camera of a device as the device reports it: socket, sensor, full resolution, image kinds,
// focus, names and the sensor modes it offers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/CameraImageOrientation.hpp"
#include "zelvio/common/CameraSensorType.hpp"
#include "zelvio/common/Rect.hpp"
#include "zelvio/utility/JsonHelpers.hpp"

namespace zel {

/// One sensor mode.
struct CameraSensorConfig {
    std::int32_t width = -1;
    std::int32_t height = -1;
    float minFps = -1.0f;
    float maxFps = -1.0f;
    /// The part of the sensor's full area the mode covers, in pixels or normalized.
    Rect fov;
    CameraSensorType type = CameraSensorType::COLOR;
    bool hdr = false;
    bool hfr = false;
};

struct CameraFeatures {
    CameraBoardSocket socket = CameraBoardSocket::AUTO;
    std::string sensorName;
    std::int32_t width = -1;
    std::int32_t height = -1;
    CameraImageOrientation orientation = CameraImageOrientation::AUTO;
    std::vector<CameraSensorType> supportedTypes;
    bool hasAutofocusIC = false;
    bool hasAutofocus = false;
    std::string name;
    std::vector<std::string> additionalNames;
    std::vector<CameraSensorConfig> configs;
    /// The mode the camera's calibration refers to, when the device names one.
    std::optional<CameraSensorConfig> calibrationResolution;
};

// Enumerations are written as numbers. Readers need every key (null allowed only for
// "calibrationResolution"); errors are the JSON library's, and a list replaces its target only
// when every element was read.
void to_json(nlohmann::json& j, const CameraSensorConfig& config);
void from_json(const nlohmann::json& j, CameraSensorConfig& config);
void to_json(nlohmann::json& j, const CameraFeatures& features);
void from_json(const nlohmann::json& j, CameraFeatures& features);

}  // namespace zel
