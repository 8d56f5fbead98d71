// The DynamicCalibration node: registers the cameras of its first image group with the calibration
// engine, then loads images, publishes coverage, searches calibrations, computes metrics and applies
// calibrations on commands.
#include "zelvio/pipeline/node/DynamicCalibration.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "pipeline/node/CalibrationChildReport.hpp"
#include "pipeline/node/CalibrationTelemetry.hpp"
#include "pipeline/node/host/dyncalib/TuvoUtils.hpp"
#include "tuvo/DynamicCalibration.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/datatype/CalibrationMetrics.hpp"
#include "zelvio/pipeline/datatype/CalibrationQuality.hpp"
#include "zelvio/pipeline/datatype/CoverageData.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/utility/Matrix.hpp"
#include "zelvio/utility/Telemetry.hpp"

namespace zel {
namespace node {

namespace {

// Result codes of the node's operations.
constexpr int Ok = 0;
constexpr int ProcedureFailed = 2;
constexpr int InitializationFailed = 4;
constexpr int NoImageGroup = 5;
constexpr int MissingImage = 6;
constexpr int NoCommand = 9;

// The device family whose camera modules connect by flexible cable: their optical axes are not
// assumed perpendicular to the baseline.
constexpr const char* ModularBoardMarker = "MCB";

// First step of a started calibration no earlier than this after the loop starts.
constexpr auto FirstStepDelay = std::chrono::seconds(5);

// Search failures that are part of normal operation (too little or unsuitable data).
const char* const ExpectedFailures[] = {"Not enough coverage",
                                        "Not enough data",
                                        "No data",
                                        "Requested sensors are not connected by measurement pairs",
                                        "A multisensor pairwise recalibration changed the translation direction by 15 degrees or more"};

const char* performanceModeName(DynamicCalibrationControl::PerformanceMode mode) {
    static const char* const names[] = {"DEFAULT", "STATIC_SCENERY", "OPTIMIZE_SPEED", "OPTIMIZE_PERFORMANCE", "SKIP_CHECKS", "RELAXED_COVERAGE"};
    const auto value = static_cast<std::uint32_t>(static_cast<std::int32_t>(mode));
    return value < 6 ? names[value] : "UNKNOWN";
}

bool validPerformanceMode(DynamicCalibrationControl::PerformanceMode mode) {
    const auto value = static_cast<std::int32_t>(mode);
    return value >= 0 && value <= 5;
}

std::string upperCase(std::string text) {
    for(auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A group member by name; a missing name, an empty entry and another type all give null.
std::shared_ptr<ImgFrame> imageNamed(const MessageGroup& group, const std::string& name) {
    const auto it = group.group.find(name);
    return it == group.group.end() ? nullptr : std::dynamic_pointer_cast<ImgFrame>(it->second);
}

}  // namespace

struct DynamicCalibration::Impl {
    std::vector<std::string> syncInputNames;
    std::vector<ConnectedSensor> connectedSensors;
    std::vector<CameraBoardSocket> socketConnection;
    std::optional<CameraBoardSocket> leftSocket;
    std::optional<CameraBoardSocket> rightSocket;
    CalibrationHandler calibrationHandler;
    BaseCoordinateSystem calibrationReference = CameraBoardSocket::CAM_A;
    std::chrono::milliseconds loopSleep{250};
    DynamicCalibrationControl::PerformanceMode performanceMode = DynamicCalibrationControl::PerformanceMode::DEFAULT;
    bool skipSleep = false;
    std::optional<DynamicCalibrationControl::StartCalibrationCommand> startCalibrationCommand;
    bool oldCalibrationWarned = false;

    std::shared_ptr<tuvo::Device> tuvoDevice;
    tuvo::DynamicCalibration engine;
    std::optional<CalibrationHandler> factoryCalibration;
    bool perpendicularOpticalAxis = false;
    bool perpendicularOpticalAxisDecided = false;
    /// Set when the node works for an AutoCalibration: failures go there instead of stopping the pipeline.
    std::shared_ptr<CalibrationChildReport> owner;
    /// Shared with the callback registered at the telemetry facade, which may outlive the node.
    std::shared_ptr<DynamicCalibrationTelemetry> telemetry = std::make_shared<DynamicCalibrationTelemetry>();
    std::uint64_t aggregateMetricsId = 0;

    std::vector<tuvo::SensorPtr> sensorList() const {
        std::vector<tuvo::SensorPtr> list;
        for(const auto& s : connectedSensors) list.push_back(s.sensorHandle);
        return list;
    }
};

DynamicCalibration::DynamicCalibration() = default;

DynamicCalibration::~DynamicCalibration() {
    if(pimpl_ && pimpl_->aggregateMetricsId != 0) utility::Telemetry::getInstance().removeAggregateMetrics(pimpl_->aggregateMetricsId);
}

void DynamicCalibration::buildInternal() {
    if(pimpl_ && pimpl_->aggregateMetricsId != 0) utility::Telemetry::getInstance().removeAggregateMetrics(pimpl_->aggregateMetricsId);
    pimpl_ = std::make_unique<Impl>();
    pimpl_->aggregateMetricsId = utility::Telemetry::getInstance().addAggregateMetrics(
        [telemetry = pimpl_->telemetry](nlohmann::json& properties) { appendDynamicCalibrationTelemetry(properties, *telemetry); });
    sync->out.link(syncInput);
    sync->setRunOnHost(true);
}

void DynamicCalibration::postBuildStage() {
    for(const auto* name : {&leftInputName, &rightInputName, &rgbInputName}) {
        const auto key = std::make_pair(syncInputs.getName(), *name);
        const auto it = syncInputs.find(key);
        if(it == syncInputs.end() || it->second.isConnected() || syncInputs.size() <= 1) continue;
        logger->trace("Ignoring unconnected DynamicCalibration input '{}'", *name);
        syncInputs.erase(it);
    }
}

const DynamicCalibration::ConnectedSensor* DynamicCalibration::findConnectedSensor(CameraBoardSocket socket) const {
    if(!pimpl_) return nullptr;
    for(const auto& sensor : pimpl_->connectedSensors) {
        if(sensor.socket == socket) return &sensor;
    }
    return nullptr;
}

float sampsonErrorToPixels(float error, float scalePx) {
    return error * scalePx;
}

float sampsonErrorScalePx(const CalibrationHandler& calibration, CameraBoardSocket socket, const std::pair<int, int>& size) {
    const auto k = calibration.getCameraIntrinsics(socket, size.first, size.second, Point2f(), Point2f(), true);
    return (k.at(0).at(0) + k.at(1).at(1)) * 0.5f;
}

// The node's working steps; they share the node's state through its Impl.
class DynamicCalibrationProcedures {
   public:
    DynamicCalibrationProcedures(DynamicCalibration& node, DynamicCalibration::Impl& state, Device& device) : node_(node), s_(state), device_(device) {}

    /// See reportToOwner.
    static void setOwner(DynamicCalibration& node, std::shared_ptr<CalibrationChildReport> report) {
        if(!node.pimpl_) node.pimpl_ = std::make_unique<DynamicCalibration::Impl>();
        node.pimpl_->owner = std::move(report);
    }

    /// The node's run: initialisation, then commands and periodic work until it stops.
    static void runSteps(DynamicCalibration& node);

    int initialize();
    int evaluateCommand(const DynamicCalibrationControl& control, std::chrono::steady_clock::time_point& lastStepTime);
    int doWork(std::chrono::steady_clock::time_point& lastStepTime);

   private:
    int runLoadImage(bool blocking);
    int computeCoverage();
    int runCalibration(const CalibrationHandler& calibration, bool force, bool skipBaselineEdges);
    void computeMetrics(const CalibrationHandler& calibration);
    void setCalibration(const CalibrationHandler& calibration, bool flash);
    void decideOpticalAxis();
    /// A search result without calibration data; the telemetry does not count it.
    void publishWithoutData(const std::string& info);
    /// A failed search's result, counted as a failed calibration.
    void publishFailure(const std::string& info);
    std::shared_ptr<const tuvo::CameraCalibrationHandle> engineCalibration(const CalibrationHandler& calibration, const DynamicCalibration::ConnectedSensor& s) const {
        return TuvoUtils::convertZelCalibrationToTuvo(calibration, s_.calibrationReference, s.socket, s.intrinsics, s.distortion, s.distortionModel);
    }

    DynamicCalibration& node_;
    DynamicCalibration::Impl& s_;
    Device& device_;
};

int DynamicCalibrationProcedures::initialize() {
    auto& log = *node_.logger;
    log.trace("Initializing DynamicCalibration pipeline for device: {}", device_.getDeviceId());
    const auto group = node_.syncInput.get<MessageGroup>();
    if(!group) return InitializationFailed;
    s_.syncInputNames = group->getMessageNames();
    s_.connectedSensors.clear();
    s_.socketConnection.clear();
    s_.leftSocket.reset();
    s_.rightSocket.reset();
    if(s_.syncInputNames.empty()) {
        log.error("DynamicCalibration Sync node has no connected image inputs.");
        return InitializationFailed;
    }
    if(s_.syncInputNames.size() == 1) {
        log.error("DynamicCalibration requires at least 2 connected image inputs.");
        return InitializationFailed;
    }
    s_.calibrationHandler = device_.getCalibration();
    const auto record = s_.calibrationHandler.getEepromData();
    try {
        s_.socketConnection = TuvoUtils::buildSocketConnection(record);
    } catch(const std::exception& e) {
        log.error("Failed to build calibration socketConnection: {}", e.what());
        return InitializationFailed;
    }
    if(record.housingExtrinsics.toCameraSocket == CameraBoardSocket::AUTO) {
        s_.calibrationReference = s_.socketConnection.back();
    } else {
        s_.calibrationReference = HousingCoordinateSystem::AUTO;
    }
    for(const auto& name : s_.syncInputNames) {
        const auto frame = imageNamed(*group, name);
        if(!frame) {
            log.error("Missing synced image '{}' during DynamicCalibration initialization.", name);
            return InitializationFailed;
        }
        DynamicCalibration::ConnectedSensor sensor;
        sensor.height = static_cast<std::int32_t>(frame->getHeight());
        sensor.width = static_cast<std::int32_t>(frame->getWidth());
        sensor.intrinsics = matrix::matrix3x3ToVectorMatrix(frame->getTransformation().getIntrinsicMatrix());
        sensor.distortion = frame->getTransformation().getDistortionCoefficients();
        sensor.distortionModel = frame->getTransformation().getDistortionModel();
        sensor.socket = static_cast<CameraBoardSocket>(frame->getInstanceNum());
        if(record.cameraData.count(sensor.socket) == 0) {
            log.error("Missing calibration data for socket: {}", toString(sensor.socket));
            return InitializationFailed;
        }
        if(std::find(s_.socketConnection.begin(), s_.socketConnection.end(), sensor.socket) == s_.socketConnection.end()) {
            log.error("Socket {} not found in calibration handler.", toString(sensor.socket));
            return InitializationFailed;
        }
        s_.connectedSensors.push_back(sensor);
        if(name == node_.leftInputName) {
            s_.leftSocket = sensor.socket;
        } else if(name == node_.rightInputName) {
            s_.rightSocket = sensor.socket;
        }
    }
    log.trace("Converting zel calibration to tuvo");
    if(device_.getPlatform() == Platform::QEL2 && !record.stereoEnableDistortionCorrection && !s_.oldCalibrationWarned) {
        log.trace("The calibration on the device is old (distortion correction is disabled), for optimal performance full re-calibration is recommended!");
        s_.oldCalibrationWarned = true;
    }
    s_.tuvoDevice = s_.engine.addDevice();
    for(auto& sensor : s_.connectedSensors) {
        const auto handle = engineCalibration(s_.calibrationHandler, sensor);
        sensor.sensorHandle = s_.engine.addSensor(s_.tuvoDevice, handle, tuvo::Resolution{static_cast<std::uint32_t>(sensor.width), static_cast<std::uint32_t>(sensor.height)});
    }
    log.trace("Added {} sensors to dynCalibImpl", s_.connectedSensors.size());
    return Ok;
}

int DynamicCalibrationProcedures::runLoadImage(bool blocking) {
    node_.logger->trace("Attempting to load synced image set (blocking={})", blocking);
    std::shared_ptr<MessageGroup> group;
    if(blocking) {
        s_.skipSleep = true;
        group = node_.syncInput.get<MessageGroup>();
    } else {
        group = node_.syncInput.tryGet<MessageGroup>();
    }
    if(!group) return NoImageGroup;
    std::vector<std::pair<tuvo::SensorPtr, tuvo::ImageData>> images;
    std::uint32_t timestamp = 0;
    for(std::size_t i = 0; i < s_.syncInputNames.size(); ++i) {
        const auto frame = imageNamed(*group, s_.syncInputNames[i]);
        if(!frame) {
            node_.logger->trace("Missing image '{}' in MessageGroup", s_.syncInputNames[i]);
            return MissingImage;
        }
        if(i == 0) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(frame->getTimestamp().time_since_epoch()).count();
            // The engine keeps the low 32 bits of the first image's time.
            timestamp = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns) & 0xFFFFFFFFu);
        }
        images.emplace_back(s_.connectedSensors.at(i).sensorHandle, TuvoUtils::cvMatToImageData(frame->getCvFrame()));
    }
    const auto code = s_.engine.loadImages(images, timestamp);
    if(!tuvo::succeeded(code)) {
        node_.logger->trace("Failed to load synced image set: {}", tuvo::getStringFromErrCode(code));
        return ProcedureFailed;
    }
    return Ok;
}

int DynamicCalibrationProcedures::computeCoverage() {
    if(s_.connectedSensors.size() < 2) {
        node_.logger->error("DynamicCalibration requires at least 2 connected sensors.");
        return ProcedureFailed;
    }
    const auto result = s_.engine.computeCoverage(s_.sensorList(), TuvoUtils::zelPerformanceModeToTuvoPerformanceMode(s_.performanceMode));
    if(!tuvo::succeeded(result.code)) throw std::runtime_error("Coverage check failed!");
    auto coverage = std::make_shared<CoverageData>();
    const std::size_t n = std::min(result.coveragePerSensor.size(), s_.connectedSensors.size());
    for(std::size_t i = 0; i < n; ++i) coverage->coveragePerSocket[s_.connectedSensors[i].socket] = result.coveragePerSensor[i];
    if(s_.leftSocket && coverage->coveragePerSocket.count(*s_.leftSocket) != 0) coverage->leftCoverage = coverage->coveragePerSocket.at(*s_.leftSocket);
    if(s_.rightSocket && coverage->coveragePerSocket.count(*s_.rightSocket) != 0) coverage->rightCoverage = coverage->coveragePerSocket.at(*s_.rightSocket);
    coverage->coverageValue = static_cast<float>(result.values[0]);
    coverage->coverageAcquired = static_cast<float>(result.values[1]);
    coverage->dataAcquired = static_cast<float>(result.values[2]);
    node_.logger->trace("Computing coverage");
    node_.coverageOutput.send(coverage);
    return Ok;
}

void DynamicCalibrationProcedures::publishWithoutData(const std::string& info) {
    auto result = std::make_shared<DynamicCalibrationResult>();
    result->info = info;
    node_.calibrationOutput.send(result);
}

void DynamicCalibrationProcedures::publishFailure(const std::string& info) {
    publishWithoutData(info);
    s_.telemetry->countFailedCalibration();
}

void DynamicCalibrationProcedures::decideOpticalAxis() {
    std::string product;
    std::string board;
    try {
        product = device_.getProductName();
        board = device_.readCalibrationOrDefault().getEepromData().boardName;
    } catch(const std::exception& e) {
        node_.logger->warn("DynamicCalibration could not read the device name, assuming a non-modular board: {}", e.what());
    }
    const bool modular = upperCase(product).find(ModularBoardMarker) != std::string::npos || upperCase(board).find(ModularBoardMarker) != std::string::npos;
    s_.perpendicularOpticalAxis = !modular;
    s_.perpendicularOpticalAxisDecided = true;
    node_.logger->debug(
        "DynamicCalibration perpendicular optical axis {} (product '{}', board '{}')", s_.perpendicularOpticalAxis ? "enabled" : "disabled", product, board);
}

int DynamicCalibrationProcedures::runCalibration(const CalibrationHandler& calibration, bool force, bool skipBaselineEdges) {
    auto& log = *node_.logger;
    const auto mode = force ? tuvo::PerformanceMode::SKIP_CHECKS : TuvoUtils::zelPerformanceModeToTuvoPerformanceMode(s_.performanceMode);
    log.trace("Running calibration (force={} mode={})", force, static_cast<int>(mode));
    const auto sensors = s_.sensorList();
    std::vector<tuvo::EdgeBaseline> edges;
    if(!skipBaselineEdges && s_.connectedSensors.size() > 2 && s_.socketConnection.size() >= 2) {
        for(std::size_t i = 1; i < s_.socketConnection.size(); ++i) {
            const auto* a = node_.findConnectedSensor(s_.socketConnection[i - 1]);
            const auto* b = node_.findConnectedSensor(s_.socketConnection[i]);
            if(a == nullptr || b == nullptr) continue;
            if(!a->sensorHandle || !b->sensorHandle) {
                publishWithoutData("DynamicCalibration sensors were not initialized.");
                return ProcedureFailed;
            }
            const auto position = [&](const DynamicCalibration::ConnectedSensor* s) { return static_cast<std::uint64_t>(s - s_.connectedSensors.data()); };
            edges.push_back({position(a), position(b), static_cast<double>(calibration.getBaselineDistance(a->socket, b->socket, true, LengthUnit::METER))});
        }
    }
    if(!s_.perpendicularOpticalAxisDecided) decideOpticalAxis();
    const auto result = s_.engine.findNewCalibration(sensors, mode, skipBaselineEdges, edges, s_.perpendicularOpticalAxis);
    if(!tuvo::succeeded(result.code)) {
        const auto text = tuvo::getStringFromErrCode(result.code);
        const bool expected = std::any_of(std::begin(ExpectedFailures), std::end(ExpectedFailures), [&](const char* t) { return text == t; });
        if(expected) {
            log.info("Calibration failed: {}", text);
        } else {
            log.warn("Calibration failed: {}", text);
        }
        publishFailure(text);
        return ProcedureFailed;
    }
    if(result.calibrations.size() != sensors.size()) {
        publishWithoutData("TUVO returned calibration count mismatch.");
        return ProcedureFailed;
    }
    CameraPoses poses;
    for(std::size_t i = 0; i < s_.connectedSensors.size(); ++i) {
        poses.emplace(s_.connectedSensors[i].socket, TuvoUtils::calibrationHandleToTransform(result.calibrations[i]));
    }
    std::vector<StereoPair> stereoPairs;
    if(poses.size() < s_.socketConnection.size()) {
        if(!s_.factoryCalibration) {
            try {
                s_.factoryCalibration = device_.readFactoryCalibration();
            } catch(const std::exception& e) {
                publishFailure(std::string("Failed to read factory calibration from EEPROM: ") + e.what());
                return ProcedureFailed;
            }
        }
        stereoPairs = device_.getStereoPairs();
    }
    CalibrationHandler assembled;
    try {
        const auto platform = device_.getPlatform();
        const CalibrationHandler base = s_.factoryCalibration ? *s_.factoryCalibration : CalibrationHandler(EepromData());
        assembled = detail::assembleDynamicCalibration(calibration,
                                                       base,
                                                       s_.socketConnection,
                                                       poses,
                                                       std::holds_alternative<HousingCoordinateSystem>(s_.calibrationReference),
                                                       stereoPairs,
                                                       platform);
    } catch(const std::exception& e) {
        publishFailure(std::string("Failed to assemble calibration: ") + e.what());
        return ProcedureFailed;
    }
    float currentPx = 0.0f;
    float newPx = 0.0f;
    if(!s_.connectedSensors.empty()) {
        const auto& first = s_.connectedSensors.front();
        const float scale = sampsonErrorScalePx(calibration, first.socket, {first.width, first.height});
        currentPx = sampsonErrorToPixels(static_cast<float>(result.sampsonErrorCurrent), scale);
        newPx = sampsonErrorToPixels(static_cast<float>(result.sampsonErrorNew), scale);
    }
    CalibrationQuality::Data quality;
    quality.sampsonErrorCurrent = currentPx;
    quality.sampsonErrorNew = newPx;
    std::map<const tuvo::CameraSensorHandle*, CameraBoardSocket> socketOf;
    for(const auto& s : s_.connectedSensors) {
        if(s.sensorHandle) socketOf.emplace(s.sensorHandle.get(), s.socket);
    }
    for(const auto& [pair, values] : result.rotationDifferences) {
        const auto a = socketOf.find(pair.first.get());
        const auto b = socketOf.find(pair.second.get());
        if(!pair.first || !pair.second || a == socketOf.end() || b == socketOf.end()) continue;
        quality.pairwiseRotationDifference[{a->second, b->second}] = values;
        const bool leftRight = s_.leftSocket && s_.rightSocket
                               && ((a->second == *s_.leftSocket && b->second == *s_.rightSocket) || (a->second == *s_.rightSocket && b->second == *s_.leftSocket));
        if(leftRight) {
            for(std::size_t k = 0; k < 3 && k < values.size(); ++k) quality.rotationChange[k] = values[k];
        }
    }
    auto published = std::make_shared<DynamicCalibrationResult>();
    published->calibrationData = DynamicCalibrationResult::Data{assembled, calibration, quality, result.dataQuality};
    published->info = tuvo::getStringFromErrCode(result.code);
    node_.calibrationOutput.send(published);
    s_.telemetry->countSuccessfulCalibration(currentPx, newPx, quality.pairwiseRotationDifference);
    return Ok;
}

void DynamicCalibrationProcedures::computeMetrics(const CalibrationHandler& calibration) {
    auto metrics = std::make_shared<CalibrationMetrics>();
    const auto sensors = s_.sensorList();
    std::vector<tuvo::CalibrationPtr> calibrations;
    for(const auto& s : s_.connectedSensors) calibrations.push_back(engineCalibration(calibration, s));
    const auto data = s_.engine.computeDataConfidence(sensors);
    if(tuvo::succeeded(data.code)) metrics->dataConfidence = data.value;
    const auto confidence = s_.engine.computeCalibrationConfidence(calibrations, sensors);
    if(tuvo::succeeded(confidence.code)) metrics->calibrationConfidence = confidence.value;
    node_.metricsOutput.send(metrics);
    s_.telemetry->countMetricsResult();
}

// The device takes the calibration first; the node's calibration and the engine's follow only once
// it did, so that a refused calibration changes nothing on the host.
void DynamicCalibrationProcedures::setCalibration(const CalibrationHandler& calibration, bool flash) {
    node_.logger->trace("Applying calibration to device");
    const CalibrationHandler accepted = calibration;
    device_.setCalibration(accepted);
    s_.calibrationHandler = accepted;
    for(const auto& s : s_.connectedSensors) s_.engine.setCalibration(s.sensorHandle, engineCalibration(accepted, s));
    if(flash) device_.flashCalibration(accepted);
    s_.telemetry->countAppliedCalibration();
}

int DynamicCalibrationProcedures::evaluateCommand(const DynamicCalibrationControl& control, std::chrono::steady_clock::time_point&) {
    auto& log = *node_.logger;
    using C = DynamicCalibrationControl;
    return std::visit(
        [&](const auto& command) -> int {
            using T = std::decay_t<decltype(command)>;
            if constexpr(std::is_same_v<T, std::monostate>) {
                log.trace("Received UNSET Command");
                return NoCommand;
            } else if constexpr(std::is_same_v<T, C::CalibrateCommand>) {
                log.trace("Received Calibrate Command: force={}", command.force);
                s_.telemetry->countCommand(CalibrationCommandKind::Calibrate);
                s_.startCalibrationCommand.reset();
                return runCalibration(s_.calibrationHandler, command.force, command.skipBaselineEdges);
            } else if constexpr(std::is_same_v<T, C::CalibrationQualityCommand>) {
                log.trace("Received CalibrationQuality Command: force={}", command.force);
                s_.telemetry->countCommand(CalibrationCommandKind::CalibrationQuality);
                log.warn("CalibrationQuality command is deprecated and returns an empty result");
                node_.qualityOutput.send(std::make_shared<CalibrationQuality>());
                return Ok;
            } else if constexpr(std::is_same_v<T, C::StartCalibrationCommand>) {
                log.trace("Received StartCalibration Command");
                s_.telemetry->countCommand(CalibrationCommandKind::StartCalibration);
                s_.startCalibrationCommand = command;
                return Ok;
            } else if constexpr(std::is_same_v<T, C::StopCalibrationCommand>) {
                log.trace("Received StopCalibrationCommand: stopping calibration");
                s_.telemetry->countCommand(CalibrationCommandKind::StopCalibration);
                s_.startCalibrationCommand.reset();
                return Ok;
            } else if constexpr(std::is_same_v<T, C::LoadImageCommand>) {
                log.trace("Received LoadImage Command: blocking load with coverage computation");
                s_.telemetry->countCommand(CalibrationCommandKind::LoadImage);
                const int r = runLoadImage(true);
                computeCoverage();
                return r;
            } else if constexpr(std::is_same_v<T, C::ApplyCalibrationCommand>) {
                log.trace("Received ApplyCalibrationCommand: applying new calibration to device");
                s_.telemetry->countCommand(CalibrationCommandKind::ApplyCalibration);
                if(!s_.owner) {
                    setCalibration(command.calibration, command.flash);
                    return Ok;
                }
                // The owner reports the calibration as applied only once the device took it.
                try {
                    setCalibration(command.calibration, command.flash);
                } catch(const std::exception& e) {
                    log.error("DynamicCalibration: the device did not take the calibration: {}", e.what());
                    s_.owner->applied(e.what());
                    return ProcedureFailed;
                }
                s_.owner->applied({});
                return Ok;
            } else if constexpr(std::is_same_v<T, C::RemoveDataCommand>) {
                log.trace("Received RemoveDataCommand: removing the data");
                s_.telemetry->countCommand(CalibrationCommandKind::RemoveData);
                for(std::size_t i = 0; i < s_.connectedSensors.size(); ++i) {
                    for(std::size_t j = i + 1; j < s_.connectedSensors.size(); ++j) {
                        s_.engine.removeAllData(s_.connectedSensors[i].sensorHandle, s_.connectedSensors[j].sensorHandle);
                    }
                }
                return Ok;
            } else if constexpr(std::is_same_v<T, C::SetPerformanceModeCommand>) {
                log.trace("Received SetPerformanceModeCommand: changing performance mode to {}", static_cast<int>(command.performanceMode));
                s_.telemetry->countCommand(CalibrationCommandKind::SetPerformanceMode);
                // Refused here rather than failing the next coverage or search.
                if(!validPerformanceMode(command.performanceMode)) {
                    log.warn("Refusing unknown performance mode {}; keeping {}", static_cast<int>(command.performanceMode), performanceModeName(s_.performanceMode));
                    return ProcedureFailed;
                }
                s_.performanceMode = command.performanceMode;
                return Ok;
            } else if constexpr(std::is_same_v<T, C::ComputeCalibrationMetricsCommand>) {
                log.trace("Received ComputeCalibrationMetrics command");
                s_.telemetry->countCommand(CalibrationCommandKind::ComputeCalibrationMetrics);
                computeMetrics(command.calibration);
                return Ok;
            } else {
                log.trace("evaluateCommand: Received unknown/unhandled command type");
                return NoCommand;
            }
        },
        control.command);
}

int DynamicCalibrationProcedures::doWork(std::chrono::steady_clock::time_point& lastStepTime) {
    std::shared_ptr<DynamicCalibrationControl> control;
    {
        auto event = node_.inputBlockEvent(true);
        control = node_.inputControl.tryGet<DynamicCalibrationControl>();
        event.end();
    }
    if(control) {
        const int r = evaluateCommand(*control, lastStepTime);
        if(r != Ok) return r;
    }
    if(!s_.startCalibrationCommand) return Ok;
    const float elapsed = std::chrono::duration<float>(std::chrono::steady_clock::now() - lastStepTime).count();
    if(!(elapsed > s_.startCalibrationCommand->loadImagePeriod)) return Ok;
    node_.logger->trace("doWork() called. CalibrationRunning={}, elapsed={}s", true, elapsed);
    const int loaded = runLoadImage(true);
    if(loaded != Ok) return loaded;
    computeCoverage();
    lastStepTime = std::chrono::steady_clock::now();
    const int calibrated = runCalibration(s_.calibrationHandler, false, s_.startCalibrationCommand->skipBaselineEdges);
    if(calibrated != Ok) return calibrated;
    s_.startCalibrationCommand.reset();
    return Ok;
}

void reportToOwner(DynamicCalibration& child, std::shared_ptr<CalibrationChildReport> report) {
    DynamicCalibrationProcedures::setOwner(child, std::move(report));
}

void DynamicCalibration::run() {
    const auto owner = pimpl_ ? pimpl_->owner : nullptr;
    if(!owner) return DynamicCalibrationProcedures::runSteps(*this);
    // Working for another node: whatever ends this thread, the owner learns it, and a failing step
    // costs that step only.
    struct EndReport {
        CalibrationChildReport& report;
        ~EndReport() {
            report.ended();
        }
    } endReport{*owner};
    try {
        DynamicCalibrationProcedures::runSteps(*this);
    } catch(const MessageQueue::QueueException&) {
        throw;
    } catch(const std::exception& e) {
        logger->error("DynamicCalibration stopped: {}", e.what());
        owner->failed(e.what());
    }
}

void DynamicCalibrationProcedures::runSteps(DynamicCalibration& node) {
    const auto device = node.getDevice();
    if(!device) {
        node.logger->error("Dynamic calibration node does not have access to any device.");
        return;
    }
    if(!node.pimpl_) node.pimpl_ = std::make_unique<DynamicCalibration::Impl>();
    // The temporary id lives in the cache folder: with telemetry off it is neither asked for nor made.
    if(utility::Telemetry::isTelemetryEnabled()) {
        const std::lock_guard<std::mutex> lock(node.pimpl_->telemetry->mutex);
        node.pimpl_->telemetry->deviceId = device->getTemporaryTelemetryDeviceId();
    }
    node.logger->trace("DynamicCalibration node started ");
    auto lastStepTime = std::chrono::steady_clock::now() + FirstStepDelay;
    DynamicCalibrationProcedures procedures(node, *node.pimpl_, *device);
    const int code = procedures.initialize();
    if(code != Ok) {
        node.logger->error("DynamicCalibration initialization failed with error code {}", code);
        return;
    }
    utility::Telemetry::getInstance().event(*device,
                                            "zelvio_dynamic_calibration_node_started",
                                            {{"run_on_host", node.runOnHost()},
                                             {"performance_mode", performanceModeName(node.pimpl_->performanceMode)},
                                             {"connected_sensor_count", node.pimpl_->connectedSensors.size()}});
    while(node.mainLoop()) {
        node.pimpl_->skipSleep = false;
        if(!node.pimpl_->owner) {
            procedures.doWork(lastStepTime);
        } else {
            try {
                procedures.doWork(lastStepTime);
            } catch(const MessageQueue::QueueException&) {
                throw;
            } catch(const std::exception& e) {
                node.logger->error("DynamicCalibration step failed: {}", e.what());
                node.pimpl_->owner->failed(e.what());
            }
        }
        if(!node.pimpl_->skipSleep && node.pimpl_->loopSleep.count() > 0) std::this_thread::sleep_for(node.pimpl_->loopSleep);
    }
}

}  // namespace node
}  // namespace zel
