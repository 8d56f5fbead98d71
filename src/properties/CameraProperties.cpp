// Encodings of the Camera node's settings.
#include "zelvio/properties/CameraProperties.hpp"

namespace zel {

namespace {

nlohmann::json optionalJson(const std::optional<std::int32_t>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

void CameraProperties::serialize(std::vector<std::uint8_t>& data, SerializationType type) const {
    for(const auto& request : outputRequests) request.checkValues();
    PropertiesSerializable::serialize(data, type);
}

void to_json(nlohmann::json& j, const CameraProperties& p) {
    auto requests = nlohmann::json::array();
    for(const auto& request : p.outputRequests) requests.push_back(request);
    j = nlohmann::json::object();
    j["initialControl"] = p.initialControl;
    j["boardSocket"] = static_cast<std::int32_t>(p.boardSocket);
    j["sensorType"] = static_cast<std::int32_t>(p.sensorType);
    j["cameraName"] = p.cameraName;
    j["imageOrientation"] = static_cast<std::int32_t>(p.imageOrientation);
    j["resolutionWidth"] = p.resolutionWidth;
    j["resolutionHeight"] = p.resolutionHeight;
    j["mockIspWidth"] = p.mockIspWidth;
    j["mockIspHeight"] = p.mockIspHeight;
    j["mockIspFps"] = p.mockIspFps;
    j["fps"] = p.fps;
    j["isp3aFps"] = p.isp3aFps;
    j["numFramesPoolRaw"] = p.numFramesPoolRaw;
    j["maxSizePoolRaw"] = p.maxSizePoolRaw;
    j["numFramesPoolIsp"] = p.numFramesPoolIsp;
    j["maxSizePoolIsp"] = p.maxSizePoolIsp;
    j["numFramesPoolVideo"] = p.numFramesPoolVideo;
    j["numFramesPoolPreview"] = p.numFramesPoolPreview;
    j["numFramesPoolStill"] = p.numFramesPoolStill;
    j["numFramesPoolOutputs"] = optionalJson(p.numFramesPoolOutputs);
    j["maxSizePoolOutputs"] = optionalJson(p.maxSizePoolOutputs);
    j["outputRequests"] = std::move(requests);
}

}  // namespace zel
