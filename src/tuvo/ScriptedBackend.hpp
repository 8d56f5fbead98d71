// A backend that returns canned codes and values and records every call, for tests of the nodes
// around the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tuvo/DynamicCalibration.hpp"

namespace tuvo {

class ScriptedBackend final : public Backend {
   public:
    /// What the next calls return. A findNewCalibration script of nullopt calibrations echoes the
    /// sensors' registered calibrations.
    struct Script {
        ErrorCode loadCode = errors::NoError;
        CoverageResult coverage;
        ConfidenceResult dataConfidence{errors::NoError, 0.0};
        ConfidenceResult calibrationConfidence{errors::NoError, 0.0};
        CalibrationResult calibration;
        /// When set, builds the search result from the registered calibrations instead.
        std::function<CalibrationResult(const std::vector<SensorPtr>&, const std::vector<CalibrationPtr>&)> makeCalibration;
        /// Called, without the backend's lock, as computeDataConfidence begins: a test can hold
        /// the engine there.
        std::function<void()> onDataConfidence;
        /// Called, without the backend's lock, as addSensor begins: a test can make registering a
        /// camera fail by throwing.
        std::function<void()> onAddSensor;
        /// What findMultiDeviceCalibration answers; `makeMultiDevice`, when set, builds the answer
        /// from the request instead.
        ErrorCode multiDeviceCode = errors::NoError;
        MultiDeviceCalibrationResult multiDevice;
        std::function<MultiDeviceCalibrationResult(const MultiDeviceCalibrationRequest&)> makeMultiDevice;
    };
    /// One recorded call: its name and the sensor ids (or other numbers) it was given.
    struct Call {
        std::string name;
        std::vector<std::uint64_t> numbers;
    };

    void setScript(Script script);
    std::vector<Call> calls() const;
    /// Calibrations registered or set for each sensor id, newest last.
    CalibrationPtr calibrationOf(std::uint64_t sensorId) const;
    /// Every multi-device request received, oldest first.
    std::vector<MultiDeviceCalibrationRequest> multiDeviceRequests() const;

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

   private:
    void record(std::string name, std::vector<std::uint64_t> numbers) const;

    mutable std::mutex mutex_;
    Script script_;
    mutable std::vector<Call> calls_;
    mutable std::vector<MultiDeviceCalibrationRequest> multiDeviceRequests_;
    std::vector<std::pair<std::uint64_t, CalibrationPtr>> calibrations_;
};

}  // namespace tuvo
