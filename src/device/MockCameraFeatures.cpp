// Replay support: the recorded camera features replace what the device detects.
#include "zelvio/utility/MockCameraFeatures.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "zelvio/device/DeviceBase.hpp"
#include "zelvio/utility/ArchiveHelpers.hpp"
#include "zelvio/utility/CheckedJson.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {
namespace utility {

bool mockCameraFeatures(DeviceBase& device, const std::filesystem::path& replayPath) {
    std::error_code ec;
    if(!std::filesystem::exists(replayPath, ec)) {
        logger::warn("Replay path does not exist: {}", replayPath.string());
        return false;
    }
    nlohmann::json info;
    try {
        if(std::filesystem::is_directory(replayPath, ec)) {
            const auto file = replayPath / "camera_info.json";
            if(!std::filesystem::exists(file, ec)) {
                logger::warn("camera_info.json not found in replay path.");
                return false;
            }
            std::ifstream in(file);
            if(!in) {
                logger::warn("Could not open camera_info.json.");
                return false;
            }
            info = nlohmann::json::parse(in);
        } else {
            bool present = false;
            for(const auto& name : filenamesInArchive(replayPath)) present = present || name == "camera_info.json";
            if(!present) {
                logger::warn("camera_info.json not found in replay path.");
                return false;
            }
            info = nlohmann::json::parse(readFileInArchive(replayPath, "camera_info.json"));
        }
        const auto features = utility::readJson<std::vector<CameraFeatures>>(info.at("camera_features"), "camera_features");
        const auto imu = utility::readJson<std::string>(info.at("imu"), "imu");
        device.overrideCameraFeatures(features, imu);
        return true;
    } catch(const std::exception& e) {
        logger::warn("Recorded camera information is invalid: {}", e.what());
        return false;
    }
}

}  // namespace utility
}  // namespace zel
