// JSON form of camera features and sensor modes.
#include "zelvio/device/CameraFeatures.hpp"
#include "zelvio/utility/CheckedJson.hpp"

namespace zel {

using nlohmann::json;

namespace {

// The field of view of a sensor mode, each member checked for the range of its field.
void readRect(const json& j, const char* key, Rect& rect) {
    const auto& value = j.at(key);
    utility::readJsonKey(value, "x", rect.x);
    utility::readJsonKey(value, "y", rect.y);
    utility::readJsonKey(value, "width", rect.width);
    utility::readJsonKey(value, "height", rect.height);
    utility::readJsonKey(value, "normalized", rect.normalized);
    utility::readJsonKey(value, "hasNormalized", rect.hasNormalized);
}

// A width or height: a number as usual, and a boolean as 0 or 1, as the JSON library's own
// numeric conversion reads it (other integer fields of these records refuse booleans).
template <typename I>
void readDimension(const json& j, const char* key, I& out) {
    const auto& value = j.at(key);
    if(value.is_boolean()) {
        out = value.get<bool>() ? 1 : 0;
        return;
    }
    utility::readJsonValue(value, key, out);
}

}  // namespace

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
    readDimension(j, "width", config.width);
    readDimension(j, "height", config.height);
    utility::readJsonKey(j, "minFps", config.minFps);
    utility::readJsonKey(j, "maxFps", config.maxFps);
    readRect(j, "fov", config.fov);
    utility::readJsonKey(j, "type", config.type);
    utility::readJsonKey(j, "hdr", config.hdr);
    utility::readJsonKey(j, "hfr", config.hfr);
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
    utility::readJsonKey(j, "socket", features.socket);
    utility::readJsonKey(j, "sensorName", features.sensorName);
    readDimension(j, "width", features.width);
    readDimension(j, "height", features.height);
    utility::readJsonKey(j, "orientation", features.orientation);
    utility::readJsonKey(j, "supportedTypes", features.supportedTypes);
    utility::readJsonKey(j, "hasAutofocusIC", features.hasAutofocusIC);
    utility::readJsonKey(j, "hasAutofocus", features.hasAutofocus);
    utility::readJsonKey(j, "name", features.name);
    utility::readJsonKey(j, "additionalNames", features.additionalNames);
    utility::readJsonKey(j, "configs", features.configs);
    utility::readJsonKey(j, "calibrationResolution", features.calibrationResolution);
}

}  // namespace zel
