// The calls that store and read the emulated device's settings and calibration areas, and those
// answered from its description.
#include "DeviceSettings.hpp"

#include "DeviceResources.hpp"
#include "NodeLog.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>

#include "zelvio/device/DeviceProperties.hpp"
#include "zelvio/device/DeviceStatusJson.hpp"
#include "zelvio/device/MultiDeviceExtrinsics.hpp"
#include "zelvio/utility/CheckedJson.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace emulator {

using json = nlohmann::json;
using K = ReplyKind;

namespace {

// The EEPROM triple: [success, message, record]; a failed read carries null where the record goes,
// as the device firmware answers.
json eepromTriple(const std::optional<EepromData>& data, const std::string& missing) {
    // The record is turned into JSON here. An empty optional takes the failure branch, and the
    // caller's text says what is missing.
    if(data) return json::array({true, "", *data});
    return json::array({false, missing, nullptr});
}

// The same triple with the record serialised to bytes. A failed read carries an empty list here,
// not null, so that the third place is a list either way.
json rawTriple(const std::optional<EepromData>& data, const std::string& missing) {
    if(data) return json::array({true, "", utility::serializeNop(*data)});
    return json::array({false, missing, json::array()});
}

std::string socketText(CameraBoardSocket socket) {
    return std::to_string(static_cast<int>(socket));
}

std::string noEeprom(CameraBoardSocket socket) {
    return "No EEPROM on camera socket " + socketText(socket);
}

// Checks the level in argument `i` before calling `set`, so a refused level leaves the caller's
// state untouched. Levels 0 to 6 pass; -1 and 7 are answered with the number in the message.
json checkedLevel(const json& a, std::size_t i, const std::function<void(LogLevel)>& set) {
    const int level = arg<int>(a, i);
    if(level < 0 || level > 6) return failed("Invalid log level " + std::to_string(level));
    set(static_cast<LogLevel>(level));
    return ok();
}

}  // namespace

// The lock is shared, not copied (a mutex cannot be), so the DeviceLock must outlive this object.
// The description is taken over by value and later changed in place by the calibration calls.
DeviceSettings::DeviceSettings(DeviceLock& lock, Description description, LinkServer& link)
    : lock_(lock), link_(link), description_(std::move(description)) {}

// Fills the table with handlers that capture `this`, so the table must not run them once this
// object is gone. Each group below registers its own names, and their order does not matter.
void DeviceSettings::registerCalls(CallTable& calls) {
    registerSettings(calls);
    registerExternalSync(calls);
    registerInformation(calls);
    registerCalibration(calls);
    registerModuleEeprom(calls);
    registerCommands(calls);
}

std::uint32_t DeviceSettings::watchdogTimeoutMs() const {
    const BootImage* image = link_.bootImage();
    // A timeout in the boot configuration wins over the description, even when it is 0: boot value
    // 0 with a description of 1500 gives 0. Without a boot image, or with one that leaves the
    // timeout unset, the description's value counts.
    return image && image->boardConfig.watchdogTimeoutMs ? *image->boardConfig.watchdogTimeoutMs : description_.watchdogTimeoutMs;
}

// A node without a level of its own follows the device's level, so a later setLogLevel changes it
// too, while a node set by setNodeLogLevel keeps its own.
LogLevel DeviceSettings::logLevelOf(std::int64_t nodeId) const {
    const auto found = nodeLogLevels_.find(nodeId);
    return found == nodeLogLevels_.end() ? logLevel_ : found->second;
}

// Sets one threshold for all nodes at the lowest level in use, so that no node's records are cut
// off too early: device level 3 and one node at 1 give 1. It must run after each change of a
// level, or the threshold stays at the old one.
void DeviceSettings::passNodeRecords() const {
    LogLevel lowest = logLevel_;
    for(const auto& entry : nodeLogLevels_) lowest = std::min(lowest, entry.second);
    passNodeRecordsFrom(static_cast<int>(lowest));
}

// Adds its keys to the object it is given and leaves the others there alone. Platform and level go
// out as enum numbers, not as names.
void DeviceSettings::status(json& s) const {
    s["deviceId"] = description_.deviceId;
    s["platform"] = static_cast<int>(description_.platform);
    s["logLevel"] = static_cast<int>(logLevel_);
}

