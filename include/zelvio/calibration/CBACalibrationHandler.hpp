// Calibration handler over a camera module's own record: exactly one camera, filed under CBA.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/calibration/CalibrationHandler.hpp"

namespace zel {

/// The single-camera forms below hide the socket-taking ones of the base, so a module handler
/// only ever addresses its CBA camera.
class CBACalibrationHandler : public CalibrationHandler {
   public:
    CBACalibrationHandler() = default;
    /// The record's one camera is moved under CBA if it sits elsewhere; zero or several cameras
    /// are refused.
    explicit CBACalibrationHandler(const EepromData& eepromData, std::optional<bool> validate = std::nullopt);
    static CBACalibrationHandler fromJson(const nlohmann::json& json, std::optional<bool> validate = std::nullopt);

    bool hasCameraCalibration() const;
    std::uint16_t getSourceWidth() const;
    std::uint16_t getSourceHeight() const;
    std::vector<float> getDistortionCoefficients() const;
    CameraModel getDistortionModel() const;
    std::uint8_t getLensPosition() const;
    float getFov(bool useSpec = true) const;
    std::tuple<Matrix, int, int> getDefaultIntrinsics() const;
    Matrix getCameraIntrinsics(Size2f destShape,
                               Point2f topLeftPixelId = Point2f(),
                               Point2f bottomRightPixelId = Point2f(),
                               bool keepAspectRatio = true) const;
    Matrix getCameraIntrinsics(const std::tuple<int, int>& destShape,
                               Point2f topLeftPixelId = Point2f(),
                               Point2f bottomRightPixelId = Point2f(),
                               bool keepAspectRatio = true) const;
    Matrix getCameraIntrinsics(int resizeWidth = -1,
                               int resizeHeight = -1,
                               Point2f topLeftPixelId = Point2f(),
                               Point2f bottomRightPixelId = Point2f(),
                               bool keepAspectRatio = true) const;

    void setCameraType(CameraModel cameraModel);
    void setLensPosition(std::uint8_t lensPosition);
    void setFov(float hfovDeg);
    void setDistortionCoefficients(const std::vector<float>& distortionCoefficients);
    void setCameraIntrinsics(const Matrix& intrinsics, Size2f frameSize);
    void setCameraIntrinsics(const Matrix& intrinsics, const std::tuple<int, int>& frameSize);
    void setCameraIntrinsics(const Matrix& intrinsics, int width, int height);
};

}  // namespace zel
