// Calibration handler: calibration JSON import and export, and the legacy board-configuration pair.
#include <array>
#include <fstream>
#include <istream>
#include <string>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "zelvio/calibration/CalibrationHandler.hpp"
#include "utility/AtomicFile.hpp"
#include "utility/CheckedJsonParse.hpp"
#include "zelvio/utility/CheckedJson.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {

namespace {

constexpr const char* kCorruptCalibrationFile = "Calibration data file not found or corrupted";
// The legacy binary file: 111 host-order floats.
constexpr std::size_t kLegacyFloatCount = 111;
constexpr std::streamoff kLegacyFileSize = kLegacyFloatCount * sizeof(float);

using Matrix = std::vector<std::vector<float>>;
using LegacyFloats = std::array<float, kLegacyFloatCount>;

Matrix matrixAt(const LegacyFloats& f, std::size_t start) {
    return {{f[start], f[start + 1], f[start + 2]}, {f[start + 3], f[start + 4], f[start + 5]}, {f[start + 6], f[start + 7], f[start + 8]}};
}

std::vector<float> distortionAt(const LegacyFloats& f, std::size_t start) {
    return std::vector<float>(f.begin() + static_cast<std::ptrdiff_t>(start), f.begin() + static_cast<std::ptrdiff_t>(start + 14));
}

// Far deeper than any calibration file, far shallower than the JSON library's recursion limits.
constexpr int kMaxCalibrationNesting = 32;

// A record read from a user's file or value. The record reader passes over a value that is not an
// object and leaves the default record, which a device then takes as a calibration without cameras:
// a file holding a list, a number or null is refused here instead. `source` names the file, if any.
EepromData recordFromJson(const nlohmann::json& json, const std::string& source = {}) {
    if(!json.is_object()) {
        throw std::runtime_error((source.empty() ? std::string() : source + ": ") + "a calibration record is a JSON object of the record's fields, not " +
                                 (json.is_null() ? std::string("null") : std::string("a JSON ") + json.type_name()));
    }
    EepromData data;
    from_json(json, data);
    return data;
}

// Parses a calibration or board file, refusing nesting beyond kMaxCalibrationNesting while it reads.
nlohmann::json parseFile(std::istream& file, const std::filesystem::path& path) {
    return utility::parseJsonChecked(file, [&path](int depth, nlohmann::json::parse_event_t) {
        if(depth > kMaxCalibrationNesting) {
            throw std::runtime_error(path.string() + ": JSON nested deeper than " + std::to_string(kMaxCalibrationNesting) + " levels");
        }
    });
}

}  // namespace

CalibrationHandler CalibrationHandler::fromJson(const nlohmann::json& json, std::optional<bool> validate) {
    return CalibrationHandler(recordFromJson(json), validate);
}

CalibrationHandler::CalibrationHandler(const std::filesystem::path& calibrationJsonFile, std::optional<bool> validate) {
    std::ifstream file(calibrationJsonFile);
    if(!file.is_open()) throw std::runtime_error("Calibration data file doesn't exist at the provided path. Please provide a absolute path.");
    if(!file.good()) throw std::runtime_error(kCorruptCalibrationFile);
    eepromData_ = recordFromJson(parseFile(file, calibrationJsonFile), calibrationJsonFile.string());
    if(validate.value_or(false)) validateCalibrationHandler(true);
}

