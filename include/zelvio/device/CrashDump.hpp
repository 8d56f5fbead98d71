// Crash-dump records of a device: what a crashed firmware leaves behind, with the library's
// identity texts, free extra values, and one gzip-compressed tar file as their stored form.
#pragma once

#include <cstdint>
#include <filesystem>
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
    /// The version of the archive layout.
    virtual std::string getCrashDumpVersion() const = 0;
    /// Writes the archive (gzip-compressed tar), replacing a file at `path`.
    virtual void toTar(const std::filesystem::path& path) const = 0;
    /// Replaces the metadata, `extra` and payload with the archive's. Only the exact member names
    /// are read; the archive may be compressed or not.
    virtual void fromTar(const std::filesystem::path& path) = 0;

    /// The record of the archive's platform class. Throws "Invalid crash dump tar: missing
    /// metadata.json", "Invalid crash dump metadata: missing platform field" or "Unsupported platform
    /// in crash dump: QEL3".
    static std::unique_ptr<CrashDump> load(const std::filesystem::path& path);
    /// `load` of an archive held in memory.
    static std::unique_ptr<CrashDump> fromBytes(const std::vector<std::uint8_t>& bytes);
    /// The archive `toTar` writes, as bytes.
    std::vector<std::uint8_t> toBytes() const;

    /// Sets "platform", "crashdumpVersion" and one key per identity text below.
    void writeMetadata(nlohmann::json& metadata) const;
    /// Sets the identity texts from their keys; a missing or null key gives the empty text, a value
    /// that is no string throws the JSON library's type error.
    void readMetadata(const nlohmann::json& metadata);

    /// The value of `extra` at `key`, inserted as null when absent.
    nlohmann::json& operator[](const std::string& key);
    /// The value of `extra` at an existing `key`; throws the JSON library's out-of-range error.
    const nlohmann::json& operator[](const std::string& key) const;

    // Identity texts, each stored under its own name in metadata.json. The record gives them no
    // meaning: any text is kept and written back unchanged.
    std::string zelvioVersion;
    std::string zelvioVersionMajor;
    std::string zelvioVersionMinor;
    std::string zelvioVersionPatch;
    std::string zelvioVersionPreReleaseType;
    std::string zelvioVersionPreReleaseVersion;
    std::string zelvioVersionBuildInfo;
    std::string zelvioCommitHash;
    std::string zelvioCommitDatetime;
    std::string zelvioBuildDatetime;
    std::string zelvioDeviceVersion;
    std::string zelvioBootloaderVersion;
    std::string zelvioDeviceQEL3Version;
    std::string zelvioDeviceQEL4Version;
    std::string osPlatform;
    std::string crashdumpTimestamp;
    /// Metadata only: never used as a path.
    std::string deviceId;
    /// Anything a caller adds; an empty object in a new record.
    nlohmann::json extra = nlohmann::json::object();
};

class CrashDumpQEL2 : public CrashDump {
   public:
    struct CrashReport {
        /// Set by the firmware; any signed 32-bit value is kept unchanged.
        enum class Processor : std::int32_t { MAIN = 0, AUXILIARY = 1 };

        struct ErrorSourceInfo {
            struct AssertContext {
                std::string fileName;
                std::string functionName;
                std::uint32_t line = 0;
            };
            struct TrapContext {
                std::uint32_t trapNumber = 0;
                std::uint32_t trapAddress = 0;
                std::string trapName;
            };
            AssertContext assertContext;
            TrapContext trapContext;
            std::uint32_t errorId = 0;
        };

        struct ThreadCallstack {
            struct CallstackContext {
                std::uint32_t callSite = 0;
                std::uint32_t calledTarget = 0;
                std::uint32_t framePointer = 0;
                std::string context;
            };
            std::uint32_t threadId = 0;
            std::string threadName;
            std::string threadStatus;
            std::uint32_t stackBottom = 0;
            std::uint32_t stackTop = 0;
            std::uint32_t stackPointer = 0;
            std::uint32_t instructionPointer = 0;
            std::vector<CallstackContext> callStack;
        };

        Processor processor = Processor::MAIN;
        std::string errorSource;
        std::uint32_t crashedThreadId = 0;
        ErrorSourceInfo errorSourceInfo;
        std::vector<ThreadCallstack> threadCallstack;
        std::vector<std::string> prints;
        std::uint64_t uptimeNs = 0;
        std::uint64_t timerRaw = 0;
        std::uint64_t statusFlags = 0;
    };

    /// Everything one QEL2 device delivers, as it delivered it.
    struct CrashReportCollection {
        std::vector<CrashReport> crashReports;
        std::string zelvioCommitHash;
        std::string deviceId;
    };

    CrashDumpQEL2() = default;
    /// Reads the archive at `path`.
    explicit CrashDumpQEL2(const std::filesystem::path& path);

    Platform getPlatform() const override {
        return Platform::QEL2;
    }
    std::string getCrashDumpVersion() const override {
        return "1.0.0";
    }
    void toTar(const std::filesystem::path& path) const override;
    void fromTar(const std::filesystem::path& path) override;

    CrashReportCollection crashReports;
};

class CrashDumpQEL4 : public CrashDump {
   public:
    CrashDumpQEL4() = default;
    /// Reads the archive at `path`.
    explicit CrashDumpQEL4(const std::filesystem::path& path);

    Platform getPlatform() const override {
        return Platform::QEL4;
    }
    std::string getCrashDumpVersion() const override {
        return "1.0.0";
    }
    void toTar(const std::filesystem::path& path) const override;
    void fromTar(const std::filesystem::path& path) override;

    /// The core-dump file the device's gate delivered, unchanged.
    std::vector<std::uint8_t> data;
    /// The name the gate gave that file: metadata only, never used as a path.
    std::string originalFilename;
};

// JSON form of the crash reports: every key is a field name and required when read; unsigned
// fields are numbers (never hexadecimal text), the processor its signed value.
void to_json(nlohmann::json& j, const CrashDumpQEL2::CrashReport& report);
void to_json(nlohmann::json& j, const CrashDumpQEL2::CrashReport::ErrorSourceInfo& info);
void to_json(nlohmann::json& j, const CrashDumpQEL2::CrashReport::ErrorSourceInfo::AssertContext& context);
void to_json(nlohmann::json& j, const CrashDumpQEL2::CrashReport::ErrorSourceInfo::TrapContext& context);
void to_json(nlohmann::json& j, const CrashDumpQEL2::CrashReport::ThreadCallstack& thread);
void to_json(nlohmann::json& j, const CrashDumpQEL2::CrashReport::ThreadCallstack::CallstackContext& frame);
void to_json(nlohmann::json& j, const CrashDumpQEL2::CrashReportCollection& collection);
void from_json(const nlohmann::json& j, CrashDumpQEL2::CrashReport& report);
void from_json(const nlohmann::json& j, CrashDumpQEL2::CrashReport::ErrorSourceInfo& info);
void from_json(const nlohmann::json& j, CrashDumpQEL2::CrashReport::ErrorSourceInfo::AssertContext& context);
void from_json(const nlohmann::json& j, CrashDumpQEL2::CrashReport::ErrorSourceInfo::TrapContext& context);
void from_json(const nlohmann::json& j, CrashDumpQEL2::CrashReport::ThreadCallstack& thread);
void from_json(const nlohmann::json& j, CrashDumpQEL2::CrashReport::ThreadCallstack::CallstackContext& frame);
void from_json(const nlohmann::json& j, CrashDumpQEL2::CrashReportCollection& collection);

}  // namespace zel
