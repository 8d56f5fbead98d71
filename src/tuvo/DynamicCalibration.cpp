// The engine front: registers devices and sensors and forwards the work to its backend.
#include "tuvo/DynamicCalibration.hpp"

#include <mutex>

#include "tuvo/StereoEngine.hpp"
#include "tuvo/Testing.hpp"

namespace tuvo {

namespace {

// Guards the factory slot. Both the setter and newBackend take it, so a factory is never replaced
// while another thread is testing or running it.
std::mutex factoryMutex;
// The slot is a function-local static, built on first use, so a caller in another file's static
// initialiser still finds it constructed. It hands out a bare reference, so callers must hold
// factoryMutex for as long as they use it.
testing::BackendFactory& factorySlot() {
    static testing::BackendFactory factory;
    return factory;
}

// An installed factory runs while factoryMutex is held. It must not construct a DynamicCalibration
// or call setBackendFactory itself, because the mutex is not recursive.
std::shared_ptr<Backend> newBackend() {
    std::lock_guard<std::mutex> lock(factoryMutex);
    // An empty std::function tests false, so with no factory installed control falls through to
    // StereoEngine.
    if(const auto& factory = factorySlot()) return factory();
    return std::make_shared<StereoEngine>();
}

}  // namespace

namespace testing {
// Affects only engines constructed afterwards, because each State picks its backend once. Passing
// an empty factory brings StereoEngine back.
void setBackendFactory(BackendFactory factory) {
    std::lock_guard<std::mutex> lock(factoryMutex);
    factorySlot() = std::move(factory);
}
}  // namespace testing

CameraCalibrationHandle::CameraCalibrationHandle(const std::array<double, 3>& rvec,
                                                 const std::array<double, 3>& tvec,
                                                 const std::array<double, 9>& intrinsics,
                                                 Distortion distortion)
    : rvec_(rvec), tvec_(tvec), intrinsics_(intrinsics), distortion_(std::move(distortion)) {}

// The array parameter is really a pointer, so its size is not checked: the caller must provide
// room for three doubles.
void CameraCalibrationHandle::getRvec(double out[3]) const {
    for(std::size_t i = 0; i < 3; ++i) out[i] = rvec_[i];
}

void CameraCalibrationHandle::getTvec(double out[3]) const {
    for(std::size_t i = 0; i < 3; ++i) out[i] = tvec_[i];
}

const std::array<double, 9>& CameraCalibrationHandle::getIntrinsics() const {
    return intrinsics_;
}

const Distortion& CameraCalibrationHandle::getDistortion() const {
    return distortion_;
}

// Copies of an engine point at one State, so they share the backend and continue the same id
// sequence.
struct DynamicCalibration::State {
    std::shared_ptr<Backend> backend = newBackend();
    // Devices and sensors draw from this one counter: a first device gets 1, its sensor 2, the
    // next device 3. Zero is never the first id handed out.
    std::uint64_t nextId = 1;
};

DynamicCalibration::DynamicCalibration() : state_(std::make_shared<State>()) {}

DynamicCalibration::~DynamicCalibration() = default;

// The backend is not told about the device here; it meets it through the sensor handle passed to
// addSensor.
std::shared_ptr<Device> DynamicCalibration::addDevice() {
    return std::make_shared<Device>(state_->nextId++);
}

// The id is used up before the backend is called. If the backend throws, the caller gets no handle
// and that number is skipped, not reused.
SensorPtr DynamicCalibration::addSensor(const std::shared_ptr<Device>& device, const CalibrationPtr& calibration, Resolution resolution) {
    auto sensor = std::make_shared<const CameraSensorHandle>(state_->nextId++, device);
    state_->backend->addSensor(sensor, calibration, resolution);
    return sensor;
}

ErrorCode DynamicCalibration::loadImages(const std::vector<std::pair<SensorPtr, ImageData>>& images, std::uint32_t timestamp) {
    return state_->backend->loadImages(images, timestamp);
}

void DynamicCalibration::removeAllData(const SensorPtr& a, const SensorPtr& b) {
    state_->backend->removeAllData(a, b);
}

void DynamicCalibration::setCalibration(const SensorPtr& sensor, const CalibrationPtr& calibration) {
    state_->backend->setCalibration(sensor, calibration);
}

CoverageResult DynamicCalibration::computeCoverage(const std::vector<SensorPtr>& sensors, PerformanceMode mode) {
    return state_->backend->computeCoverage(sensors, mode);
}

ConfidenceResult DynamicCalibration::computeDataConfidence(const std::vector<SensorPtr>& sensors) {
    return state_->backend->computeDataConfidence(sensors);
}

ConfidenceResult DynamicCalibration::computeCalibrationConfidence(const std::vector<CalibrationPtr>& calibrations, const std::vector<SensorPtr>& sensors) {
    return state_->backend->computeCalibrationConfidence(calibrations, sensors);
}

CalibrationResult DynamicCalibration::findNewCalibration(const std::vector<SensorPtr>& sensors,
                                                         PerformanceMode mode,
                                                         bool skipBaselineEdges,
                                                         const std::vector<EdgeBaseline>& edgeBaselines,
                                                         bool perpendicularOpticalAxis) {
    return state_->backend->findNewCalibration(sensors, mode, skipBaselineEdges, edgeBaselines, perpendicularOpticalAxis);
}

std::pair<ErrorCode, MultiDeviceCalibrationResult> DynamicCalibration::findMultiDeviceCalibration(const MultiDeviceCalibrationRequest& request) const {
    return state_->backend->findMultiDeviceCalibration(request);
}

}  // namespace tuvo
