// The calibration of one device as a value: answers intrinsics, extrinsics, housing and IMU
// questions from the calibration storage record it holds, and reads and writes its file forms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/CameraModel.hpp"
#include "zelvio/common/HousingCoordinateSystem.hpp"
#include "zelvio/common/LengthUnit.hpp"
#include "zelvio/common/Point2f.hpp"
#include "zelvio/common/Size2f.hpp"
#include "zelvio/device/EepromData.hpp"

namespace zel {

/// What the extrinsic graph check found; the two sockets name where (see ExtrinsicGraphCheck).
enum class ExtrinsicGraphIssue : std::int32_t {
    NONE = 0,
    CYCLE = 1,
    DANGLING_REFERENCE = 2,
    SEVERAL_ORIGINS = 3,
};

/// CYCLE: the camera reached twice and its target. DANGLING_REFERENCE: the camera and the socket
/// without entry it links to. SEVERAL_ORIGINS: a deviating origin and the reference origin.
struct ExtrinsicGraphCheck {
    ExtrinsicGraphIssue issue = ExtrinsicGraphIssue::NONE;
    CameraBoardSocket first = CameraBoardSocket::AUTO;
    CameraBoardSocket second = CameraBoardSocket::AUTO;
};

class CalibrationHandler {
   public:
    using Matrix = std::vector<std::vector<float>>;

    CalibrationHandler() = default;
    /// Validates the extrinsic graph (throwing) only when `validate` holds true.
    explicit CalibrationHandler(const EepromData& eepromData, std::optional<bool> validate = std::nullopt);
    /// A calibration JSON file.
    explicit CalibrationHandler(const std::filesystem::path& calibrationJsonFile, std::optional<bool> validate = std::nullopt);
    /// The legacy pair: a 444-byte binary calibration file and its board configuration JSON file.
    CalibrationHandler(const std::filesystem::path& calibrationDataFile,
                       const std::filesystem::path& boardConfigFile,
                       std::optional<bool> validate = std::nullopt);

    static CalibrationHandler fromJson(const nlohmann::json& json, std::optional<bool> validate = std::nullopt);

    // Record and board information.
    EepromData getEepromData() const;
    nlohmann::json eepromToJson() const;
    /// Pretty-printed with 4 blanks per level and one final line feed; false when the file could
    /// not be opened or written.
    bool eepromToJsonFile(const std::filesystem::path& destination) const;
    bool hasCalibrationData() const;
    bool hasCameraCalibration(CameraBoardSocket socket) const;
    void setBoardInfo(std::string boardName, std::string boardRev);
    void setBoardInfo(std::string productName,
                      std::string boardName,
                      std::string boardRev,
                      std::string boardConf,
                      std::string hardwareConf,
                      std::string batchName,
                      std::uint64_t batchTime,
                      std::uint32_t boardOptions,
                      std::string boardCustom = "");
    void setBoardInfo(std::string deviceName,
                      std::string productName,
                      std::string boardName,
                      std::string boardRev,
                      std::string boardConf,
                      std::string hardwareConf,
                      std::string batchName,
                      std::uint64_t batchTime,
                      std::uint32_t boardOptions,
                      std::string boardCustom);
    void setDeviceName(std::string deviceName);
    void setProductName(std::string productName);

    // Validation.
    /// Always true; throws when the socket has no entry or its intrinsics are unusable.
    bool validateIntrinsicsMatrix(CameraBoardSocket socket) const;
    ExtrinsicGraphCheck validateExtrinsicGraph() const;
    /// Throws the graph problem (`throwOnError`) or prints it as a warning on standard output.
    void validateCalibrationHandler(bool throwOnError = true) const;
    bool checkSrcLinks(CameraBoardSocket headSocket) const;
    bool validateCameraArray() const;

    // Units: the record keeps translations in centimetres.
    LengthUnit getEepromTranslationUnits() const;
    void scaleTranslationInPlace(Matrix& transformation, LengthUnit unit) const;

    // Intrinsics, distortion, field of view. -1 for a width or height means "not given"; the crop
    // corners are pixels of the resized image.
    Matrix getCameraIntrinsics(CameraBoardSocket socket,
                               int resizeWidth = -1,
                               int resizeHeight = -1,
                               Point2f topLeftPixelId = Point2f(),
                               Point2f bottomRightPixelId = Point2f(),
                               bool keepAspectRatio = true) const;
    Matrix getCameraIntrinsics(CameraBoardSocket socket,
                               Size2f destShape,
                               Point2f topLeftPixelId = Point2f(),
                               Point2f bottomRightPixelId = Point2f(),
                               bool keepAspectRatio = true) const;
    Matrix getCameraIntrinsics(CameraBoardSocket socket,
                               const std::tuple<int, int>& destShape,
                               Point2f topLeftPixelId = Point2f(),
                               Point2f bottomRightPixelId = Point2f(),
                               bool keepAspectRatio = true) const;
    /// (stored matrix, calibration width, calibration height).
    std::tuple<Matrix, int, int> getDefaultIntrinsics(CameraBoardSocket socket) const;
    /// Degrees: the lens specification's value, or the one the intrinsics give.
    float getFov(CameraBoardSocket socket, bool useSpec = true) const;
    std::vector<float> getDistortionCoefficients(CameraBoardSocket socket) const;
    CameraModel getDistortionModel(CameraBoardSocket socket) const;
    std::uint8_t getLensPosition(CameraBoardSocket socket) const;
    std::uint16_t getSourceWidth(CameraBoardSocket socket) const;
    std::uint16_t getSourceHeight(CameraBoardSocket socket) const;
    CameraBoardSocket getCameraWithLowestId() const;
    void setCameraIntrinsics(CameraBoardSocket socket, const Matrix& intrinsics, int width, int height);
    void setCameraIntrinsics(CameraBoardSocket socket, const Matrix& intrinsics, Size2f frameSize);
    void setCameraIntrinsics(CameraBoardSocket socket, const Matrix& intrinsics, const std::tuple<int, int>& frameSize);
    void setDistortionCoefficients(CameraBoardSocket socket, std::vector<float> distortionCoefficients);
    void setFov(CameraBoardSocket socket, float hfovDeg);
    void setLensPosition(CameraBoardSocket socket, std::uint8_t lensPosition);
    void setCameraType(CameraBoardSocket socket, CameraModel cameraModel);

