// Collecting a device's crash dump: the QEL2 reports over the device's calls, the QEL4 core dump
// through its gate, then the library's identity stamped on the record.
#include "zelvio/device/CrashDumpManager.hpp"

#include <chrono>
#include <ctime>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "DeviceImpl.hpp"
#include "utility/EmbeddedFiles.hpp"
#include "utility/InitializationDetail.hpp"
#include "zelvio/LibraryVersion.hpp"
#include "zelvio/utility/Platform.hpp"

namespace zel {

namespace {

// The QEL3 firmware package is not carried by this build, so its version stays empty.
constexpr const char* kCarriedQel3Version = "";

// The system clock in whole seconds, in local time, "%Y-%m-%d %H:%M:%S".
std::string localTimestamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

void setMetadata(CrashDump& dump, const DeviceInfo& info) {
    dump.zelvioVersion = LIBRARY_VERSION;
    dump.zelvioVersionMajor = std::to_string(build::VERSION_MAJOR);
    dump.zelvioVersionMinor = std::to_string(build::VERSION_MINOR);
    dump.zelvioVersionPatch = std::to_string(build::VERSION_PATCH);
    dump.zelvioVersionPreReleaseType = "";
    dump.zelvioVersionPreReleaseVersion = "0";
    dump.zelvioBuildDatetime = detail::buildDateTime();
    dump.zelvioCommitHash = build::commitHash();
    dump.zelvioCommitDatetime = build::commitDateTime();
    dump.zelvioDeviceVersion = embedded::DeviceFirmwareCommit;
    dump.zelvioBootloaderVersion = embedded::BootloaderVersion;
    dump.zelvioDeviceQEL3Version = kCarriedQel3Version;
    dump.zelvioDeviceQEL4Version = std::string("0.0.1+") + embedded::DeviceQel4Commit;
    dump.osPlatform = platform::getOSPlatform();
    dump.deviceId = info.getDeviceId();
    dump.crashdumpTimestamp = localTimestamp();
}

}  // namespace

CrashDumpManager::CrashDumpManager(DeviceBase* device) : device_(device) {
    if(device_ == nullptr) throw std::invalid_argument("Device pointer cannot be null");
}

CrashDumpManager::CrashDumpManager(CrashDumpManager&& other) noexcept : device_(other.device_) {
    other.device_ = nullptr;
}

CrashDumpManager& CrashDumpManager::operator=(CrashDumpManager&& other) noexcept {
    if(this != &other) {
        device_ = other.device_;
        other.device_ = nullptr;
    }
    return *this;
}

bool CrashDumpManager::hasCrashDump() {
    return device_->hasCrashDump();
}

std::unique_ptr<CrashDump> CrashDumpManager::collectCrashDump(bool clearCrashDump) {
    std::unique_ptr<CrashDump> dump;
    switch(device_->getPlatform()) {
        case Platform::QEL2:
            dump = collectDumpQEL2(clearCrashDump);
            break;
        case Platform::QEL3:
            throw std::runtime_error("QEL3 crash dumps are not supported!");
        case Platform::QEL4:
            dump = collectDumpQEL4();
            break;
    }
    if(!dump) throw std::runtime_error("Unsupported platform");
    setMetadata(*dump, device_->getDeviceInfo());
    return dump;
}

std::unique_ptr<CrashDumpQEL2> CrashDumpManager::collectDumpQEL2(bool clearCrashDump) {
    auto dump = std::make_unique<CrashDumpQEL2>();
    // Nothing held: no further call, so nothing is cleared on the device.
    if(!device_->hasCrashDump()) return dump;
    dump->crashReports = device_->getCrashReportCollectionQEL2(clearCrashDump);
    return dump;
}

std::unique_ptr<CrashDumpQEL4> CrashDumpManager::collectDumpQEL4() {
    std::lock_guard<std::recursive_mutex> lock(device_->pimpl->gateMtx);
    DeviceGate* gate = device_->pimpl->gate.get();
    if(gate == nullptr) throw std::runtime_error("QEL4 device has no gate, cannot collect crashdump");
    auto dump = std::make_unique<CrashDumpQEL4>();
    if(auto file = gate->getCrashDump()) {
        dump->data = std::move(file->data);
        dump->originalFilename = std::move(file->filename);
    } else {
        spdlog::warn("QEL4 crash detected but gate returned no crash dump");
    }
    return dump;
}

}  // namespace zel
