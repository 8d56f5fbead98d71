// Encodings of the mono camera node's settings.
#include "zelvio/properties/MonoCameraProperties.hpp"

namespace zel {

void to_json(nlohmann::json& j, const MonoCameraProperties& p) {
    // No "eventFilter": the device's mono camera takes no frame-event filter.
    j = nlohmann::json::object();
    j["initialControl"] = p.initialControl;
    j["boardSocket"] = static_cast<std::int32_t>(p.boardSocket);
    j["cameraName"] = p.cameraName;
    j["imageOrientation"] = static_cast<std::int32_t>(p.imageOrientation);
    j["mockIspWidth"] = p.mockIspWidth;
    j["mockIspHeight"] = p.mockIspHeight;
    j["resolution"] = static_cast<std::int32_t>(p.resolution);
    j["fps"] = p.fps;
    j["isp3aFps"] = p.isp3aFps;
    j["numFramesPool"] = p.numFramesPool;
    j["numFramesPoolRaw"] = p.numFramesPoolRaw;
    j["rawPacked"] = p.rawPacked ? nlohmann::json(*p.rawPacked) : nlohmann::json(nullptr);
}

}  // namespace zel
