// The device's remote operations: information and status queries, cameras and stereo pairs, settings,
// frame sync, strobe and IR, and the IMU firmware update.
#include <algorithm>
#include <cctype>

#include "DeviceImpl.hpp"
#include "StereoPairCalculator.hpp"
#include "zelvio/device/CameraFeatures.hpp"
#include "zelvio/device/DeviceStatusJson.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/utility/Telemetry.hpp"

namespace zel {

// ---- what the host already knows ----

DeviceInfo DeviceBase::getDeviceInfo() const {
    std::lock_guard<std::mutex> lock(pimpl->deviceInfoMtx);
    return pimpl->deviceInfo;
}

Platform DeviceBase::getPlatform() const {
    switch(getDeviceInfo().platform) {
        case X_LINK_MYRIAD_X:
            return Platform::QEL2;
        case X_LINK_QEL3:
            return Platform::QEL3;
        case X_LINK_QEL4:
            return Platform::QEL4;
        default:
            throw std::runtime_error("Unknown platform");
    }
}

std::string DeviceBase::getPlatformAsString() const {
    return platform2string(getPlatform());
}

XLinkProtocol_t DeviceBase::getProtocol() const {
    return getDeviceInfo().protocol;
}

DeviceState DeviceBase::getDeviceState() const {
    return pimpl->deviceState;
}

std::optional<Version> DeviceBase::getBootloaderVersion() {
    return pimpl->bootloaderVersion;
}

XLinkConnection::ProfilingData DeviceBase::getProfilingData() {
    auto link = pimpl->connection;
    if(!link) throw std::runtime_error("Couldn't retrieve profiling data");
    return link->getProfilingData();
}

std::shared_ptr<XLinkConnection> DeviceBase::getConnection() {
    auto link = std::atomic_load(&pimpl->connection);
    if(!link || link->isClosed()) return nullptr;
    return link;
}

XLinkConnection::ProfilingData DeviceBase::getGlobalProfilingData() {
    return XLinkConnection::getGlobalProfilingData();
}

bool isLoopbackHost(std::string host) {
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if(host == "localhost" || host == "::1" || host == "[::1]") return true;
    return host.rfind("127.", 0) == 0;
}

// ---- what the device answers ----

namespace {

Version versionOrZero(const std::string& text) {
    try {
        return Version(text);
    } catch(const std::exception&) {
        return Version(0, 0, 0);
    }
}

}  // namespace

std::string DeviceBase::getMxId() {
    return pimpl->rpcCallChecked<std::string>("getMxId");
}

std::string DeviceBase::getDeviceId() {
    return pimpl->rpcCallChecked<std::string>("getMxId");
}

std::string DeviceBase::getConnectedIMU() {
    return pimpl->rpcCallChecked<std::string>("getConnectedIMU");
}

Version DeviceBase::getIMUFirmwareVersion() {
    return versionOrZero(pimpl->rpcCallChecked<std::string>("getIMUFirmwareVersion"));
}

Version DeviceBase::getEmbeddedIMUFirmwareVersion() {
    return versionOrZero(pimpl->rpcCallChecked<std::string>("getEmbeddedIMUFirmwareVersion"));
}

std::string DeviceBase::getOSVersion() {
    return pimpl->rpcCallChecked<std::string>("getOSVersion");
}

bool DeviceBase::isNeuralDepthSupported() {
    return pimpl->rpcCallChecked<bool>("isNeuralDepthSupported");
}

bool DeviceBase::hasGPU() {
    if(getPlatform() != Platform::QEL4) return false;
    return pimpl->rpcCallChecked<bool>("hasGPU");
}

bool DeviceBase::isGpuStereoSupported() {
    return hasGPU();
}

ExternalFrameSyncRole DeviceBase::getExternalFrameSyncRole() {
    return pimpl->rpcCallChecked<ExternalFrameSyncRole>("getExternalFrameSyncRole");
}

std::tuple<bool, float> DeviceBase::getIMUFirmwareUpdateStatus() {
    return pimpl->rpcCallChecked<std::tuple<bool, float>>("getIMUFirmwareUpdateStatus");
}

MemoryInfo DeviceBase::getDdrMemoryUsage() {
    return pimpl->rpcCallChecked<MemoryInfo>("getDdrUsage");
}

MemoryInfo DeviceBase::getCmxMemoryUsage() {
    return pimpl->rpcCallChecked<MemoryInfo>("getCmxUsage");
}

MemoryInfo DeviceBase::getLeonCssHeapUsage() {
    return pimpl->rpcCallChecked<MemoryInfo>("getLeonCssHeapUsage");
}

MemoryInfo DeviceBase::getLeonMssHeapUsage() {
    return pimpl->rpcCallChecked<MemoryInfo>("getLeonMssHeapUsage");
}

ChipTemperature DeviceBase::getChipTemperature() {
    return pimpl->rpcCallChecked<ChipTemperature>("getChipTemperature");
}

CpuUsage DeviceBase::getLeonCssCpuUsage() {
    return pimpl->rpcCallChecked<CpuUsage>("getLeonCssCpuUsage");
}

CpuUsage DeviceBase::getLeonMssCpuUsage() {
    return pimpl->rpcCallChecked<CpuUsage>("getLeonMssCpuUsage");
}

std::int64_t DeviceBase::getProcessMemoryUsage() {
    return pimpl->rpcCallChecked<std::int64_t>("getProcessMemoryUsage");
}

UsbSpeed DeviceBase::getUsbSpeed() {
    return pimpl->rpcCallChecked<UsbSpeed>("getUsbSpeed");
}

std::unordered_map<CameraBoardSocket, std::string> DeviceBase::getCameraSensorNames() {
    return pimpl->rpcCallChecked<std::unordered_map<CameraBoardSocket, std::string>>("getCameraSensorNames");
}

std::unique_ptr<CrashDump> DeviceBase::getState() {
    if(getPlatform() != Platform::QEL2) throw std::runtime_error("getState is currently supported only on QEL2");
    auto dump = getCrashDump(false);
    auto* qel2 = dynamic_cast<CrashDumpQEL2*>(dump.get());
    if(qel2 == nullptr) throw std::runtime_error("Failed to retrieve QEL2 state");
    qel2->crashReports = pimpl->rpcCall("getState").as<nlohmann::json>().get<CrashDumpQEL2::CrashReportCollection>();
    try {
        pimpl->rpcCall("clearCrashDump");
    } catch(const std::exception& e) {
        pimpl->logger->warn("Failed to clear crash dump after getState(): {}", e.what());
    }
    return dump;
}

// ---- cameras ----

std::vector<CameraBoardSocket> DeviceBase::getConnectedCameras() {
    return pimpl->rpcCallChecked<std::vector<CameraBoardSocket>>("getConnectedCameras");
}

std::vector<CameraBoardSocket> DeviceBase::getConnectedCameras(CameraSensorType type) {
    std::vector<CameraBoardSocket> sockets;
    for(const auto& camera : getConnectedCameraFeatures()) {
        if(std::find(camera.supportedTypes.begin(), camera.supportedTypes.end(), type) != camera.supportedTypes.end()) sockets.push_back(camera.socket);
    }
    return sockets;
}

std::vector<ConnectionInterface> DeviceBase::getConnectionInterfaces() {
    return pimpl->rpcCallChecked<std::vector<ConnectionInterface>>("getConnectionInterfaces");
}

std::vector<CameraFeatures> DeviceBase::getConnectedCameraFeatures() {
    return pimpl->rpcCallChecked<std::vector<CameraFeatures>>("getConnectedCameraFeatures");
}

std::vector<DeviceModelZoo> DeviceBase::getSupportedDeviceModels() {
    return pimpl->rpcCallChecked<std::vector<DeviceModelZoo>>("getSupportedDeviceModels");
}

std::vector<std::tuple<std::string, int, int>> DeviceBase::getIrDrivers() {
    return pimpl->rpcCallChecked<std::vector<std::tuple<std::string, int, int>>>("getIrDrivers");
}

std::vector<StereoPair> DeviceBase::getStereoPairs() {
    CalibrationHandler calibration{EepromData{}};
    try {
        calibration = getCalibration();
        if(calibration.getEepromData().cameraData.empty()) throw std::runtime_error("No camera data found.");
    } catch(const std::exception&) {
        try {
            calibration = readFactoryCalibration();
        } catch(const std::exception&) {
            pimpl->logger->info("No calibration found.");
            return {};
        }
    }
    try {
        return detail::StereoPairCalculator::find(calibration, getConnectedCameraFeatures());
    } catch(const std::exception&) {
        pimpl->logger->warn("No stereo pairs found: check calibration.");
        return {};
    }
}

std::vector<StereoPair> DeviceBase::getAvailableStereoPairs() {
    return getStereoPairs();
}

void DeviceBase::overrideCameraFeatures(const std::vector<CameraFeatures>& features, const std::string& imuName) {
    pimpl->rpcCall("overrideCameraFeatures", features, imuName);
}

void DeviceBase::setCameraTuningBlob(const std::string& reference, std::uint32_t size) {
    pimpl->rpcCall("setCameraTuningBlob", reference, size);
}

void DeviceBase::setCameraSocketTuningBlobs(const std::unordered_map<CameraBoardSocket, std::pair<std::string, std::uint32_t>>& blobs) {
    pimpl->rpcCall("setCameraSocketTuningBlobs", blobs);
}

void DeviceBase::setCameraSocketTuningBlob(CameraBoardSocket socket, const std::string& reference, std::uint32_t size) {
    setCameraSocketTuningBlobs({{socket, {reference, size}}});
}

// ---- settings ----

void DeviceBase::setXLinkChunkSize(int sizeBytes) {
    pimpl->rpcCallCheckedVoid("setXLinkChunkSize", sizeBytes);
}

int DeviceBase::getXLinkChunkSize() {
    return pimpl->rpcCallChecked<int>("getXLinkChunkSize");
}

void DeviceBase::setSippBufferSize(int sizeBytes) {
    pimpl->rpcCall("setSippBufferSize", sizeBytes);
}

void DeviceBase::setSippDmaBufferSize(int sizeBytes) {
    pimpl->rpcCall("setSippDmaBufferSize", sizeBytes);
}

void DeviceBase::setXLinkRateLimit(int maxRateBytesPerSecond, int burstSize, int waitUs) {
    pimpl->rpcCall("setXLinkRateLimit", maxRateBytesPerSecond, burstSize, waitUs);
}

void DeviceBase::setTimesync(std::chrono::milliseconds period, int numSamples, bool random) {
    if(period < std::chrono::milliseconds(10)) throw std::invalid_argument("Period must be greater or equal than 10ms");
    pimpl->rpcCallCheckedVoid("setTimesync", static_cast<std::int64_t>(period.count()), static_cast<std::int64_t>(numSamples), random);
}

void DeviceBase::setTimesync(bool enable) {
    if(enable) {
        setTimesync(std::chrono::milliseconds(5000), 10, true);
    } else {
        setTimesync(std::chrono::milliseconds(1000), 0, false);
    }
}

void DeviceBase::setSystemInformationLoggingRate(float rateHz) {
    pimpl->rpcCallCheckedVoid("setSystemInformationLoggingRate", rateHz);
}

float DeviceBase::getSystemInformationLoggingRate() {
    return pimpl->rpcCallChecked<float>("getSystemInformationLoggingRate");
}

DeviceProperties DeviceBase::getProperties() {
    return pimpl->rpcCall("getProperties").as<DeviceProperties>();
}

// ---- frame sync, strobe and IR ----

std::tuple<bool, std::string> DeviceBase::setExternalFrameSyncRole(ExternalFrameSyncRole role) {
    return pimpl->rpcCallChecked<std::tuple<bool, std::string>>("setExternalFrameSyncRole", role);
}

std::tuple<bool, std::string> DeviceBase::setExternalStrobeRelativeLimits(float min, float max) {
    return pimpl->rpcCallChecked<std::tuple<bool, std::string>>("setExternalStrobeRelativeLimits", min, max);
}

void DeviceBase::setExternalStrobeEnable(bool enable) {
    pimpl->rpcCallCheckedVoid("setExternalStrobeEnable", enable);
}

void DeviceBase::setExternalStrobeEnable(CameraBoardSocket exposureMaster) {
    pimpl->rpcCallCheckedVoid("setExternalStrobeEnableExposureMaster", exposureMaster);
}

bool DeviceBase::setIrLaserDotProjectorIntensity(float intensity, int mask) {
    const bool result = pimpl->rpcCallChecked<bool>("setIrLaserDotProjectorBrightness", intensity, mask, true);
    pimpl->telemetryEvent("zelvio_ir_intensity", {{"value", static_cast<double>(intensity)}});
    return result;
}

bool DeviceBase::setIrFloodLightIntensity(float intensity, int mask) {
    const bool result = pimpl->rpcCallChecked<bool>("setIrFloodLightBrightness", intensity, mask, true);
    pimpl->telemetryEvent("zelvio_flood_intensity", {{"value", static_cast<double>(intensity)}});
    return result;
}

bool DeviceBase::startIMUFirmwareUpdate(bool forceUpdate) {
    return pimpl->rpcCallChecked<bool>("startIMUFirmwareUpdate", forceUpdate);
}

}  // namespace zel