    // Extrinsic graph: 4x4 rigid transforms as rows, translations in `unit`.
    /// From the camera to the origin of its chain, which is written to `originSocket`.
    Matrix getExtrinsicsToOrigin(CameraBoardSocket socket, bool useSpecTranslation, CameraBoardSocket& originSocket) const;
    Matrix getCameraExtrinsics(CameraBoardSocket srcCamera,
                               CameraBoardSocket dstCamera,
                               bool useSpecTranslation = false,
                               LengthUnit unit = LengthUnit::CENTIMETER) const;
    std::vector<float> getCameraTranslationVector(CameraBoardSocket srcCamera,
                                                  CameraBoardSocket dstCamera,
                                                  bool useSpecTranslation = true,
                                                  LengthUnit unit = LengthUnit::CENTIMETER) const;
    float getBaselineDistance(CameraBoardSocket cam1 = CameraBoardSocket::CAM_C,
                              CameraBoardSocket cam2 = CameraBoardSocket::CAM_B,
                              bool useSpecTranslation = true,
                              LengthUnit unit = LengthUnit::CENTIMETER) const;
    Matrix getCameraRotationMatrix(CameraBoardSocket srcCamera, CameraBoardSocket dstCamera) const;
    /// Radians between the two optical axes.
    float getCameraZAxisAngle(CameraBoardSocket srcCamera, CameraBoardSocket dstCamera) const;
    /// Whether `dstCamera` lies downstream of `srcCamera` along the links.
    bool checkExtrinsicsLink(CameraBoardSocket srcCamera, CameraBoardSocket dstCamera) const;
    /// Refuses a link that would close a cycle; after any error the record is as it was.
    void setCameraExtrinsics(CameraBoardSocket srcCameraId,
                             CameraBoardSocket destCameraId,
                             const Matrix& rotationMatrix,
                             const std::vector<float>& translation,
                             const std::vector<float>& specTranslation = {0.0f, 0.0f, 0.0f});
    void updateCameraExtrinsics(CameraBoardSocket srcCameraId,
                                CameraBoardSocket destCameraId,
                                const Matrix& rotationMatrix,
                                const std::vector<float>& translation);

    // Stereo rectification.
    Matrix getStereoLeftRectificationRotation() const;
    Matrix getStereoRightRectificationRotation() const;
    CameraBoardSocket getStereoLeftCameraId() const;
    CameraBoardSocket getStereoRightCameraId() const;
    void setStereoLeft(CameraBoardSocket cameraId, const Matrix& rectifiedRotation);
    void setStereoRight(CameraBoardSocket cameraId, const Matrix& rectifiedRotation);

    // IMU.
    Matrix getImuToCameraExtrinsics(CameraBoardSocket cameraId, bool useSpecTranslation = false, LengthUnit unit = LengthUnit::CENTIMETER) const;
    Matrix getCameraToImuExtrinsics(CameraBoardSocket cameraId, bool useSpecTranslation = false, LengthUnit unit = LengthUnit::CENTIMETER) const;
    void setImuExtrinsics(CameraBoardSocket destCameraId,
                          const Matrix& rotationMatrix,
                          const std::vector<float>& translation,
                          const std::vector<float>& specTranslation = {0.0f, 0.0f, 0.0f});
    ImuCalibrationParams getImuParameters() const;
    ImuNoiseParams getImuNoiseParameters() const;
    Matrix getAccelerometerCalibration() const;
    Matrix getGyroscopeCalibration() const;
    /// 3 rows of 4 ([Q|b]) each.
    void setAccelerometerCalibration(const Matrix& accelerometer);
    void setGyroscopeCalibration(const Matrix& gyroscope);
    void setImuParameters(const ImuCalibrationParams& params);

    // Housing.
    /// From the housing reference point to the camera the housing transform is stored against,
    /// which is written to `referenceCamera`.
    Matrix getHousingToHousingOriginExtrinsics(HousingCoordinateSystem housingCS,
                                               bool useSpecTranslation,
                                               CameraBoardSocket& referenceCamera,
                                               LengthUnit unit = LengthUnit::CENTIMETER) const;
    /// From the source camera to the housing reference point.
    Matrix getHousingCalibration(CameraBoardSocket srcCamera,
                                 HousingCoordinateSystem housingCS,
                                 bool useSpecTranslation = true,
                                 LengthUnit unit = LengthUnit::CENTIMETER) const;
    void setHousingToHousingOriginExtrinsics(Matrix rotationMatrix, std::vector<float> translation, LengthUnit unit = LengthUnit::CENTIMETER);

   private:
    Matrix computeExtrinsicMatrix(CameraBoardSocket source, CameraBoardSocket destination, bool useSpecTranslation, std::size_t depth) const;
    /// The existing entry of the socket, or a new default one.
    CameraInfo& entryFor(CameraBoardSocket socket);

    EepromData eepromData_;
};

}  // namespace zel
