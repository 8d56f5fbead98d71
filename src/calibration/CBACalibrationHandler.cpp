// Calibration handler of a camera module's own record: every camera query goes to socket CBA.
#include "zelvio/calibration/CBACalibrationHandler.hpp"

#include <stdexcept>
#include <utility>

namespace zel {

namespace {

// Narrows the general calibration handler to a record that holds exactly one camera. Construction
// files that camera under CBA before the base class receives the record, and from then on the
// getters and setters forward to the base with this fixed socket. Callers therefore never name a
// socket, and the calculations and storage stay in the base class.
constexpr auto kCba = CameraBoardSocket::CBA;

// A module record describes one camera; wherever it was filed, it moves under CBA unchanged.
EepromData withSingleCbaCamera(const EepromData& eepromData) {
    // Works on a copy, so the caller's record keeps its original key.
    EepromData data = eepromData;
    // Refuses an empty record as well as one with several cameras; begin() below relies on the one
    // entry.
    if(data.cameraData.size() != 1) throw std::runtime_error("CBA calibration data must contain exactly one cameraData entry.");
    auto entry = data.cameraData.begin();
    if(entry->first != kCba) {
        // Moved out before clear(), which destroys the entry and invalidates the iterator.
        CameraInfo info = std::move(entry->second);
        data.cameraData.clear();
        data.cameraData.emplace(kCba, std::move(info));
    }
    return data;
}

}  // namespace

// The record is rekeyed while the base argument is being built, so a wrong camera count throws
// before the base constructor runs, whatever validate says.
CBACalibrationHandler::CBACalibrationHandler(const EepromData& eepromData, std::optional<bool> validate)
    : CalibrationHandler(withSingleCbaCamera(eepromData), validate) {}

// Goes through the constructor above, so a parsed record meets the same one-camera rule and
// rekeying.
CBACalibrationHandler CBACalibrationHandler::fromJson(const nlohmann::json& json, std::optional<bool> validate) {
    EepromData data;
    from_json(json, data);
    return CBACalibrationHandler(data, validate);
}

bool CBACalibrationHandler::hasCameraCalibration() const {
    // The qualified name picks the base version that takes a socket, not this method again.
    return CalibrationHandler::hasCameraCalibration(kCba);
}

std::uint16_t CBACalibrationHandler::getSourceWidth() const {
    return CalibrationHandler::getSourceWidth(kCba);
}

std::uint16_t CBACalibrationHandler::getSourceHeight() const {
    return CalibrationHandler::getSourceHeight(kCba);
}

std::vector<float> CBACalibrationHandler::getDistortionCoefficients() const {
    return CalibrationHandler::getDistortionCoefficients(kCba);
}

CameraModel CBACalibrationHandler::getDistortionModel() const {
    return CalibrationHandler::getDistortionModel(kCba);
}

std::uint8_t CBACalibrationHandler::getLensPosition() const {
    return CalibrationHandler::getLensPosition(kCba);
}

float CBACalibrationHandler::getFov(bool useSpec) const {
    return CalibrationHandler::getFov(kCba, useSpec);
}

std::tuple<CalibrationHandler::Matrix, int, int> CBACalibrationHandler::getDefaultIntrinsics() const {
    return CalibrationHandler::getDefaultIntrinsics(kCba);
}

// The three overloads differ only in how the target size is given; each passes its form on
// unconverted, so the base class decides how to treat it.
CalibrationHandler::Matrix CBACalibrationHandler::getCameraIntrinsics(Size2f destShape,
                                                                      Point2f topLeftPixelId,
                                                                      Point2f bottomRightPixelId,
                                                                      bool keepAspectRatio) const {
    return CalibrationHandler::getCameraIntrinsics(kCba, destShape, topLeftPixelId, bottomRightPixelId, keepAspectRatio);
}

CalibrationHandler::Matrix CBACalibrationHandler::getCameraIntrinsics(const std::tuple<int, int>& destShape,
                                                                      Point2f topLeftPixelId,
                                                                      Point2f bottomRightPixelId,
                                                                      bool keepAspectRatio) const {
    return CalibrationHandler::getCameraIntrinsics(kCba, destShape, topLeftPixelId, bottomRightPixelId, keepAspectRatio);
}

CalibrationHandler::Matrix CBACalibrationHandler::getCameraIntrinsics(
    int resizeWidth, int resizeHeight, Point2f topLeftPixelId, Point2f bottomRightPixelId, bool keepAspectRatio) const {
    return CalibrationHandler::getCameraIntrinsics(kCba, resizeWidth, resizeHeight, topLeftPixelId, bottomRightPixelId, keepAspectRatio);
}

// Setters use the same fixed key as the getters, so a write cannot land under another socket.
void CBACalibrationHandler::setCameraType(CameraModel cameraModel) {
    CalibrationHandler::setCameraType(kCba, cameraModel);
}

void CBACalibrationHandler::setLensPosition(std::uint8_t lensPosition) {
    CalibrationHandler::setLensPosition(kCba, lensPosition);
}

void CBACalibrationHandler::setFov(float hfovDeg) {
    CalibrationHandler::setFov(kCba, hfovDeg);
}

void CBACalibrationHandler::setDistortionCoefficients(const std::vector<float>& distortionCoefficients) {
    CalibrationHandler::setDistortionCoefficients(kCba, distortionCoefficients);
}

// As with the intrinsics getters, the frame size is handed on in the form it came, here and in the
// two overloads below.
void CBACalibrationHandler::setCameraIntrinsics(const Matrix& intrinsics, Size2f frameSize) {
    CalibrationHandler::setCameraIntrinsics(kCba, intrinsics, frameSize);
}

void CBACalibrationHandler::setCameraIntrinsics(const Matrix& intrinsics, const std::tuple<int, int>& frameSize) {
    CalibrationHandler::setCameraIntrinsics(kCba, intrinsics, frameSize);
}

void CBACalibrationHandler::setCameraIntrinsics(const Matrix& intrinsics, int width, int height) {
    CalibrationHandler::setCameraIntrinsics(kCba, intrinsics, width, height);
}

}  // namespace zel
