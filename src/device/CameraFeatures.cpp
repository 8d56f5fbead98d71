// JSON form of camera features and sensor modes.
#include "zelvio/device/CameraFeatures.hpp"

namespace zel {

using nlohmann::json;

void to_json(json& j, const CameraSensorConfig& config) {
    j["width"] = config.width;
    j["height"] = config.height;
    j["minFps"] = config.minFps;
    j["maxFps"] = config.maxFps;
    j["fov"] = config.fov;
    j["type"] = config.type;
    j["hdr"] = config.hdr;
    j["hfr"] = config.hfr;
}

void from_json(const json& j, CameraSensorConfig& config) {
    j.at("width").get_to(config.width);
    j.at("height").get_to(config.height);
    j.at("minFps").get_to(config.minFps);
    j.at("maxFps").get_to(config.maxFps);
    j.at("fov").get_to(config.fov);
    j.at("type").get_to(config.type);
    j.at("hdr").get_to(config.hdr);
    j.at("hfr").get_to(config.hfr);
}

void to_json(json& j, const CameraFeatures& features) {
    j["socket"] = features.socket;
    j["sensorName"] = features.sensorName;
    j["width"] = features.width;
    j["height"] = features.height;
    j["orientation"] = features.orientation;
    j["supportedTypes"] = features.supportedTypes;
    j["hasAutofocusIC"] = features.hasAutofocusIC;
    j["hasAutofocus"] = features.hasAutofocus;
    j["name"] = features.name;
    j["additionalNames"] = features.additionalNames;
    j["configs"] = features.configs;
    j["calibrationResolution"] = features.calibrationResolution;
}

void from_json(const json& j, CameraFeatures& features) {
    j.at("socket").get_to(features.socket);
    j.at("sensorName").get_to(features.sensorName);
    j.at("width").get_to(features.width);
    j.at("height").get_to(features.height);
    j.at("orientation").get_to(features.orientation);
    j.at("supportedTypes").get_to(features.supportedTypes);
    j.at("hasAutofocusIC").get_to(features.hasAutofocusIC);
    j.at("hasAutofocus").get_to(features.hasAutofocus);
    j.at("name").get_to(features.name);
    j.at("additionalNames").get_to(features.additionalNames);
    j.at("configs").get_to(features.configs);
    j.at("calibrationResolution").get_to(features.calibrationResolution);
}

}  // namespace zel
