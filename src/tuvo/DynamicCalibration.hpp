// Interface of the calibration engine: devices and camera sensors are registered once, image sets
// are loaded, and coverage, confidences and a new calibration are computed from what was loaded.
// Our own engine stands behind it; an engine of another maker with these operations can replace it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "tuvo/ErrorCodes.hpp"

namespace tuvo {

struct FisheyeDistortion {
    std::array<double, 4> k{};
};
struct PerspectiveDistortion {
    std::array<double, 14> k{};
};
using Distortion = std::variant<FisheyeDistortion, PerspectiveDistortion>;

/// A camera's pose (base to camera: rotation vector, translation in metres) and lens.
class CameraCalibrationHandle {
   public:
    CameraCalibrationHandle(const std::array<double, 3>& rvec,
                            const std::array<double, 3>& tvec,
                            const std::array<double, 9>& intrinsics,
                            Distortion distortion);

    void getRvec(double out[3]) const;
    void getTvec(double out[3]) const;
    /// Row-major 3x3.
    const std::array<double, 9>& getIntrinsics() const;
    const Distortion& getDistortion() const;

   private:
    std::array<double, 3> rvec_;
    std::array<double, 3> tvec_;
    std::array<double, 9> intrinsics_;
    Distortion distortion_;
};

/// Pixels of one image: 1 grey or 3 colour (BGR) bytes per pixel, rows packed.
struct ImageData {
    std::vector<std::uint8_t> data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t format = 1;
};

struct Resolution {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

enum class PerformanceMode : std::int32_t {
    DEFAULT = 0,
    STATIC_SCENERY = 1,
    OPTIMIZE_SPEED = 2,
    OPTIMIZE_PERFORMANCE = 3,
    SKIP_CHECKS = 4,
    RELAXED_COVERAGE = 5,
};

/// Two positions in the sensor list of the same call and their distance in metres.
struct EdgeBaseline {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    double baseline = 0.0;
};

class Device {
   public:
    explicit Device(std::uint64_t id) : id_(id) {}
    std::uint64_t id() const {
        return id_;
    }

   private:
    std::uint64_t id_;
};

class CameraSensorHandle {
   public:
    CameraSensorHandle(std::uint64_t id, std::shared_ptr<Device> device) : id_(id), device_(std::move(device)) {}
    std::uint64_t id() const {
        return id_;
    }
    const std::shared_ptr<Device>& device() const {
        return device_;
    }