CalibrationHandler::CalibrationHandler(const std::filesystem::path& calibrationDataFile,
                                       const std::filesystem::path& boardConfigFile,
                                       std::optional<bool> validate) {
    std::ifstream calibrationFile(calibrationDataFile, std::ios::binary);
    if(!calibrationFile.is_open() || !calibrationFile.good()) throw std::runtime_error(kCorruptCalibrationFile);
    std::ifstream boardFile(boardConfigFile);
    if(!boardFile.is_open() || !boardFile.good()) throw std::runtime_error("BoardConfig file not found or corrupted");

    const auto boardJson = parseFile(boardFile, boardConfigFile);
    if(!boardJson.is_object() || !boardJson.contains("board_config")) throw std::runtime_error("board_config key not found");
    const auto& board = boardJson.at("board_config");

    EepromData& data = eepromData_;
    utility::readJsonKey(board, "name", data.boardName);
    utility::readJsonKey(board, "revision", data.boardRev);
    const auto swapLeftAndRight = utility::readJson<bool>(board.at("swap_left_and_right_cameras"), "swap_left_and_right_cameras");
    data.version = 6;
    const auto left = swapLeftAndRight ? CameraBoardSocket::CAM_B : CameraBoardSocket::CAM_C;
    const auto right = swapLeftAndRight ? CameraBoardSocket::CAM_C : CameraBoardSocket::CAM_B;
    const auto rgb = CameraBoardSocket::CAM_A;
    auto& cameras = data.cameraData;
    const float monoFov = utility::readJson<float>(board.at("left_fov_deg"), "left_fov_deg");
    cameras[right].specHfovDeg = monoFov;
    cameras[left].specHfovDeg = monoFov;
    cameras[rgb].specHfovDeg = utility::readJson<float>(board.at("rgb_fov_deg"), "rgb_fov_deg");
    const float leftToRight = utility::readJson<float>(board.at("left_to_right_distance_cm"), "left_to_right_distance_cm");
    cameras[left].extrinsics.specTranslation = Point3f(-leftToRight, 0.0f, 0.0f);
    const float leftToRgb = utility::readJson<float>(board.at("left_to_rgb_distance_cm"), "left_to_rgb_distance_cm");
    cameras[right].extrinsics.specTranslation = Point3f(leftToRight - leftToRgb, 0.0f, 0.0f);

    // Older layouts were shorter and can no longer be read.
    calibrationFile.seekg(0, std::ios::end);
    const std::streamoff size = calibrationFile.tellg();
    calibrationFile.seekg(0, std::ios::beg);
    if(size != kLegacyFileSize) {
        throw std::runtime_error(
            "The calib file version is less than version 5. which has been deprecated. Please Recalibrate with the new version.");
    }
    LegacyFloats f{};
    calibrationFile.read(reinterpret_cast<char*>(f.data()), kLegacyFileSize);
    if(calibrationFile.gcount() != kLegacyFileSize) throw std::runtime_error(kCorruptCalibrationFile);

    auto& rectification = data.stereoRectificationData;
    rectification.rectifiedRotationLeft = matrixAt(f, 0);
    rectification.rectifiedRotationRight = matrixAt(f, 9);
    rectification.leftCameraSocket = left;
    rectification.rightCameraSocket = right;

    cameras[left].intrinsicMatrix = matrixAt(f, 18);
    cameras[right].intrinsicMatrix = matrixAt(f, 27);
    cameras[rgb].intrinsicMatrix = matrixAt(f, 48);
    for(const auto socket : {left, right, rgb}) cameras[socket].cameraType = CameraModel::PERSPECTIVE;
    for(const auto socket : {left, right}) {
        cameras[socket].width = 1280;
        cameras[socket].height = 800;
    }
    cameras[rgb].width = 1920;
    cameras[rgb].height = 1080;
    cameras[left].distortionCoeff = distortionAt(f, 69);
    cameras[right].distortionCoeff = distortionAt(f, 83);
    cameras[rgb].distortionCoeff = distortionAt(f, 97);

    auto& leftLink = cameras[left].extrinsics;
    leftLink.rotationMatrix = matrixAt(f, 36);
    leftLink.toCameraSocket = right;
    leftLink.translation = Point3f(f[45], f[46], f[47]);

    // The file holds the colour-to-right direction: transpose the rotation and negate the
    // translation (component by component, as the board files were written).
    auto& rightLink = cameras[right].extrinsics;
    rightLink.rotationMatrix = matrixAt(f, 57);
    rightLink.toCameraSocket = rgb;
    rightLink.translation = Point3f(-f[66], -f[67], -f[68]);
    auto& r = rightLink.rotationMatrix;
    std::swap(r[0][1], r[1][0]);
    std::swap(r[0][2], r[2][0]);
    std::swap(r[1][2], r[2][1]);

    if(validate.value_or(false)) validateCalibrationHandler(true);
}

nlohmann::json CalibrationHandler::eepromToJson() const {
    nlohmann::json json;
    to_json(json, eepromData_);
    return json;
}

bool CalibrationHandler::eepromToJsonFile(const std::filesystem::path& destination) const {
    // A failed save (a full disk, a missing folder) leaves the previous file as it was.
    try {
        utility::saveFile(destination, eepromToJson().dump(4) + '\n');
        return true;
    } catch(const std::system_error& e) {
        logger::warn("{}", e.what());
        return false;
    }
}

}  // namespace zel
