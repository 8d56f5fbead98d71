// The emulated device's settings and calibration areas: what the host stores with one call and
// reads back with another, kept across links like a running device keeps them, and the
// information calls answered from the device's description.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "CallTable.hpp"
#include "Description.hpp"
#include "LinkServer.hpp"
#include "zelvio/LogLevel.hpp"

namespace zel {
namespace emulator {

class DeviceSettings {
   public:
    DeviceSettings(DeviceLock& lock, Description description, LinkServer& link);
    void registerCalls(CallTable& calls);

    // With the lock held:
    const Description& description() const {
        return description_;
    }
    LogLevel logLevel() const {
        return logLevel_;
    }
    /// The level that node `nodeId`'s records pass: its own when the host set one, else the device's.
    LogLevel logLevelOf(std::int64_t nodeId) const;
    /// Time-sync probes: every periodMs, samples probes, the period jittered when random.
    struct Timesync {
        std::int64_t periodMs = 0;
        int samples = 0;
        bool random = false;
    };
    const Timesync& timesync() const {
        return timesync_;
    }
    float systemInfoRate() const {
        return systemInfoRate_;
    }
    /// How long the device waits for a watchdog ping: the boot configuration's, else the description's.
    std::uint32_t watchdogTimeoutMs() const;
    void status(nlohmann::json& status) const;
    /// The calibration in use from now on (none when empty): a new revision.
    void setRunningCalibration(std::optional<EepromData> calibration);
    /// The calibration in use for a capture at `when`: the last one set before that moment (of the
    /// revisions of the last seconds; a capture older than those takes the oldest kept).
    CalibrationState calibrationAt(std::chrono::steady_clock::time_point when) const;
    std::uint32_t revisionAt(std::chrono::steady_clock::time_point when) const;
    /// Stores a calibration in the device's own user area, as a flash does.
    void storeUserCalibration(EepromData calibration);

   private:
    void registerSettings(CallTable& calls);
    void registerExternalSync(CallTable& calls);
    void registerInformation(CallTable& calls);
    void registerCalibration(CallTable& calls);
    void registerModuleEeprom(CallTable& calls);
    void registerCommands(CallTable& calls);
    /// Lets the nodes' records down to the lowest level now set reach the log stream's filter.
    void passNodeRecords() const;

    DeviceLock& lock_;
    LinkServer& link_;

    // A revision the host replaced, and when: a capture due before then still uses it.
    struct Superseded {
        CalibrationState state;
        std::chrono::steady_clock::time_point until;
    };
    const Superseded* supersededAt(std::chrono::steady_clock::time_point when) const;

    // Guarded by the device lock.
    Description description_;
    std::deque<Superseded> superseded_;  // oldest first
    LogLevel logLevel_ = LogLevel::WARN;
    std::map<std::int64_t, LogLevel> nodeLogLevels_;
    Timesync timesync_;
    float systemInfoRate_ = 0.0f;
    std::int32_t xlinkChunkSize_ = 64 * 1024;
    std::optional<std::vector<CameraFeatures>> featureOverrides_;
    std::string featureOverrideSource_;
    float floodIntensity_ = 0.0f;
    float dotIntensity_ = 0.0f;
    std::int32_t frameSyncRole_ = -1;
    bool strobeEnabled_ = false;
    std::pair<float, float> strobeLimits_{0.0f, 1.0f};
    bool crashDumpEnabled_ = false;
    bool irPowerOverride_ = false;
    std::optional<nlohmann::json> properties_;
    std::optional<nlohmann::json> multiDeviceCalibration_;
    std::pair<bool, float> imuUpdateStatus_{false, 0.0f};
    std::map<CameraBoardSocket, std::optional<EepromData>> moduleUser_;
    std::map<CameraBoardSocket, std::optional<EepromData>> moduleFactory_;
    std::map<CameraBoardSocket, std::vector<std::uint8_t>> moduleRaw_;
};

}  // namespace emulator
}  // namespace zel