void DeviceSettings::registerSettings(CallTable& calls) {
    calls.constant("getLogLevel", K::Checked, [this] { return ok(static_cast<int>(logLevel_)); });
    calls.locked("setLogLevel", K::CheckedVoid, 1, [this](const json& a) {
        return checkedLevel(a, 0, [this](LogLevel level) {
            logLevel_ = level;
            passNodeRecords();
        });
    });
    calls.locked("setNodeLogLevel", K::CheckedVoid, 2, [this](const json& a) {
        return checkedLevel(a, 1, [&](LogLevel level) {
            // Reached only with a valid level, so a refused call creates no entry. Setting a node
            // again overwrites its earlier level. Capturing by reference works because
            // checkedLevel calls this before it returns.
            nodeLogLevels_[arg<std::int64_t>(a, 0)] = level;
            passNodeRecords();
        });
    });
    calls.locked("getNodeLogLevel", K::Checked, 1, [this](const json& a) { return ok(static_cast<int>(logLevelOf(arg<std::int64_t>(a, 0)))); });
    calls.locked("setTimesync", K::CheckedVoid, 3, [this](const json& a) {
        const auto period = arg<std::int64_t>(a, 0);
        const auto samples = arg<int>(a, 1);
        // Zero is accepted for both; only negative values are refused.
        if(period < 0 || samples < 0) return failed("Invalid time-sync settings");
        // All three arguments are read before the assignment, so one that does not read leaves the
        // old settings whole.
        timesync_ = Timesync{period, samples, arg<bool>(a, 2)};
        // Wakes the waits on the shared condition, so that a part sleeping by the old period looks
        // at the new settings now and not when its wait runs out.
        lock_.changed.notify_all();
        return ok();
    });
    calls.locked("setSystemInformationLoggingRate", K::CheckedVoid, 1, [this](const json& a) {
        const auto rate = arg<float>(a, 0);
        // The finite check is needed for NaN, which would pass `rate < 0`. A rate of 0 is accepted
        // and stored.
        if(!std::isfinite(rate) || rate < 0.0f) return failed("Invalid logging rate");
        systemInfoRate_ = rate;
        return ok();
    });
    calls.constant("getSystemInformationLoggingRate", K::Checked, [this] { return ok(systemInfoRate_); });
    calls.locked("setXLinkChunkSize", K::CheckedVoid, 1, [this](const json& a) {
        xlinkChunkSize_ = arg<std::int32_t>(a, 0);
        return ok();
    });
    calls.constant("getXLinkChunkSize", K::Checked, [this] { return ok(xlinkChunkSize_); });
    // Accepted and not kept: the emulated device has no image pipeline buffers or tuning to set.
    const std::pair<const char*, std::size_t> ignored[] = {
        {"setSippBufferSize", 1}, {"setSippDmaBufferSize", 1}, {"setXLinkRateLimit", 3}, {"setCameraTuningBlob", 2}, {"setCameraSocketTuningBlobs", 1}};
    // Each name is still registered with its number of arguments, so that a host's call is
    // answered, with null, instead of failing as an unknown method.
    for(const auto& [name, arity] : ignored) calls.method(name, K::Raw, arity, [](const json&) { return json(nullptr); });
    calls.locked("setProperties", K::Raw, 1, [this](const json& a) {
        properties_ = utility::readJson<DeviceProperties>(a.at(0), "argument 0");
        return json(nullptr);
    });
    // The revision of the calibration in use is the device's own, whatever the host last set.
    calls.constant("getProperties", K::Raw, [this] {
        // Until the host sets properties, a default-made record is answered. The override below
        // works on a copy, so the stored record keeps what the host sent: with 5 set by the host
        // and revision 2 in use, 2 is reported.
        json properties = properties_ ? *properties_ : json(DeviceProperties{});
        properties["eepromId"] = description_.eepromId;
        return properties;
    });
    // The two members belong together: once the features are set, getConnectedCameraFeatures
    // answers with them and getConnectedIMU with the name stored next to them.
    calls.locked("overrideCameraFeatures", K::Raw, 2, [this](const json& a) {
        featureOverrides_ = utility::readJson<std::vector<CameraFeatures>>(a.at(0), "argument 0");
        featureOverrideSource_ = arg<std::string>(a, 1);
        return json(nullptr);
    });
    calls.locked("enableCrashDump", K::CheckedVoid, 1, [this](const json& a) {
        crashDumpEnabled_ = arg<bool>(a, 0);
        return ok();
    });
}

