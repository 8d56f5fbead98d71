// Our calibration engine: keeps undistorted feature matches per sensor pair and refines each pair's
// relative rotation with its translation held fixed; image sets that span several devices also keep
// the calibration board's corners for the multi-device estimate.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "tuvo/DynamicCalibration.hpp"

namespace tuvo {

/// The scales behind the engine's numbers (documented in the calibration notes).
namespace scales {
/// Coverage grid of each sensor: rows x columns, and the matches that fill one cell.
constexpr int GridRows = 6;
constexpr int GridColumns = 8;
constexpr double PointsPerCell = 4.0;
/// Matches of a pair that count as a full data set.
constexpr double FullDataMatches = 300.0;
/// Mean cell fill that counts as full coverage.
constexpr double FullCoverage = 0.5;
/// Calibration confidence exp(-(d / RotationScaleDeg)^2) of a rotation d degrees from the data's best.
constexpr double RotationScaleDeg = 0.2;
/// Search requirements by mode: matches and mean cell fill.
constexpr double MinMatches = 120.0;
constexpr double MinCoverage = 0.3;
constexpr double RelaxedMinCoverage = 0.15;
constexpr double SkipChecksMinMatches = 12.0;
/// A rotation change below this many degrees has no significant impact.
constexpr double SignificantChangeDeg = 0.01;
/// Matches kept per pair; older ones are dropped first.
constexpr std::size_t MaxMatchesPerPair = 20000;
/// Huber scale of the refinement in pixels, turned into normalised units by the focal length.
constexpr double HuberPixels = 1.5;
/// RANSAC inlier threshold of the match filter in pixels.
constexpr double InlierPixels = 1.0;
constexpr int FeaturesPerImage = 2000;
}  // namespace scales

/// The calibration board's corners one image shows: their ids and pixel positions.
struct BoardView {
    std::vector<int> ids;
    std::vector<cv::Point2f> corners;
};

/// One multi-device sample: the views of the sensors (by id) that saw the board in one image set.
using BoardSample = std::map<std::uint64_t, BoardView>;

class StereoEngine final : public Backend {
   public:
    void addSensor(const SensorPtr& sensor, const CalibrationPtr& calibration, Resolution resolution) override;
    ErrorCode loadImages(const std::vector<std::pair<SensorPtr, ImageData>>& images, std::uint32_t timestamp) override;
    void removeAllData(const SensorPtr& a, const SensorPtr& b) override;
    void setCalibration(const SensorPtr& sensor, const CalibrationPtr& calibration) override;
    CoverageResult computeCoverage(const std::vector<SensorPtr>& sensors, PerformanceMode mode) override;
    ConfidenceResult computeDataConfidence(const std::vector<SensorPtr>& sensors) override;
    ConfidenceResult computeCalibrationConfidence(const std::vector<CalibrationPtr>& calibrations, const std::vector<SensorPtr>& sensors) override;
    CalibrationResult findNewCalibration(const std::vector<SensorPtr>& sensors,
                                         PerformanceMode mode,
                                         bool skipBaselineEdges,
                                         const std::vector<EdgeBaseline>& edgeBaselines,
                                         bool perpendicularOpticalAxis) override;
    std::pair<ErrorCode, MultiDeviceCalibrationResult> findMultiDeviceCalibration(const MultiDeviceCalibrationRequest& request) const override;

    /// Adds already undistorted matches (normalised image coordinates) of two sensors; the pixel
    /// positions feed the coverage grids. Sensors in either order.
    ErrorCode addMatches(const SensorPtr& a,
                         const SensorPtr& b,
                         const std::vector<cv::Point2d>& normalisedA,
                         const std::vector<cv::Point2d>& normalisedB,
                         const std::vector<cv::Point2f>& pixelsA,
                         const std::vector<cv::Point2f>& pixelsB);

   private:
    struct Sensor {
        CalibrationPtr calibration;
        Resolution resolution;
        std::shared_ptr<Device> device;
    };
    struct PairData {
        std::vector<cv::Point2d> first, second;
        std::vector<cv::Point2f> firstPixels, secondPixels;
    };
    using PairKey = std::pair<std::uint64_t, std::uint64_t>;

    const Sensor* find(const SensorPtr& sensor) const;
    /// Pairs among `sensors` that hold matches, keys in (lower id, higher id) order.
    std::vector<PairKey> pairsWithData(const std::vector<SensorPtr>& sensors) const;
    Grid grid(std::uint64_t sensor, const std::vector<SensorPtr>& among) const;
    double meanFill(std::uint64_t sensor, const std::vector<SensorPtr>& among) const;
    double pairConfidence(const PairKey& key, const std::vector<SensorPtr>& among) const;

    std::map<std::uint64_t, Sensor> sensors_;
    std::map<PairKey, PairData> pairs_;
    /// One entry per loaded image set that spans several devices, with or without a board in it.
    std::vector<BoardSample> boardSamples_;
    std::uint32_t lastTimestamp_ = 0;
};

/// A pose as rotation and translation (base to camera) and its lens, read from a handle.
struct CameraModelView {
    cv::Matx33d rotation;
    cv::Vec3d translation;
    cv::Matx33d intrinsics;
    cv::Mat distortion;
    bool fisheye = false;
};
CameraModelView viewOf(const CameraCalibrationHandle& handle);
/// Pixel positions to normalised image coordinates through the lens model.
std::vector<cv::Point2d> undistortToNormalised(const std::vector<cv::Point2f>& pixels, const CameraModelView& camera);

}  // namespace tuvo