   private:
    std::uint64_t id_;
    std::shared_ptr<Device> device_;
};

using SensorPtr = std::shared_ptr<const CameraSensorHandle>;
using CalibrationPtr = std::shared_ptr<const CameraCalibrationHandle>;
using Grid = std::vector<std::vector<float>>;

struct CoverageResult {
    ErrorCode code = errors::NoError;
    /// One grid per requested sensor, in request order.
    std::vector<Grid> coveragePerSensor;
    /// Mean cell fill in [0, 1], coverage acquired and data acquired in percent.
    std::array<double, 3> values{};
};

struct ConfidenceResult {
    ErrorCode code = errors::NoError;
    double value = 0.0;
};

struct CalibrationResult {
    ErrorCode code = errors::NoError;
    /// One per requested sensor, in request order.
    std::vector<CalibrationPtr> calibrations;
    double dataQuality = 0.0;
    /// Root mean square Sampson errors in normalised image units.
    double sampsonErrorCurrent = 0.0;
    double sampsonErrorNew = 0.0;
    /// Per sensor pair: the rotation difference new against current, degrees about x, y and z.
    std::map<std::pair<SensorPtr, SensorPtr>, std::vector<float>> rotationDifferences;
};

/// One device's pose: the rotation vector (radians, as cv::Rodrigues reads it) and translation
/// (metres) of [R t] carrying points from the reference device's origin camera into this device's.
struct DevicePose {
    std::shared_ptr<Device> device;
    std::array<double, 3> rvec{};
    std::array<double, 3> tvec{};
};

/// A measured distance in metres between two cameras.
struct DistanceConstraint {
    SensorPtr first;
    SensorPtr second;
    double distance = 0.0;
};

/// Everything one multi-device estimate works from; the images come from earlier loadImages calls.
struct MultiDeviceCalibrationRequest {
    std::vector<SensorPtr> sensors;
    std::shared_ptr<Device> referenceDevice;
    std::vector<DistanceConstraint> distanceConstraints;
    std::vector<DevicePose> initialPoses;
    std::vector<std::pair<SensorPtr, SensorPtr>> sensorPairs;
    /// Reserved, sent as 0.
    std::int32_t flags = 0;
};

struct MultiDeviceCalibrationResult {
    /// The reference device the poses are relative to.
    std::shared_ptr<Device> referenceDevice;
    /// One pose per device other than the reference that the estimate placed.
    std::vector<DevicePose> devicePoses;
    /// Our engine: root mean square reprojection error of the board corners in pixels after the
    /// joint adjustment, over every board view it used.
    double metric1 = 0.0;
    /// Our engine: the largest, over the device pairs that seeded the adjustment, root mean square
    /// distance in metres of the per-sample translations from their mean (how much the samples disagree).
    double metric2 = 0.0;
};

/// What an engine implementation provides; DynamicCalibration forwards to one.
class Backend {
   public:
    virtual ~Backend() = default;
    virtual void addSensor(const SensorPtr& sensor, const CalibrationPtr& calibration, Resolution resolution) = 0;
    virtual ErrorCode loadImages(const std::vector<std::pair<SensorPtr, ImageData>>& images, std::uint32_t timestamp) = 0;
    virtual void removeAllData(const SensorPtr& a, const SensorPtr& b) = 0;
    virtual void setCalibration(const SensorPtr& sensor, const CalibrationPtr& calibration) = 0;
    virtual CoverageResult computeCoverage(const std::vector<SensorPtr>& sensors, PerformanceMode mode) = 0;
    virtual ConfidenceResult computeDataConfidence(const std::vector<SensorPtr>& sensors) = 0;
    virtual ConfidenceResult computeCalibrationConfidence(const std::vector<CalibrationPtr>& calibrations, const std::vector<SensorPtr>& sensors) = 0;
    virtual CalibrationResult findNewCalibration(const std::vector<SensorPtr>& sensors,
                                                 PerformanceMode mode,
                                                 bool skipBaselineEdges,
                                                 const std::vector<EdgeBaseline>& edgeBaselines,
                                                 bool perpendicularOpticalAxis) = 0;
    virtual std::pair<ErrorCode, MultiDeviceCalibrationResult> findMultiDeviceCalibration(const MultiDeviceCalibrationRequest& request) const = 0;
};

/// The engine. A copy shares the state of the original.
class DynamicCalibration {
   public:
    DynamicCalibration();
    virtual ~DynamicCalibration();

    std::shared_ptr<Device> addDevice();
    SensorPtr addSensor(const std::shared_ptr<Device>& device, const CalibrationPtr& calibration, Resolution resolution);
    /// `timestamp`: the low 32 bits of the first image's host time in nanoseconds.
    virtual ErrorCode loadImages(const std::vector<std::pair<SensorPtr, ImageData>>& images, std::uint32_t timestamp);
    void removeAllData(const SensorPtr& a, const SensorPtr& b);
    void setCalibration(const SensorPtr& sensor, const CalibrationPtr& calibration);
    CoverageResult computeCoverage(const std::vector<SensorPtr>& sensors, PerformanceMode mode);
    ConfidenceResult computeDataConfidence(const std::vector<SensorPtr>& sensors);
    ConfidenceResult computeCalibrationConfidence(const std::vector<CalibrationPtr>& calibrations, const std::vector<SensorPtr>& sensors);
    CalibrationResult findNewCalibration(const std::vector<SensorPtr>& sensors,
                                         PerformanceMode mode,
                                         bool skipBaselineEdges,
                                         const std::vector<EdgeBaseline>& edgeBaselines,
                                         bool perpendicularOpticalAxis);
    /// The poses of every device relative to the request's reference device, from the calibration
    /// board seen in the loaded images.
    std::pair<ErrorCode, MultiDeviceCalibrationResult> findMultiDeviceCalibration(const MultiDeviceCalibrationRequest& request) const;

   private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tuvo