void DeviceSettings::registerExternalSync(CallTable& calls) {
    calls.locked("setExternalFrameSyncRole", K::Checked, 1, [this](const json& a) {
        const int role = arg<int>(a, 0);
        // A refusal wrapped in ok() is the call's result, in the place where success puts [true,
        // ""]. The CheckedVoid calls here have no result and answer with failed() directly. Roles
        // -1, 0 and 1 are accepted.
        if(role < -1 || role > 1) return ok(failed("Unknown frame sync role " + std::to_string(role)));
        frameSyncRole_ = role;
        return ok(json::array({true, ""}));
    });
    calls.constant("getExternalFrameSyncRole", K::Checked, [this] { return ok(frameSyncRole_); });
    calls.locked("setExternalStrobeEnable", K::CheckedVoid, 1, [this](const json& a) {
        strobeEnabled_ = arg<bool>(a, 0);
        return ok();
    });
    calls.locked("setExternalStrobeEnableExposureMaster", K::CheckedVoid, 1, [this](const json& a) {
        const auto socket = arg<CameraBoardSocket>(a, 0);
        // Checks that the description has a camera on this socket and stores nothing. Cameras
        // named by overrideCameraFeatures do not count here.
        for(const auto& c : description_.cameras)
            if(c.socket == socket) return ok();
        return failed("No camera on socket " + socketText(socket));
    });
    calls.locked("setExternalStrobeRelativeLimits", K::Checked, 2, [this](const json& a) {
        const auto low = arg<float>(a, 0);
        const auto high = arg<float>(a, 1);
        // The condition is stated positively and then negated, so that NaN in either limit fails
        // it. Equal limits pass, such as 0.5 and 0.5; 0.8 and 0.2 do not.
        if(!(low >= 0.0f && low <= high && high <= 1.0f)) return ok(failed("Strobe limits must satisfy 0 <= min <= max <= 1"));
        strobeLimits_ = {low, high};
        return ok(json::array({true, ""}));
    });
    for(auto [name, target, emitter] : {std::make_tuple("setIrFloodLightBrightness", &DeviceSettings::floodIntensity_, "flood"),
                                        std::make_tuple("setIrLaserDotProjectorBrightness", &DeviceSettings::dotIntensity_, "laser")}) {
        // One handler serves both emitters: `target` is a pointer to the member it writes,
        // `emitter` the key looked up in the scripted faults. The captures are spelled out as
        // copies because the loop's bindings end with each pass.
        calls.locked(name, K::Checked, 3, [this, target = target, emitter = emitter](const json& a) {
            const auto intensity = arg<float>(a, 0);
            arg<int>(a, 1);
            // An intensity that cannot be set is a normal answer of false, not an error, and the
            // last accepted value stays. Both 0 and 1 are valid; a device without IR drivers
            // refuses everything.
            if(description_.irDrivers.empty() || !std::isfinite(intensity) || intensity < 0.0f || intensity > 1.0f) return ok(false);
            // A scripted emitter that refuses every intensity from a step on (switching off still works).
            const json refuse = description_.sensorFaults.value("irRefuseFrom", json::object());
            // The small margin makes the step itself refuse despite float rounding: with {"laser":
            // 0.5} the laser refuses 0.5 and more but takes 0.4, and the flood light is not
            // affected.
            if(intensity > 0.0f && refuse.contains(emitter) && intensity >= refuse.at(emitter).get<float>() - 1e-6f) return ok(false);
            this->*target = intensity;
            return ok(true);
        });
    }
    calls.constant("getIrDrivers", K::Checked, [this] { return ok(description_.irDrivers); });
    calls.constant("enableDangerousIrPowerOverride", K::CheckedVoid, [this] {
        if(description_.platform != X_LINK_MYRIAD_X) return failed("IR power override is only available on QEL2");
        irPowerOverride_ = true;
        return ok();
    });
}

