// Crash-dump records of a device: what a crashed firmware leaves behind for the host to collect.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/common/Platform.hpp"

namespace zel {

class CrashDump {
   public:
    virtual ~CrashDump() = default;
    virtual Platform getPlatform() const = 0;

    // What the collector knew when it fetched the dump.
    std::string deviceId;
    std::string libraryVersion;
    std::string deviceVersion;
    std::string bootloaderVersion;
    std::int64_t crashdumpTimestamp = 0;
};

class CrashDumpQEL2 : public CrashDump {
   public:
    /// Everything one QEL2 device delivers; each report is kept as the device's JSON object.
    struct CrashReportCollection {
        std::vector<nlohmann::json> crashReports;
        std::string zelvioCommitHash;
        std::string deviceId;
    };

    Platform getPlatform() const override {
        return Platform::QEL2;
    }

    CrashReportCollection crashReports;
};

class CrashDumpQEL4 : public CrashDump {
   public:
    Platform getPlatform() const override {
        return Platform::QEL4;
    }

    /// The compressed archive the device's gate kept.
    std::vector<std::uint8_t> data;
};

/// Reads {"crashReports": [...], "zelvioCommitHash": text, "deviceId": text}; every key is required.
void from_json(const nlohmann::json& j, CrashDumpQEL2::CrashReportCollection& collection);
void to_json(nlohmann::json& j, const CrashDumpQEL2::CrashReportCollection& collection);

}  // namespace zel
