// Replay support: the recorded calibration, camera features and IMU replace what the device detects.
#include "zelvio/utility/MockCameraFeatures.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/device/DeviceBase.hpp"
#include "zelvio/utility/ArchiveHelpers.hpp"
#include "zelvio/utility/CheckedJson.hpp"
#include "zelvio/utility/Platform.hpp"

namespace zel {
namespace utility {

namespace {

constexpr const char* CameraInfoName = "camera_info.json";
constexpr const char* CalibrationName = "calibration.json";
// The recorded calibration and camera features take some kilobytes; a document past this is
// refused as it is read (a compressed recording could expand a small file into gigabytes).
constexpr std::uint64_t MaxDocumentSize = std::uint64_t(16) << 20;

bool lastComponentIs(const std::string& name, const char* wanted) {
    return std::filesystem::path(name).filename() == wanted;
}

// The folder of an archive's first entry, up to and including its last separator.
std::string folderPrefix(const std::string& firstEntry) {
    const auto slash = firstEntry.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : firstEntry.substr(0, slash + 1);
}

}  // namespace

bool mockCameraFeatures(DeviceBase& device, const std::filesystem::path& replayPath) {
    if(!platform::checkPathExists(replayPath, false)) {
        spdlog::warn("Replay path does not exist: {}", replayPath.string());
        return false;
    }
    const bool directory = platform::checkPathExists(replayPath, true);
    const auto names = directory ? platform::getFilenamesInDirectory(replayPath) : filenamesInArchive(replayPath);
    bool haveInfo = false;
    bool haveCalibration = false;
    for(const auto& name : names) {
        haveInfo = haveInfo || lastComponentIs(name, CameraInfoName);
        haveCalibration = haveCalibration || lastComponentIs(name, CalibrationName);
    }
    if(!haveInfo && !haveCalibration) return false;
    const std::string chosen = haveInfo ? CameraInfoName : CalibrationName;

    std::string bytes;
    if(directory) {
        const auto path = platform::joinPaths(replayPath, chosen);
        if(!platform::checkPathExists(path, false)) {
            spdlog::warn("camera_info.json not found in replay path.");
            return false;
        }
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        if(!error && size > MaxDocumentSize) {
            spdlog::warn("{} is larger than the {} bytes allowed for it.", path.string(), MaxDocumentSize);
            return false;
        }
        std::ifstream in(path, std::ios::binary);
        if(!in.good()) {
            spdlog::warn("Could not open camera_info.json.");
            return false;
        }
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        try {
            const auto content = readFileInArchive(replayPath, folderPrefix(names.front()) + chosen, MaxDocumentSize);
            bytes.assign(content.begin(), content.end());
        } catch(const std::exception& e) {
            spdlog::warn("Error while reading from tar file: {}", e.what());
            return false;
        }
    }

    // Malformed JSON and missing members reach the caller; a refused calibration or device call is logged.
    const auto document = nlohmann::json::parse(bytes);
    try {
        const auto& calibration = haveInfo ? document.at("calibration") : document;
        device.setCalibration(CalibrationHandler::fromJson(calibration, true));
        if(!haveInfo) return false;
        const auto features = readJson<std::vector<CameraFeatures>>(document.at("camera_features"), "camera_features");
        const auto imu = readJson<std::string>(document.at("imu"), "imu");
        device.overrideCameraFeatures(features, imu);
        return true;
    } catch(const nlohmann::json::exception&) {
        throw;
    } catch(const std::runtime_error& e) {
        spdlog::warn("Recorded camera information is invalid: {}", e.what());
        return false;
    }
}

}  // namespace utility
}  // namespace zel