void DeviceSettings::registerInformation(CallTable& calls) {
    calls.locked("getEthernetLinkSpeed", K::Checked, 1, [this](const json& a) {
        // Read for its type alone; the answer is the same speed whatever the string says.
        arg<std::string>(a, 0);
        return ok(description_.ethernetLinkSpeed);
    });
    calls.constant("getMxId", K::Checked, [this] { return ok(description_.deviceId); });
    // After "overrideCameraFeatures" the device reports the IMU named there, as it reports those cameras.
    calls.constant("getConnectedIMU", K::Checked, [this] { return ok(featureOverrides_ ? featureOverrideSource_ : description_.imu); });
    calls.constant("getIMUFirmwareVersion", K::Checked, [this] { return ok(description_.imuFirmwareVersion); });
    calls.constant("getEmbeddedIMUFirmwareVersion", K::Checked, [this] { return ok(description_.embeddedImuFirmwareVersion); });
    calls.constant("getOSVersion", K::Checked, [this] { return ok(description_.osVersion); });
    calls.constant("getAnonymousTelemetryId", K::Checked, [this] {
        // The same device id gives the same number within one build, but std::hash may differ
        // between standard libraries, so the text should not be stored as a lasting id. The
        // remainder keeps it to ten digits at most.
        return ok("emu-" + std::to_string(std::hash<std::string>{}(description_.deviceId) % 1000000007ull));
    });
    calls.constant("isNeuralDepthSupported", K::Checked, [this] { return ok(description_.neuralDepth); });
    calls.constant("hasGPU", K::Checked, [this] { return ok(description_.gpu); });
    calls.constant("getUsbSpeed", K::Checked, [this] {
        // A boot configuration can hold the link below what the device could do.
        auto speed = description_.usbSpeed;
        const BootImage* image = link_.bootImage();
        // The slower of the two speeds is reported, and a boot limit above the device's own speed
        // changes nothing. The comparison needs the enum's values to run from slow to fast.
        if(image && image->boardConfig.usb.maxSpeed < speed) speed = image->boardConfig.usb.maxSpeed;
        return ok(static_cast<int>(speed));
    });
    // Lists the description's cameras even after overrideCameraFeatures, as getCameraSensorNames
    // does; getConnectedCameraFeatures is the call that answers with the override.
    calls.constant("getConnectedCameras", K::Checked, [this] {
        json sockets = json::array();
        for(const auto& c : description_.cameras) sockets.push_back(static_cast<int>(c.socket));
        return ok(sockets);
    });
    calls.constant("getConnectedCameraFeatures", K::Checked, [this] { return ok(featureOverrides_ ? *featureOverrides_ : description_.cameras); });
    calls.constant("getCameraSensorNames", K::Checked, [this] {
        json names = json::array();
        // Pairs of socket and name in a list, because the keys of a JSON object would have to be
        // strings.
        for(const auto& c : description_.cameras) names.push_back(json::array({static_cast<int>(c.socket), c.sensorName}));
        return ok(names);
    });
    calls.constant("getConnectionInterfaces", K::Checked, [this] { return ok(description_.connectionInterfaces); });
    calls.constant("getSupportedDeviceModels", K::Checked, [this] { return ok(description_.supportedModels); });
    calls.constant("getIMUFirmwareUpdateStatus", K::Checked, [this] { return ok(json::array({imuUpdateStatus_.first, imuUpdateStatus_.second})); });
    calls.locked("startIMUFirmwareUpdate", K::Checked, 1, [this](const json& a) {
        arg<bool>(a, 0);
        // Without an IMU nothing is started and the update status stays as it was. Otherwise the
        // status reads [true, 100] from the next query on, with no steps in between.
        if(description_.imu.empty()) return ok(false);
        // The emulated IMU takes its update at once.
        imuUpdateStatus_ = {true, 100.0f};
        return ok(true);
    });
    // The usage handlers below each keep a copy, since this local ends with the function. Taking
    // all of them from one set keeps the separate memory calls consistent with each other.
    const DeviceResources resources = deviceResources(description_.platform);
    calls.constant("getDdrUsage", K::Checked, [resources] { return ok(resources.ddr); });
    calls.constant("getCmxUsage", K::Checked, [resources] { return ok(resources.cmx); });
    calls.constant("getLeonCssHeapUsage", K::Checked, [resources] { return ok(resources.leonCss); });
    calls.constant("getLeonMssHeapUsage", K::Checked, [resources] { return ok(resources.leonMss); });
    // The fifth figure equals the mean of the four before it, 152.4 / 4 = 38.1, so a change to one
    // of them should keep that in step.
    calls.constant("getChipTemperature", K::Checked, [] { return ok(ChipTemperature{38.1f, 37.9f, 38.4f, 38.0f, 38.1f}); });
    calls.constant("getLeonCssCpuUsage", K::Checked, [] { return ok(CpuUsage{0.18f, 1000}); });
    calls.constant("getLeonMssCpuUsage", K::Checked, [] { return ok(CpuUsage{0.07f, 1000}); });
    calls.constant("getProcessMemoryUsage", K::Checked, [resources] { return ok(resources.processMemory); });
}

