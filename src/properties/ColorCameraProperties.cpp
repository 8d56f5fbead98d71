// Encodings of the colour camera node's settings.
#include "zelvio/properties/ColorCameraProperties.hpp"

namespace zel {

// Turns the settings of a colour camera node into JSON objects. The overload for
// ColorCameraProperties builds the whole object, and its "ispScale" entry is filled by the
// overload for IspScale, which nlohmann::json finds through the argument's namespace. Enum fields
// are written as 32-bit numbers, so renumbering an enumerator changes the encoded data.
void to_json(nlohmann::json& j, const ColorCameraProperties::IspScale& scale) {
    j = nlohmann::json{{"horizNumerator", scale.horizNumerator},
                       {"horizDenominator", scale.horizDenominator},
                       {"vertNumerator", scale.vertNumerator},
                       {"vertDenominator", scale.vertDenominator}};
}

void to_json(nlohmann::json& j, const ColorCameraProperties& p) {
    auto events = nlohmann::json::array();
    // Starting from an array keeps an empty filter as [], where a default json value would be
    // written as null.
    for(auto event : p.eventFilter) events.push_back(static_cast<std::int32_t>(event));
    j = nlohmann::json::object();
    j["initialControl"] = p.initialControl;
    j["boardSocket"] = static_cast<std::int32_t>(p.boardSocket);
    j["cameraName"] = p.cameraName;
    j["imageOrientation"] = static_cast<std::int32_t>(p.imageOrientation);
    j["previewType"] = static_cast<std::int32_t>(p.previewType);
    j["previewHeight"] = p.previewHeight;
    j["previewWidth"] = p.previewWidth;
    j["videoWidth"] = p.videoWidth;
    j["videoHeight"] = p.videoHeight;
    j["stillWidth"] = p.stillWidth;
    j["stillHeight"] = p.stillHeight;
    j["mockIspWidth"] = p.mockIspWidth;
    j["mockIspHeight"] = p.mockIspHeight;
    j["resolution"] = static_cast<std::int32_t>(p.resolution);
    j["fps"] = p.fps;
    j["isp3aFps"] = p.isp3aFps;
    j["sensorCropX"] = p.sensorCropX;
    j["sensorCropY"] = p.sensorCropY;
    j["previewKeepAspectRatio"] = p.previewKeepAspectRatio;
    j["ispScale"] = p.ispScale;
    j["numFramesPoolRaw"] = p.numFramesPoolRaw;
    j["numFramesPoolIsp"] = p.numFramesPoolIsp;
    j["numFramesPoolVideo"] = p.numFramesPoolVideo;
    j["numFramesPoolPreview"] = p.numFramesPoolPreview;
    j["numFramesPoolStill"] = p.numFramesPoolStill;
    j["warpMeshSource"] = static_cast<std::int32_t>(p.warpMeshSource);
    j["warpMeshUri"] = p.warpMeshUri;
    j["warpMeshWidth"] = p.warpMeshWidth;
    j["warpMeshHeight"] = p.warpMeshHeight;
    j["calibAlpha"] = p.calibAlpha;
    j["warpMeshStepWidth"] = p.warpMeshStepWidth;
    j["warpMeshStepHeight"] = p.warpMeshStepHeight;
    // The array was built in a local of its own, so it can be moved in; events must not be read
    // after this line.
    j["eventFilter"] = std::move(events);
    // An unset value is written as null, so the key is present either way. Both arms are wrapped
    // in json because the conditional operator needs one common type.
    j["rawPacked"] = p.rawPacked ? nlohmann::json(*p.rawPacked) : nlohmann::json(nullptr);
}

}  // namespace zel
