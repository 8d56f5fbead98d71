// Canned answers and a call record.
#include "tuvo/ScriptedBackend.hpp"

namespace tuvo {

namespace {
// A null sensor becomes 0 and keeps its place, so sensors 2, null, 3 give {2, 0, 3} and positions
// still match the request.
std::vector<std::uint64_t> idsOf(const std::vector<SensorPtr>& sensors) {
    std::vector<std::uint64_t> ids;
    for(const auto& s : sensors) ids.push_back(s ? s->id() : 0);
    return ids;
}
}  // namespace

// Swaps the whole script at once. Recorded calls, requests and calibrations stay, so a test can
// change answers midway and still read the full history.
void ScriptedBackend::setScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
}

// The copy is made under the lock, so a test can inspect it while another thread goes on calling
// the backend.
std::vector<ScriptedBackend::Call> ScriptedBackend::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

CalibrationPtr ScriptedBackend::calibrationOf(std::uint64_t sensorId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    CalibrationPtr found;
    // Runs to the end without a break because entries are appended: the last match is the newest.
    // An id with no entry gives null.
    for(const auto& [id, calibration] : calibrations_) {
        if(id == sensorId) found = calibration;
    }
    return found;
}

std::vector<MultiDeviceCalibrationRequest> ScriptedBackend::multiDeviceRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return multiDeviceRequests_;
}

// The caller must already hold mutex_; locking it here again would be a second lock of a
// non-recursive mutex. It is const, with calls_ mutable, so that the const
// findMultiDeviceCalibration can record too.
void ScriptedBackend::record(std::string name, std::vector<std::uint64_t> numbers) const {
    calls_.push_back({std::move(name), std::move(numbers)});
}

void ScriptedBackend::addSensor(const SensorPtr& sensor, const CalibrationPtr& calibration, Resolution resolution) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The hook is copied under the lock and run after its release, so it may block or call
        // back into this backend.
        hook = script_.onAddSensor;
    }
    // If the hook throws, neither the call nor the calibration is stored, so a failed registration
    // leaves no trace.
    if(hook) hook();
    std::lock_guard<std::mutex> lock(mutex_);
    record("addSensor", {sensor->id(), resolution.width, resolution.height});
    calibrations_.emplace_back(sensor->id(), calibration);
}

ErrorCode ScriptedBackend::loadImages(const std::vector<std::pair<SensorPtr, ImageData>>& images, std::uint32_t timestamp) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The record is flat: the timestamp, then four numbers per image, so two images give 1 + 2 * 4
    // = 9.
    std::vector<std::uint64_t> numbers{timestamp};
    for(const auto& [sensor, image] : images) {
        numbers.push_back(sensor ? sensor->id() : 0);
        numbers.push_back(image.width);
        numbers.push_back(image.height);
        numbers.push_back(image.format);
    }
    record("loadImages", numbers);
    return script_.loadCode;
}

void ScriptedBackend::removeAllData(const SensorPtr& a, const SensorPtr& b) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("removeAllData", {a ? a->id() : 0, b ? b->id() : 0});
}

void ScriptedBackend::setCalibration(const SensorPtr& sensor, const CalibrationPtr& calibration) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("setCalibration", {sensor ? sensor->id() : 0});
    // Appends and does not overwrite the entry from addSensor; lookups return this one because it
    // is later. A null sensor is filed under 0.
    calibrations_.emplace_back(sensor ? sensor->id() : 0, calibration);
}

CoverageResult ScriptedBackend::computeCoverage(const std::vector<SensorPtr>& sensors, PerformanceMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto numbers = idsOf(sensors);
    // The mode follows the ids, so with two sensors it is at index 2.
    numbers.push_back(static_cast<std::uint64_t>(mode));
    record("computeCoverage", numbers);
    return script_.coverage;
}

ConfidenceResult ScriptedBackend::computeDataConfidence(const std::vector<SensorPtr>& sensors) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hook = script_.onDataConfidence;
    }
    // The call is recorded only after the hook returns, so a held call is not yet visible in
    // calls(). The answer is also read afterwards, so a script set meanwhile decides it.
    if(hook) hook();
    std::lock_guard<std::mutex> lock(mutex_);
    record("computeDataConfidence", idsOf(sensors));
    return script_.dataConfidence;
}

ConfidenceResult ScriptedBackend::computeCalibrationConfidence(const std::vector<CalibrationPtr>&, const std::vector<SensorPtr>& sensors) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("computeCalibrationConfidence", idsOf(sensors));
    return script_.calibrationConfidence;
}

CalibrationResult ScriptedBackend::findNewCalibration(const std::vector<SensorPtr>& sensors,
                                                      PerformanceMode mode,
                                                      bool skipBaselineEdges,
                                                      const std::vector<EdgeBaseline>& edgeBaselines,
                                                      bool perpendicularOpticalAxis) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto numbers = idsOf(sensors);
    numbers.push_back(static_cast<std::uint64_t>(mode));
    numbers.push_back(skipBaselineEdges ? 1 : 0);
    numbers.push_back(perpendicularOpticalAxis ? 1 : 0);
    // Edges come last because their number varies. Two sensors and one edge give 2 + 3 + 2 = 7
    // numbers; the baseline distance is left out.
    for(const auto& edge : edgeBaselines) {
        numbers.push_back(edge.first);
        numbers.push_back(edge.second);
    }
    record("findNewCalibration", numbers);
    if(script_.makeCalibration) {
        std::vector<CalibrationPtr> registered;
        for(const auto& s : sensors) {
            // Stays null for a null or unregistered sensor and is pushed all the same, so
            // registered keeps the length and order of sensors.
            CalibrationPtr latest;
            for(const auto& [id, calibration] : calibrations_) {
                if(s && id == s->id()) latest = calibration;
            }
            registered.push_back(latest);
        }
        // Runs with mutex_ held, unlike the two hooks, so the function must not call back into
        // this backend.
        return script_.makeCalibration(sensors, registered);
    }
    return script_.calibration;
}

std::pair<ErrorCode, MultiDeviceCalibrationResult> ScriptedBackend::findMultiDeviceCalibration(const MultiDeviceCalibrationRequest& request) const {
    std::lock_guard<std::mutex> lock(mutex_);
    record("findMultiDeviceCalibration", idsOf(request.sensors));
    // The call record holds only sensor ids; the full request is kept here for tests that check
    // poses or constraints.
    multiDeviceRequests_.push_back(request);
    // The scripted code is returned either way, so makeMultiDevice shapes only the result. It too
    // runs under the lock.
    if(script_.makeMultiDevice) return {script_.multiDeviceCode, script_.makeMultiDevice(request)};
    return {script_.multiDeviceCode, script_.multiDevice};
}

}  // namespace tuvo