// Puts the calibration in use on the list of replaced ones, then installs the new one under the
// next revision. An empty `calibration` clears it and counts as a revision too. If revision 4 is
// replaced at second 100, moments before 100 still find 4 and later ones 5.
void DeviceSettings::setRunningCalibration(std::optional<EepromData> calibration) {
    // A camera far behind renders a capture some periods after its moment: the revisions replaced
    // in the last seconds are kept for it, a few dozen at most.
    constexpr std::size_t KeptRevisions = 32;
    constexpr auto KeptFor = std::chrono::seconds(10);
    // The steady clock, so that a change of the system's time can neither reorder the entries nor
    // drop them early.
    const auto now = std::chrono::steady_clock::now();
    // Must come before the two assignments below, as it saves the old revision and moves the old
    // record out. The new entry has an age of zero, so the trimming loop stops at it at the latest
    // and never calls front() on an empty list.
    superseded_.push_back({CalibrationState{description_.eepromId, std::move(description_.runningCalibration)}, now});
    while(superseded_.size() > KeptRevisions || now - superseded_.front().until > KeptFor) superseded_.pop_front();
    description_.runningCalibration = std::move(calibration);
    ++description_.eepromId;  // unsigned: wraps after the last revision
}

const DeviceSettings::Superseded* DeviceSettings::supersededAt(std::chrono::steady_clock::time_point when) const {
    // Entries run from oldest to newest, so the first one replaced after `when` was in use then.
    // With revision 3 replaced at 10 s and 4 at 12 s, 9 s finds 3, 11 s finds 4, and 12 s finds
    // none, which means the current one. A moment before the kept history gets the oldest entry.
    for(const auto& old : superseded_) {
        // The pointer leads into the list, so it holds only until the next setRunningCalibration
        // trims it. The two callers copy what they need at once.
        if(when < old.until) return &old;
    }
    return nullptr;
}

// Returns the revision and record by value as a matching pair, so the result stays whole when the
// calibration is replaced afterwards.
CalibrationState DeviceSettings::calibrationAt(std::chrono::steady_clock::time_point when) const {
    if(const auto* old = supersededAt(when)) return old->state;
    return {description_.eepromId, description_.runningCalibration};
}

// The revision alone, without copying a whole calibration record. It must follow the same rule as
// calibrationAt, or a frame could be labelled with one revision and rendered with another.
std::uint32_t DeviceSettings::revisionAt(std::chrono::steady_clock::time_point when) const {
    if(const auto* old = supersededAt(when)) return old->state.revision;
    return description_.eepromId;
}

void DeviceSettings::storeUserCalibration(EepromData calibration) {
    // Writes the area that storeToEeprom addresses with AUTO. The calibration in use and its
    // revision do not change.
    description_.userCalibration = std::move(calibration);
}

