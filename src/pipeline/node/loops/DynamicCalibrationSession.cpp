// The recalibration session of a DynamicCalibration: registration of the cameras of the first image
// group, the command dispatch, the periodic steps of a started calibration and the procedures they
// call (loading, coverage, search, metrics, applying), over the ports and the device it is given.
#include "pipeline/node/loops/DynamicCalibrationSession.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "pipeline/node/CalibrationTelemetry.hpp"
#include "pipeline/node/loops/CalibrationChildReport.hpp"
#include "pipeline/node/host/dyncalib/TuvoUtils.hpp"
#include "tuvo/DynamicCalibration.hpp"
#include "zelvio/pipeline/MessageQueue.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/utility/Matrix.hpp"

namespace zel {
namespace utilities {
namespace dyncalib {

using node::CalibrationCommandKind;
using node::BaseCoordinateSystem;
using node::CameraPoses;
namespace TuvoUtils = node::TuvoUtils;
using ConnectedSensor = DynamicCalibrationSession::ConnectedSensor;

namespace {

// Result codes of the node's operations.
constexpr int Ok = 0;
// These codes travel from the steps up through evaluateCommand to doWork, which cuts its pass
// short on anything but Ok. The serving loop ignores what doWork returns, so a failed command or
// search does not end the run. Only a code other than Ok from initialize does.
constexpr int ProcedureFailed = 2;
constexpr int InitializationFailed = 4;
constexpr int NoImageGroup = 5;
constexpr int MissingImage = 6;
constexpr int NoCommand = 9;

// The names under which the left and the right camera's images arrive in a group.
const std::string LeftInputName = "left";
// Inputs with other names still take part as sensors, but they fill neither leftSocket nor
// rightSocket. The left and right coverage and the rotation change of a result then stay at their
// defaults.
const std::string RightInputName = "right";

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

// The mode comes from a message and can hold a number outside the enumeration, so the range is
// checked on the number: 0 to 5 pass, -1 and 6 do not. A new mode needs this limit and the table
// in performanceModeName changed together.
bool validPerformanceMode(DynamicCalibrationControl::PerformanceMode mode) {
    const auto value = static_cast<std::int32_t>(mode);
    return value >= 0 && value <= 5;
}

std::string upperCase(std::string text) {
    // std::toupper is undefined for negative values other than EOF, which a plain char can hold
    // for non-ASCII bytes, hence the step through unsigned char.
    for(auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A group member by name; a missing name, an empty entry and another type all give null.
std::shared_ptr<ImgFrame> imageNamed(const MessageGroup& group, const std::string& name) {
    const auto it = group.group.find(name);
    return it == group.group.end() ? nullptr : std::dynamic_pointer_cast<ImgFrame>(it->second);
}

}  // namespace

// Compares the JSON form of the EEPROM data, so any difference that appears there counts as a
// change, not only one in the camera geometry.
bool sameCalibration(const CalibrationHandler& a, const CalibrationHandler& b) {
    return a.eepromToJson() == b.eepromToJson();
}

const char* performanceModeName(DynamicCalibrationControl::PerformanceMode mode) {
    static const char* const names[] = {"DEFAULT", "STATIC_SCENERY", "OPTIMIZE_SPEED", "OPTIMIZE_PERFORMANCE", "SKIP_CHECKS", "RELAXED_COVERAGE"};
    // The cast to unsigned lets one comparison reject both ends: -1 becomes 4294967295, which is
    // not below 6 and gives "UNKNOWN" instead of an index before the table.
    const auto value = static_cast<std::uint32_t>(static_cast<std::int32_t>(mode));
    return value < 6 ? names[value] : "UNKNOWN";
}

// What a session keeps between passes. It belongs to the session and not to one run, so initialize
// resets the input names, sensors, chain and left and right sockets, while the performance mode, a
// started calibration and the cached device facts carry over.
struct DynamicCalibrationSession::State {
    std::vector<std::string> syncInputNames;
    // Runs parallel to syncInputNames: entry i describes the camera behind name i. Image loading,
    // coverage, edges and poses all rely on this order, so neither list may be reordered alone.
    std::vector<ConnectedSensor> connectedSensors;
    // An ordered chain: neighbouring entries become the baseline edges of a search, and the last
    // entry can serve as the calibration reference. It may name more sockets than there are
    // connected sensors.
    std::vector<CameraBoardSocket> socketConnection;
    std::optional<CameraBoardSocket> leftSocket;
    std::optional<CameraBoardSocket> rightSocket;
    CalibrationHandler calibrationHandler;
    // Holds either a camera socket or a housing coordinate system. Which of the two it holds also
    // decides a flag passed to the assembly of a new calibration.
    BaseCoordinateSystem calibrationReference = CameraBoardSocket::CAM_A;
    std::chrono::milliseconds loopSleep{250};
    DynamicCalibrationControl::PerformanceMode performanceMode = DynamicCalibrationControl::PerformanceMode::DEFAULT;
    // Valid for one pass: the serving loop clears it before the step, and a blocking image load
    // sets it because the wait for images already paced the pass.
    bool skipSleep = false;
    // Its presence means that a started calibration is running. A stop command, a single calibrate
    // command or a successful periodic search clears it; a failed search leaves it for another
    // try.
    std::optional<DynamicCalibrationControl::StartCalibrationCommand> startCalibrationCommand;
    bool oldCalibrationWarned = false;

    std::shared_ptr<tuvo::Device> tuvoDevice;
    tuvo::DynamicCalibration engine;
    // Read from the device at the first search that needs it and then reused for the life of the
    // session.
    std::optional<CalibrationHandler> factoryCalibration;
    bool perpendicularOpticalAxis = false;
    // Kept apart from the flag above because false is also a valid answer there; it makes the
    // device names be read once, at the first search.
    bool perpendicularOpticalAxisDecided = false;
    // Null when the node works for the application itself. Its presence changes error handling:
    // failures are reported to it instead of leaving the run as exceptions.
    std::shared_ptr<node::CalibrationChildReport> owner;
    // Never null after construction, so the steps count without checking it.
    std::shared_ptr<node::DynamicCalibrationTelemetry> telemetry;

    std::vector<tuvo::SensorPtr> sensorList() const {
        std::vector<tuvo::SensorPtr> list;
        // Keeps the order of connectedSensors, so that index i of an engine result can be matched
        // to sensor i.
        for(const auto& s : connectedSensors) list.push_back(s.sensorHandle);
        return list;
    }
};

namespace {

// Gives a pointer into connectedSensors, or null when the socket has no sensor. The pointer holds
// only until that list changes, and runCalibration also derives the sensor's index from it.
const ConnectedSensor* findConnectedSensor(const DynamicCalibrationSession::State& s, CameraBoardSocket socket) {
    for(const auto& sensor : s.connectedSensors) {
        if(sensor.socket == socket) return &sensor;
    }
    return nullptr;
}

// The session's working steps over the ports and the device of one run.
class Steps {
   public:
    // Keeps references only, so the state, ports, device and logger must outlive the object;
    // runSteps creates it on its stack for one run.
    Steps(DynamicCalibrationSession::State& state, CalibrationPorts& ports, CalibrationDevice& device, spdlog::logger& log)
        : s_(state), ports_(ports), device_(device), log_(log) {}

    int initialize();
    int evaluateCommand(const DynamicCalibrationControl& control, std::chrono::steady_clock::time_point& lastStepTime);
    int doWork(std::chrono::steady_clock::time_point& lastStepTime);

   private:
    int runLoadImage(bool blocking);
    int computeCoverage();
    int runCalibration(const CalibrationHandler& calibration, bool force, bool skipBaselineEdges);
    int followDeviceCalibration();
    void computeMetrics(const CalibrationHandler& calibration);
    void setCalibration(const CalibrationHandler& calibration, bool flash);
    void decideOpticalAxis();
    /// A search result without calibration data; the telemetry does not count it.
    void publishWithoutData(const std::string& info);
    /// A failed search's result, counted as a failed calibration.
    void publishFailure(const std::string& info);
    // Combines the given calibration with the size-dependent intrinsics and distortion recorded
    // from the first image group, so it can be used only after initialize filled the sensors. The
    // calibration passed in need not be the session's own.
    std::shared_ptr<const tuvo::CameraCalibrationHandle> engineCalibration(const CalibrationHandler& calibration, const ConnectedSensor& s) const {
        return TuvoUtils::convertZelCalibrationToTuvo(calibration, s_.calibrationReference, s.socket, s.intrinsics, s.distortion, s.distortionModel);
    }

    DynamicCalibrationSession::State& s_;
    CalibrationPorts& ports_;
    CalibrationDevice& device_;
    spdlog::logger& log_;
};

// Learns the cameras from one image group and registers them with the engine. All checks come
// before the engine is touched, so an early return on a bad group or calibration adds no sensor.
// The other steps depend on the lists filled here.
int Steps::initialize() {
    auto& log = log_;
    log.trace("Initializing DynamicCalibration pipeline for device: {}", device_.deviceId());
    // Waits for a group; null ends the initialization and with it the run.
    const auto group = ports_.nextGroup(true);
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
    // A recalibration relates cameras to each other, so one input alone gives nothing to solve.
    if(s_.syncInputNames.size() == 1) {
        log.error("DynamicCalibration requires at least 2 connected image inputs.");
        return InitializationFailed;
    }
    s_.calibrationHandler = device_.calibration();
    const auto record = s_.calibrationHandler.getEepromData();
    try {
        s_.socketConnection = TuvoUtils::buildSocketConnection(record);
    } catch(const std::exception& e) {
        log.error("Failed to build calibration socketConnection: {}", e.what());
        return InitializationFailed;
    }
    // When the housing extrinsics name no concrete camera, the last socket of the chain becomes
    // the reference; otherwise poses are expressed in the housing's coordinate system. This must
    // be settled before the engine handles are made below, since their conversion uses it.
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
        ConnectedSensor sensor;
        sensor.height = static_cast<std::int32_t>(frame->getHeight());
        sensor.width = static_cast<std::int32_t>(frame->getWidth());
        // Intrinsics and distortion come from the frame's own transformation, not from the stored
        // calibration, so they describe the images in the form in which they arrive.
        sensor.intrinsics = matrix::matrix3x3ToVectorMatrix(frame->getTransformation().getIntrinsicMatrix());
        sensor.distortion = frame->getTransformation().getDistortionCoefficients();
        sensor.distortionModel = frame->getTransformation().getDistortionModel();
        // The frame's instance number is taken as its camera socket. The two checks below then
        // make sure that the calibration has data for it and that the chain contains it.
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
        if(name == LeftInputName) {
            s_.leftSocket = sensor.socket;
        } else if(name == RightInputName) {
            s_.rightSocket = sensor.socket;
        }
    }
    log.trace("Converting zel calibration to tuvo");
    // Logged at most once per session, and only as advice: the initialization goes on.
    if(device_.platform() == Platform::QEL2 && !record.stereoEnableDistortionCorrection && !s_.oldCalibrationWarned) {
        log.trace("The calibration on the device is old (distortion correction is disabled), for optimal performance full re-calibration is recommended!");
        s_.oldCalibrationWarned = true;
    }
    s_.tuvoDevice = s_.engine.addDevice();
    // Iterates by reference because the handle returned by the engine has to be stored in the
    // listed sensor; later calls identify the camera by it.
    for(auto& sensor : s_.connectedSensors) {
        const auto handle = engineCalibration(s_.calibrationHandler, sensor);
        sensor.sensorHandle = s_.engine.addSensor(s_.tuvoDevice, handle, tuvo::Resolution{static_cast<std::uint32_t>(sensor.width), static_cast<std::uint32_t>(sensor.height)});
    }
    log.trace("Added {} sensors to dynCalibImpl", s_.connectedSensors.size());
    return Ok;
}

int Steps::runLoadImage(bool blocking) {
    log_.trace("Attempting to load synced image set (blocking={})", blocking);
    std::shared_ptr<MessageGroup> group;
    if(blocking) {
        // Set before the wait, so the pause is skipped even when no group arrives or loading
        // fails.
        s_.skipSleep = true;
        group = ports_.nextGroup(true);
    } else {
        group = ports_.nextGroup(false);
    }
    if(!group) return NoImageGroup;
    std::vector<std::pair<tuvo::SensorPtr, tuvo::ImageData>> images;
    std::uint32_t timestamp = 0;
    for(std::size_t i = 0; i < s_.syncInputNames.size(); ++i) {
        // Images are looked up by the names recorded at initialization, so the order inside this
        // group does not matter. One missing or wrongly typed image rejects the whole group before
        // the engine receives any of it.
        const auto frame = imageNamed(*group, s_.syncInputNames[i]);
        if(!frame) {
            log_.trace("Missing image '{}' in MessageGroup", s_.syncInputNames[i]);
            return MissingImage;
        }
        if(i == 0) {
            // As an example, 5000000000 ns keeps 705032704 after the mask below. The value wraps
            // about every 4.29 seconds, so it is no absolute time.
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(frame->getTimestamp().time_since_epoch()).count();
            // The engine keeps the low 32 bits of the first image's time.
            timestamp = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns) & 0xFFFFFFFFu);
        }
        images.emplace_back(s_.connectedSensors.at(i).sensorHandle, TuvoUtils::cvMatToImageData(frame->getCvFrame()));
    }
    const auto code = s_.engine.loadImages(images, timestamp);
    if(!tuvo::succeeded(code)) {
        log_.trace("Failed to load synced image set: {}", tuvo::getStringFromErrCode(code));
        return ProcedureFailed;
    }
    return Ok;
}

// Asks the engine how well the loaded images cover each camera and sends the answer. An engine
// failure is thrown, not returned: with an owner the serving loop reports it and goes on, without
// one it ends the run.
int Steps::computeCoverage() {
    if(s_.connectedSensors.size() < 2) {
        log_.error("DynamicCalibration requires at least 2 connected sensors.");
        return ProcedureFailed;
    }
    const auto result = s_.engine.computeCoverage(s_.sensorList(), TuvoUtils::zelPerformanceModeToTuvoPerformanceMode(s_.performanceMode));
    if(!tuvo::succeeded(result.code)) throw std::runtime_error("Coverage check failed!");
    auto coverage = std::make_shared<CoverageData>();
    // The shorter of the two lists limits the loop, so a result with fewer entries than sensors
    // leaves the remaining sockets out of the map. The lookups below therefore check for the
    // socket before they read it.
    const std::size_t n = std::min(result.coveragePerSensor.size(), s_.connectedSensors.size());
    for(std::size_t i = 0; i < n; ++i) coverage->coveragePerSocket[s_.connectedSensors[i].socket] = result.coveragePerSensor[i];
    if(s_.leftSocket && coverage->coveragePerSocket.count(*s_.leftSocket) != 0) coverage->leftCoverage = coverage->coveragePerSocket.at(*s_.leftSocket);
    if(s_.rightSocket && coverage->coveragePerSocket.count(*s_.rightSocket) != 0) coverage->rightCoverage = coverage->coveragePerSocket.at(*s_.rightSocket);
    coverage->coverageValue = static_cast<float>(result.values[0]);
    coverage->coverageAcquired = static_cast<float>(result.values[1]);
    coverage->dataAcquired = static_cast<float>(result.values[2]);
    log_.trace("Computing coverage");
    ports_.sendCoverage(coverage);
    return Ok;
}

// Leaves calibrationData unset, which is how a receiver tells a failed search from a successful
// one; the reason is in the info text.
void Steps::publishWithoutData(const std::string& info) {
    auto result = std::make_shared<DynamicCalibrationResult>();
    result->info = info;
    ports_.sendCalibration(result);
}

void Steps::publishFailure(const std::string& info) {
    publishWithoutData(info);
    s_.telemetry->countFailedCalibration();
}

void Steps::decideOpticalAxis() {
    std::string product;
    std::string board;
    try {
        // If the product name is read and the board name then throws, the product name still
        // counts below. If both stay empty, no marker is found and the axes are taken as
        // perpendicular.
        product = device_.productName();
        board = device_.boardName();
    } catch(const std::exception& e) {
        log_.warn("DynamicCalibration could not read the device name, assuming a non-modular board: {}", e.what());
    }
    // Either name is enough, in any letter case: a board called "mcb-1" becomes "MCB-1", contains
    // the marker and turns the perpendicular assumption off.
    const bool modular = upperCase(product).find(ModularBoardMarker) != std::string::npos || upperCase(board).find(ModularBoardMarker) != std::string::npos;
    s_.perpendicularOpticalAxis = !modular;
    // Set even when the names could not be read, so the fallback is kept and later searches do not
    // ask the device again.
    s_.perpendicularOpticalAxisDecided = true;
    log_.debug(
        "DynamicCalibration perpendicular optical axis {} (product '{}', board '{}')", s_.perpendicularOpticalAxis ? "enabled" : "disabled", product, board);
}

// The application may set a calibration of its own on the device while the node runs: a search
// starts from the calibration the device uses now, and the engine's cameras take it first, so that
// the result's current calibration is the one in use and the new one is found from it.
int Steps::followDeviceCalibration() {
    CalibrationHandler inUse;
    std::vector<tuvo::CalibrationPtr> handles;
    try {
        // An unchanged calibration returns before anything is converted, so the engine is updated
        // only after a real change.
        inUse = device_.calibration();
        if(sameCalibration(inUse, s_.calibrationHandler)) return Ok;
        // All handles are converted before the session or the engine is changed. If one conversion
        // throws, both stay on the previous calibration and the search is given up with a
        // published failure.
        for(const auto& s : s_.connectedSensors) handles.push_back(engineCalibration(inUse, s));
    } catch(const std::exception& e) {
        publishFailure(std::string("Failed to use the device's calibration: ") + e.what());
        return ProcedureFailed;
    }
    log_.debug("DynamicCalibration: the device's calibration changed since the node read it; searching from the new one");
    s_.calibrationHandler = inUse;
    for(std::size_t i = 0; i < handles.size(); ++i) s_.engine.setCalibration(s_.connectedSensors[i].sensorHandle, handles[i]);
    return Ok;
}

// Runs one search and publishes one result: each early return sends its reason first, so a
// receiver waiting for an answer gets one. The new calibration is only published; the session, the
// engine's cameras and the device keep the current one until an apply command arrives.
int Steps::runCalibration(const CalibrationHandler& calibration, bool force, bool skipBaselineEdges) {
    auto& log = log_;
    // A forced search replaces the session's performance mode for this call only; the stored mode
    // stays as it was.
    const auto mode = force ? tuvo::PerformanceMode::SKIP_CHECKS : TuvoUtils::zelPerformanceModeToTuvoPerformanceMode(s_.performanceMode);
    log.trace("Running calibration (force={} mode={})", force, static_cast<int>(mode));
    const auto sensors = s_.sensorList();
    std::vector<tuvo::EdgeBaseline> edges;
    // Baselines are passed only with more than two sensors. For a chain A, B, C with all three
    // connected, the edges are A-B and B-C. If B has no sensor, both pairs are skipped and no A-C
    // edge takes their place.
    if(!skipBaselineEdges && s_.connectedSensors.size() > 2 && s_.socketConnection.size() >= 2) {
        for(std::size_t i = 1; i < s_.socketConnection.size(); ++i) {
            const auto* a = findConnectedSensor(s_, s_.socketConnection[i - 1]);
            const auto* b = findConnectedSensor(s_, s_.socketConnection[i]);
            if(a == nullptr || b == nullptr) continue;
            if(!a->sensorHandle || !b->sensorHandle) {
                publishWithoutData("DynamicCalibration sensors were not initialized.");
                return ProcedureFailed;
            }
            // The engine is given positions in the sensor list, not sockets. The subtraction is
            // valid because both pointers point into connectedSensors, whose order the list passed
            // to the search shares.
            const auto position = [&](const ConnectedSensor* s) { return static_cast<std::uint64_t>(s - s_.connectedSensors.data()); };
            edges.push_back({position(a), position(b), static_cast<double>(calibration.getBaselineDistance(a->socket, b->socket, true, LengthUnit::METER))});
        }
    }
    if(!s_.perpendicularOpticalAxisDecided) decideOpticalAxis();
    const auto result = s_.engine.findNewCalibration(sensors, mode, skipBaselineEdges, edges, s_.perpendicularOpticalAxis);
    if(!tuvo::succeeded(result.code)) {
        const auto text = tuvo::getStringFromErrCode(result.code);
        // Decides only the log level, by exact text comparison. Expected and unexpected failures
        // are published and counted alike.
        const bool expected = std::any_of(std::begin(ExpectedFailures), std::end(ExpectedFailures), [&](const char* t) { return text == t; });
        if(expected) {
            log.info("Calibration failed: {}", text);
        } else {
            log.warn("Calibration failed: {}", text);
        }
        publishFailure(text);
        return ProcedureFailed;
    }
    // The poses below are read by sensor index, so a result of another length must be refused
    // before that loop.
    if(result.calibrations.size() != sensors.size()) {
        publishWithoutData("TUVO returned calibration count mismatch.");
        return ProcedureFailed;
    }
    CameraPoses poses;
    for(std::size_t i = 0; i < s_.connectedSensors.size(); ++i) {
        poses.emplace(s_.connectedSensors[i].socket, TuvoUtils::calibrationHandleToTransform(result.calibrations[i]));
    }
    std::vector<StereoPair> stereoPairs;
    // Fewer poses than sockets in the chain means that some cameras were not measured, for example
    // two sensors on a chain of three. Only then are the factory calibration and the stereo pairs
    // fetched for the assembly.
    if(poses.size() < s_.socketConnection.size()) {
        if(!s_.factoryCalibration) {
            try {
                s_.factoryCalibration = device_.factoryCalibration();
            } catch(const std::exception& e) {
                publishFailure(std::string("Failed to read factory calibration from EEPROM: ") + e.what());
                return ProcedureFailed;
            }
        }
        stereoPairs = device_.stereoPairs();
    }
    CalibrationHandler assembled;
    try {
        const auto platform = device_.platform();
        // Without a cached factory calibration the base is an empty one; that happens when the
        // poses cover the whole chain.
        const CalibrationHandler base = s_.factoryCalibration ? *s_.factoryCalibration : CalibrationHandler(EepromData());
        assembled = node::detail::assembleDynamicCalibration(calibration,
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
        // The scale comes from the first sensor's calibration and image size and is applied to
        // both errors, so the current and the new value can be compared directly.
        const float scale = node::sampsonErrorScalePx(calibration, first.socket, {first.width, first.height});
        currentPx = node::sampsonErrorToPixels(static_cast<float>(result.sampsonErrorCurrent), scale);
        newPx = node::sampsonErrorToPixels(static_cast<float>(result.sampsonErrorNew), scale);
    }
    CalibrationQuality::Data quality;
    quality.sampsonErrorCurrent = currentPx;
    quality.sampsonErrorNew = newPx;
    // The engine names cameras by handle and the published result by socket; this map translates
    // by the handle's address.
    std::map<const tuvo::CameraSensorHandle*, CameraBoardSocket> socketOf;
    for(const auto& s : s_.connectedSensors) {
        if(s.sensorHandle) socketOf.emplace(s.sensorHandle.get(), s.socket);
    }
    for(const auto& [pair, values] : result.rotationDifferences) {
        const auto a = socketOf.find(pair.first.get());
        const auto b = socketOf.find(pair.second.get());
        // A pair with a null handle, or with one that belongs to no connected sensor, is left out
        // of the result.
        if(!pair.first || !pair.second || a == socketOf.end() || b == socketOf.end()) continue;
        quality.pairwiseRotationDifference[{a->second, b->second}] = values;
        // The engine may report the left and right cameras in either order, so both are accepted.
        // Without both sockets known, rotationChange keeps its default.
        const bool leftRight = s_.leftSocket && s_.rightSocket
                               && ((a->second == *s_.leftSocket && b->second == *s_.rightSocket) || (a->second == *s_.rightSocket && b->second == *s_.leftSocket));
        if(leftRight) {
            for(std::size_t k = 0; k < 3 && k < values.size(); ++k) quality.rotationChange[k] = values[k];
        }
    }
    auto published = std::make_shared<DynamicCalibrationResult>();
    // The new calibration comes first and the one the search started from second, so a receiver
    // can compare them or go back.
    published->calibrationData = DynamicCalibrationResult::Data{assembled, calibration, quality, result.dataQuality};
    published->info = tuvo::getStringFromErrCode(result.code);
    ports_.sendCalibration(published);
    s_.telemetry->countSuccessfulCalibration(currentPx, newPx, quality.pairwiseRotationDifference);
    return Ok;
}

void Steps::computeMetrics(const CalibrationHandler& calibration) {
    auto metrics = std::make_shared<CalibrationMetrics>();
    const auto sensors = s_.sensorList();
    std::vector<tuvo::CalibrationPtr> calibrations;
    // Built in the order of connectedSensors to match the sensor list given with it. The metrics
    // are for the calibration in the command; the session's own is not changed.
    for(const auto& s : s_.connectedSensors) calibrations.push_back(engineCalibration(calibration, s));
    const auto data = s_.engine.computeDataConfidence(sensors);
    // Each value is set only if its own computation succeeded. The message is sent in any case, so
    // a request is answered even when both fail.
    if(tuvo::succeeded(data.code)) metrics->dataConfidence = data.value;
    const auto confidence = s_.engine.computeCalibrationConfidence(calibrations, sensors);
    if(tuvo::succeeded(confidence.code)) metrics->calibrationConfidence = confidence.value;
    ports_.sendMetrics(metrics);
    s_.telemetry->countMetricsResult();
}

// The device takes the calibration first; the node's calibration and the engine's follow only once
// it did, so that a refused calibration changes nothing on the host.
void Steps::setCalibration(const CalibrationHandler& calibration, bool flash) {
    log_.trace("Applying calibration to device");
    const CalibrationHandler accepted = calibration;
    device_.setCalibration(accepted);
    s_.calibrationHandler = accepted;
    for(const auto& s : s_.connectedSensors) s_.engine.setCalibration(s.sensorHandle, engineCalibration(accepted, s));
    // Flashing comes last, when the session and the engine already use the accepted calibration.
    if(flash) device_.flashCalibration(accepted);
    s_.telemetry->countAppliedCalibration();
}

// Handles one command by its type and returns a result code. Several commands change only the
// session state, whose effect shows in a later load, coverage or search.
int Steps::evaluateCommand(const DynamicCalibrationControl& control, std::chrono::steady_clock::time_point&) {
    auto& log = log_;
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
                // A single search ends a started calibration, and it does so before the search, so
                // the periodic one stays ended even if this one fails.
                s_.startCalibrationCommand.reset();
                if(const int followed = followDeviceCalibration(); followed != Ok) return followed;
                return runCalibration(s_.calibrationHandler, command.force, command.skipBaselineEdges);
            } else if constexpr(std::is_same_v<T, C::CalibrationQualityCommand>) {
                log.trace("Received CalibrationQuality Command: force={}", command.force);
                s_.telemetry->countCommand(CalibrationCommandKind::CalibrationQuality);
                log.warn("CalibrationQuality command is deprecated and returns an empty result");
                ports_.sendQuality(std::make_shared<CalibrationQuality>());
                return Ok;
            } else if constexpr(std::is_same_v<T, C::StartCalibrationCommand>) {
                log.trace("Received StartCalibration Command");
                s_.telemetry->countCommand(CalibrationCommandKind::StartCalibration);
                // Replaces an earlier start command together with its period. The step time is not
                // reset: a start that arrives a minute into the run, with a period of 0.5 seconds,
                // gets its first step in the same pass.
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
                // Without an owner, an exception from the device is not caught here and ends the
                // run.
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
                    // The failure is returned and not thrown again, so the serving loop does not
                    // report it a second time as a failed step.
                    return ProcedureFailed;
                }
                s_.owner->applied({});
                return Ok;
            } else if constexpr(std::is_same_v<T, C::RemoveDataCommand>) {
                log.trace("Received RemoveDataCommand: removing the data");
                s_.telemetry->countCommand(CalibrationCommandKind::RemoveData);
                // Visits each unordered pair once: three sensors give 0-1, 0-2 and 1-2. Only the
                // engine's data is removed; the sensors, the calibration and the performance mode
                // stay.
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

// One pass takes at most one command and then runs the periodic step if it is due. Further waiting
// commands are left for later passes.
int Steps::doWork(std::chrono::steady_clock::time_point& lastStepTime) {
    const auto control = ports_.nextCommand();
    if(control) {
        const int r = evaluateCommand(*control, lastStepTime);
        if(r != Ok) return r;
    }
    if(!s_.startCalibrationCommand) return Ok;
    const float elapsed = std::chrono::duration<float>(std::chrono::steady_clock::now() - lastStepTime).count();
    // Right after the start, the last step time lies in the future and elapsed is negative, so
    // nothing is due. With a period of 0.5 seconds the first step comes more than 5.5 seconds
    // after the run began.
    if(!(elapsed > s_.startCalibrationCommand->loadImagePeriod)) return Ok;
    log_.trace("doWork() called. CalibrationRunning={}, elapsed={}s", true, elapsed);
    const int loaded = runLoadImage(true);
    if(loaded != Ok) return loaded;
    computeCoverage();
    // Set after images and coverage succeeded but before the search. A failed load is therefore
    // tried again in the next pass, while a failed search waits a full period and then works with
    // one more image group.
    lastStepTime = std::chrono::steady_clock::now();
    if(const int followed = followDeviceCalibration(); followed != Ok) return followed;
    const int calibrated = runCalibration(s_.calibrationHandler, false, s_.startCalibrationCommand->skipBaselineEdges);
    if(calibrated != Ok) return calibrated;
    // The first successful search ends the started calibration; another one needs a new start
    // command.
    s_.startCalibrationCommand.reset();
    return Ok;
}


// Serving: a command taken without waiting, the periodic step of a started calibration, then a
// pause unless the pass already waited for images.
void serve(DynamicCalibrationSession::State& s, Steps& steps, CalibrationPorts& ports, spdlog::logger& log, std::chrono::steady_clock::time_point lastStepTime) {
    while(ports.running()) {
        s.skipSleep = false;
        // With no owner to tell, an exception from a step leaves the loop and the run.
        if(!s.owner) {
            steps.doWork(lastStepTime);
        } else {
            try {
                steps.doWork(lastStepTime);
            } catch(const MessageQueue::QueueException&) {
                throw;
            } catch(const std::exception& e) {
                log.error("DynamicCalibration step failed: {}", e.what());
                s.owner->failed(e.what());
            }
        }
        // At the default of 250 ms an idle node looks for commands about four times a second, so a
        // command can wait that long before it is taken.
        if(!s.skipSleep && s.loopSleep.count() > 0) std::this_thread::sleep_for(s.loopSleep);
    }
}

void runSteps(DynamicCalibrationSession::State& s, CalibrationPorts& ports, CalibrationDevice& device, spdlog::logger& log) {
    log.trace("DynamicCalibration node started ");
    // Taken before the initialization, so time spent waiting for the first image group counts
    // toward the delay.
    const auto lastStepTime = std::chrono::steady_clock::now() + FirstStepDelay;
    Steps steps(s, ports, device, log);
    const int code = steps.initialize();
    if(code != Ok) {
        log.error("DynamicCalibration initialization failed with error code {}", code);
        return;
    }
    // Announced only after a successful initialization, when the number of sensors is known.
    ports.started(s.connectedSensors.size(), performanceModeName(s.performanceMode));
    serve(s, steps, ports, log, lastStepTime);
}

}  // namespace

DynamicCalibrationSession::DynamicCalibrationSession(std::shared_ptr<node::DynamicCalibrationTelemetry> telemetry, std::shared_ptr<node::CalibrationChildReport> owner)
    : state_(std::make_unique<State>()) {
    // A caller without telemetry gets a private aggregate, which lets the steps count without a
    // null check.
    state_->telemetry = telemetry ? std::move(telemetry) : std::make_shared<node::DynamicCalibrationTelemetry>();
    state_->owner = std::move(owner);
}

// Defined here because State is complete only in this file, and the unique_ptr needs the complete
// type to delete it.
DynamicCalibrationSession::~DynamicCalibrationSession() = default;

// Null when the socket has no sensor. The pointer goes stale when another run rebuilds the sensor
// list.
const ConnectedSensor* DynamicCalibrationSession::findConnectedSensor(CameraBoardSocket socket) const {
    // The namespace qualification is needed: inside the class, the plain name would find this
    // method instead of the free function.
    return dyncalib::findConnectedSensor(*state_, socket);
}

void DynamicCalibrationSession::run(CalibrationPorts& ports, CalibrationDevice& device, spdlog::logger& log) {
    // A copy of the shared pointer, so the report stays alive until endReport has used it.
    const auto owner = state_->owner;
    if(!owner) return runSteps(*state_, ports, device, log);
    // Working for another node: whatever ends this run, the owner learns it, and a failing step
    // costs that step only.
    struct EndReport {
        node::CalibrationChildReport& report;
        ~EndReport() {
            report.ended();
        }
    } endReport{*owner};
    // The guard is declared outside the try block, so its destructor runs after the handlers: the
    // owner sees the failure no later than the end. A closed queue is passed on and reported as an
    // end without a failure.
    try {
        runSteps(*state_, ports, device, log);
    } catch(const MessageQueue::QueueException&) {
        throw;
    } catch(const std::exception& e) {
        log.error("DynamicCalibration stopped: {}", e.what());
        owner->failed(e.what());
    }
}

}  // namespace dyncalib
}  // namespace utilities
}  // namespace zel