// Calibration areas. AUTO addresses the device's own EEPROM, a camera socket the EEPROM of the
// module plugged in there.
void DeviceSettings::registerCalibration(CallTable& calls) {
    // Looks the socket up on each call, so a description loaded later decides which modules have
    // an EEPROM.
    auto moduleArea = [this](CameraBoardSocket socket) { return description_.moduleEepromSize.count(socket) != 0; };
    calls.constant("isCalibrationAvailable", K::Checked, [this] { return ok(description_.runningCalibration.has_value()); });
    calls.constant("getCalibration", K::Checked, [this] { return ok(eepromTriple(description_.runningCalibration, "No calibration in use")); });
    calls.locked("setCalibration", K::CheckedVoid, 1, [this](const json& a) {
        // Null clears the calibration in use. The argument is read in full before anything is
        // replaced, so a record that does not read keeps the old calibration and revision. The
        // stored EEPROM areas are not touched.
        setRunningCalibration(a.at(0).is_null() ? std::nullopt : std::optional<EepromData>(utility::readJson<EepromData>(a.at(0), "argument 0")));
        return ok();
    });
    calls.locked("isEepromAvailable", K::Checked, 1, [moduleArea](const json& a) {
        const auto socket = arg<CameraBoardSocket>(a, 0);
        return ok(socket == CameraBoardSocket::AUTO || moduleArea(socket));
    });
    // The area a read, store or clear addresses; null when the socket has no EEPROM.
    auto area = [this, moduleArea](CameraBoardSocket socket, bool factory) -> std::optional<EepromData>* {
        // The result has three cases: null for no EEPROM, a pointer to an empty optional for an
        // area without a record, and a pointer to a filled one.
        if(socket == CameraBoardSocket::AUTO) return factory ? &description_.factoryCalibration : &description_.userCalibration;
        // The index creates an empty entry when an area is first addressed, so a module that was
        // never written reads as empty, not as missing.
        if(moduleArea(socket)) return &(factory ? moduleFactory_ : moduleUser_)[socket];
        return nullptr;
    };
    for(const auto& [name, factory, raw] : {std::make_tuple("readFromEeprom", false, false), std::make_tuple("readFromEepromFactory", true, false),
                                            std::make_tuple("readFromEepromRaw", false, true), std::make_tuple("readFromEepromFactoryRaw", true, true)}) {
        calls.locked(name, K::Checked, 1, [area, factory = factory, raw = raw](const json& a) {
            const auto socket = arg<CameraBoardSocket>(a, 0);
            const std::optional<EepromData>* found = area(socket, factory);
            if(!found) return ok(raw ? rawTriple(std::nullopt, noEeprom(socket)) : eepromTriple(std::nullopt, noEeprom(socket)));
            const std::string missing = factory ? "Factory calibration area is empty" : "User calibration area is empty";
            // `found` itself is known to be non-null here; whether the area holds a record is left
            // to the triple, which answers with `missing` when it does not.
            return ok(raw ? rawTriple(*found, missing) : eepromTriple(*found, missing));
        });
    }
    // Which area a store or clear may touch is the device's rule: the user area is open to
    // stores, clearing it needs the protected permission, the factory area needs the factory
    // permission (and clearing it both).
    for(const auto& [name, factory] : {std::make_pair("storeToEeprom", false), std::make_pair("storeToEepromFactory", true)}) {
        calls.locked(name, K::Checked, 4, [area, factory = factory](const json& a) {
            // Read before the permission is looked at, so a record that does not read is reported
            // as such even for a protected area.
            auto data = utility::readJson<EepromData>(a.at(0), "argument 0");
            const bool factoryPermission = arg<bool>(a, 1);
            const auto socket = arg<CameraBoardSocket>(a, 3);
            // Read for its type alone: no store depends on this permission.
            arg<bool>(a, 2);
            if(factory && !factoryPermission) return ok(failed("Factory area is write protected"));
            std::optional<EepromData>* target = area(socket, factory);
            if(!target) return ok(failed(noEeprom(socket)));
            *target = std::move(data);
            return ok(json::array({true, ""}));
        });
    }
    for(const auto& [name, factory] : {std::make_pair("eepromClear", false), std::make_pair("eepromFactoryClear", true)}) {
        calls.locked(name, K::Checked, 3, [area, factory = factory](const json& a) {
            // The order differs from the stores above: here the protected permission comes first,
            // the factory one second and the socket third; there the record leads, then the
            // factory permission, and the socket is argument 3.
            const bool protectedPermission = arg<bool>(a, 0);
            const bool factoryPermission = arg<bool>(a, 1);
            const auto socket = arg<CameraBoardSocket>(a, 2);
            // Comes before the socket lookup, so a caller without permission gets this answer even
            // for a socket that has no EEPROM.
            if(!protectedPermission || (factory && !factoryPermission)) return ok(failed("EEPROM clear is not permitted"));
            std::optional<EepromData>* target = area(socket, factory);
            if(!target) return ok(failed(noEeprom(socket)));
            // Empties the record and keeps the area: the socket still counts as having an EEPROM,
            // and the next read says that the area is empty.
            target->reset();
            return ok(json::array({true, ""}));
        });
    }
    calls.locked("eepromFactoryReset", K::Checked, 1, [area](const json& a) {
        const auto socket = arg<CameraBoardSocket>(a, 0);
        std::optional<EepromData>* factory = area(socket, true);
        if(!factory) return ok(failed(noEeprom(socket)));
        // Refused before anything is copied, so a device without a factory record keeps its user
        // record. On success the factory record stays and the user area gets a copy; the
        // calibration in use does not change.
        if(!*factory) return ok(failed("Factory calibration area is empty"));
        *area(socket, false) = *factory;
        return ok(json::array({true, ""}));
    });
    calls.locked("setMultiDeviceCalibration", K::CheckedVoid, 1, [this](const json& a) {
        if(a.at(0).is_null()) {
            multiDeviceCalibration_.reset();
        } else {
            // Called for its checks only: input that does not read throws here, before the stored
            // value changes. What is kept is the JSON as the host sent it.
            utility::readJson<std::vector<MultiDeviceExtrinsics>>(a.at(0), "argument 0");
            multiDeviceCalibration_ = a.at(0);
        }
        return ok();
    });
}

// The raw EEPROM of camera modules, read and written by offset.
void DeviceSettings::registerModuleEeprom(CallTable& calls) {
    // These bytes are separate from the module's calibration records: a raw write does not show in
    // readFromEeprom, nor a stored record in a raw read.
    auto moduleBytes = [this](CameraBoardSocket socket) -> std::vector<std::uint8_t>* {
        if(description_.moduleEepromSize.count(socket) == 0) return nullptr;
        auto& raw = moduleRaw_[socket];
        // Runs on each access: the first one gives an area of zeros, later ones keep its bytes. If
        // a new description changes the size, the area is cut or extended with zeros.
        raw.resize(description_.moduleEepromSize.at(socket));
        return &raw;
    };
    calls.locked("readCcmEepromRaw", K::Checked, 3, [moduleBytes](const json& a) {
        const auto socket = arg<CameraBoardSocket>(a, 0);
        const auto size = arg<std::int64_t>(a, 1);
        const auto offset = arg<std::int64_t>(a, 2);
        const std::vector<std::uint8_t>* raw = moduleBytes(socket);
        if(!raw) return json::array({false, noEeprom(socket), json::array()});
        // Negative values are refused first, so the casts keep the values and the unsigned sum
        // cannot wrap. In an area of 4096 bytes, offset 4090 with size 6 reads up to the end, and
        // size 7 is refused.
        if(size < 0 || offset < 0 || static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(size) > raw->size())
            return json::array({false, "Read outside the EEPROM", json::array()});
        return json::array({true, "", std::vector<std::uint8_t>(raw->begin() + offset, raw->begin() + offset + size)});
    });
    calls.locked("writeCcmEepromRaw", K::CheckedVoid, 5, [this, moduleBytes](const json& a) {
        const bool protectedPermission = arg<bool>(a, 0);
        arg<bool>(a, 1);
        const auto socket = arg<CameraBoardSocket>(a, 2);
        const auto bytes = utility::readJson<std::vector<std::uint8_t>>(a.at(3), "argument 3");
        const auto offset = arg<std::int64_t>(a, 4);
        // Checked before the permission, so the missing EEPROM is reported first. It also means
        // that moduleBytes below cannot return null.
        if(description_.moduleEepromSize.count(socket) == 0) return failed(noEeprom(socket));
        if(!protectedPermission) return failed("Raw EEPROM writes need the protected permission");
        std::vector<std::uint8_t>* raw = moduleBytes(socket);
        if(offset < 0 || static_cast<std::uint64_t>(offset) + bytes.size() > raw->size()) return failed("Write outside the EEPROM");
        // The range check above covers the whole block, so a write is done in full or not at all
        // and does not grow the area.
        std::copy(bytes.begin(), bytes.end(), raw->begin() + offset);
        return ok();
    });
}

void DeviceSettings::registerCommands(CallTable& calls) {
    calls.command("describe", [this](const json& request, json& reply) {
        // The overrides go over the built-in default, not over the description in use, so two
        // "describe" commands do not add up. Loading happens before the lock is taken: a
        // description that does not read throws with the device unchanged, and the parsing holds
        // up no other call.
        Description next = loadDescription(request.at("description"));
        {
            Guard guard(lock_.mutex);
            // Replaces the calibrations and the revision together with the rest, so records stored
            // in the device's own areas since the last description are gone.
            description_ = std::move(next);
            reply["description"] = description_.json;
        }
        // Called after the guard's block has ended: std::mutex is not recursive, so anything in
        // the restart that took this lock would block for good.
        link_.restartDiscovery();
    });
    calls.command("description", [this](const json&, json& reply) {
        Guard guard(lock_.mutex);
        // Copied under the lock, so a "describe" on another client cannot change it halfway. It is
        // the description as loaded; calibrations set since then do not show in it.
        reply["description"] = description_.json;
    });
}

}  // namespace emulator
}  // namespace zel
