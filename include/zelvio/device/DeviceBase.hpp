// One connected camera device: found, booted and connected by its constructor, watched while it runs,
// offering the device's remote operations, and closed once in a fixed order.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelvio/LogLevel.hpp"
#include "zelvio/calibration/CBACalibrationHandler.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/CameraSensorType.hpp"
#include "zelvio/common/ChipTemperature.hpp"
#include "zelvio/common/ConnectionInterface.hpp"
#include "zelvio/common/CpuUsage.hpp"
#include "zelvio/common/DeviceModelZoo.hpp"
#include "zelvio/common/ExternalFrameSyncRole.hpp"
#include "zelvio/common/MemoryInfo.hpp"
#include "zelvio/common/Platform.hpp"
#include "zelvio/common/UsbSpeed.hpp"
#include "zelvio/device/CameraFeatures.hpp"
#include "zelvio/device/CrashDump.hpp"
#include "zelvio/device/DeviceBaseConfig.hpp"
#include "zelvio/device/DeviceInfo.hpp"
#include "zelvio/device/DeviceProperties.hpp"
#include "zelvio/device/DeviceState.hpp"
#include "zelvio/device/HealthCheck.hpp"
#include "zelvio/device/LogMessage.hpp"
#include "zelvio/device/MultiDeviceExtrinsics.hpp"
#include "zelvio/device/PipelineSchema.hpp"
#include "zelvio/device/StereoPair.hpp"
#include "zelvio/device/Version.hpp"
#include "zelvio/device/XLinkConnection.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

class DeviceBase;

/// The side of a pipeline that a device talks to. The pipeline implementation derives from it; a
/// device keeps only a weak reference to the one attached to it.
class DevicePipeline {
   public:
    virtual ~DevicePipeline() = default;
    /// Fills this device's share of the pipeline: schema, asset map and one asset storage buffer.
    virtual void serialize(PipelineSchema& schema,
                           Assets& assets,
                           std::vector<std::uint8_t>& assetStorage,
                           SerializationType type,
                           std::optional<std::string> deviceId) const = 0;
    /// The boot configuration the pipeline wants its device started with.
    virtual DeviceBaseConfig getDeviceConfig() const = 0;
    /// Called on the device's monitor thread; must return promptly.
    virtual void onDeviceStateChanged(DeviceBase* device, DeviceState state) = 0;
    /// After a reconnection: re-binds the host streams to the new link and starts the pipeline on the
    /// device again. An exception counts the reconnection attempt as failed.
    virtual void resetConnections(DeviceBase* device) = 0;
};

/// Milliseconds to wait for an RPC reply (0: no limit): this thread's override when set, else
/// ZELVIO_RPC_READ_TIMEOUT, else 0 under ZELVIO_DEBUGGER, else 10000.
std::uint32_t getRPCReadTimeout();
/// Milliseconds allowed for writing an RPC request (ZELVIO_RPC_WRITE_TIMEOUT, default 0: no limit).
std::uint32_t getRPCWriteTimeout();
/// This thread's replacement of the RPC read time-out; whoever sets it puts the old value back.
extern thread_local std::optional<std::uint32_t> rpcReadTimeoutOverride;

/// Crash-dump collection time-out in ms for a protocol: ZELVIO_CRASHDUMP_TIMEOUT, else 13000 on
/// TCP/IP links and 10500 on the others.
int getCrashdumpTimeout(XLinkProtocol_t protocol);
/// False when ZELVIO_CRASHDUMP is "0" or ZELVIO_CRASHDUMP_TIMEOUT is 0 or less.
bool isCrashDumpCollectionEnabled();
/// "localhost", "::1", "[::1]" (any letter case) or a text beginning with "127.".
bool isLoopbackHost(std::string host);
/// Writes `data` to `fileName` inside `folder` (a new private temporary folder when empty); the
/// written file's path, or nothing when it could not be written.
std::optional<std::string> saveFileToTemporaryDirectory(std::vector<std::uint8_t> data, std::string fileName, std::filesystem::path folder = {});

class DeviceBase {
   public:
    using Config = DeviceBaseConfig;

    enum class ReconnectionStatus : std::int32_t { SUCCESSFUL = 0, ATTEMPTING = 1, UNSUCCESSFUL = 2 };

    static constexpr std::chrono::seconds DEFAULT_SEARCH_TIME{10};
    static constexpr UsbSpeed DEFAULT_USB_SPEED{UsbSpeed::SUPER};
    static constexpr std::chrono::milliseconds DEFAULT_TIMESYNC_PERIOD{5000};
    static constexpr int DEFAULT_TIMESYNC_NUM_SAMPLES = 10;
    static constexpr bool DEFAULT_TIMESYNC_RANDOM = true;
    static constexpr float DEFAULT_SYSTEM_INFORMATION_LOGGING_RATE_HZ = 1.0f;

    // Every constructor returns only with the device running; any failure leaves it as an
    // exception, after every thread it had started is stopped and joined.
    DeviceBase();
    explicit DeviceBase(UsbSpeed maxUsbSpeed);
    explicit DeviceBase(const DeviceInfo& devInfo);
    DeviceBase(const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed);
    explicit DeviceBase(std::string nameOrDeviceId);
    DeviceBase(std::string nameOrDeviceId, UsbSpeed maxUsbSpeed);
    DeviceBase(const DeviceInfo& devInfo, const std::filesystem::path& firmwarePath);
    explicit DeviceBase(const Config& config);
    DeviceBase(const Config& config, const std::filesystem::path& firmwarePath);
    DeviceBase(const Config& config, const DeviceInfo& devInfo);
    DeviceBase(const Config& config, UsbSpeed maxUsbSpeed);
    DeviceBase(const Config& config, const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed);
    DeviceBase(const Config& config, const DeviceInfo& devInfo, const std::filesystem::path& firmwarePath, bool dumpOnly = false);

    /// Closes the device; never throws.
    virtual ~DeviceBase();

    DeviceBase(const DeviceBase&) = delete;
    DeviceBase& operator=(const DeviceBase&) = delete;

    static std::vector<std::uint8_t> getEmbeddedDeviceBinary(bool usb2Mode, OpenVINO::Version version = OpenVINO::VERSION_UNIVERSAL);
    static std::vector<std::uint8_t> getEmbeddedDeviceBinary(Config config);

    // Device search and selection.
    static std::chrono::milliseconds getDefaultSearchTime();
    static std::vector<DeviceInfo> getAllConnectedDevices();
    static std::vector<DeviceInfo> getAllAvailableDevices();
    static std::tuple<bool, DeviceInfo> getFirstAvailableDevice(bool skipInvalidDevice = true);
    static std::tuple<bool, DeviceInfo> getAnyAvailableDevice(std::chrono::milliseconds timeout, const std::function<void()>& callback);
    static std::tuple<bool, DeviceInfo> getAnyAvailableDevice(std::chrono::milliseconds timeout);
    static std::tuple<bool, DeviceInfo> getAnyAvailableDevice();
    static std::tuple<bool, DeviceInfo> getDeviceById(const std::string& deviceId);
    static std::tuple<bool, DeviceInfo> getDeviceByIdOrName(const std::string& idOrName);
    static std::optional<bool> isInSetupMode(const std::string& idOrName);

    /// Runs the device health check on the device `info` names (the check connects a device of its
    /// own); `stopRequested` is asked between the stages and ends the check early when it returns true.
    static HealthCheckMetrics performHealthCheck(const DeviceInfo& info, const HealthCheckConfig& config);
    static HealthCheckMetrics performHealthCheck(const DeviceInfo& info, const HealthCheckConfig& config, const std::function<bool()>& stopRequested);

    // Pipeline on the device.
    bool startPipeline(const DevicePipeline& pipeline);
    /// The same with the device's share already serialized.
    bool startPipeline(const PipelineSchema& schema, const Assets& assets, const std::vector<std::uint8_t>& assetStorage);
    /// startPipeline that closes the device when the start fails, then rethrows.
    bool tryStartPipeline(const DevicePipeline& pipeline);
    bool isPipelineRunning();
    void setMultiDeviceCalibration(const std::optional<std::vector<MultiDeviceExtrinsics>>& extrinsics);
    /// The pipeline told about state changes and asked to re-bind after a reconnection. The device
    /// keeps this object, so one that owns the device must refer to its pipeline weakly.
    void setAttachedPipeline(std::shared_ptr<DevicePipeline> pipeline);

    // Link loss and close.
    /// Reconnection attempts after a link loss (0 disables reconnection) and who hears about them.
    void setMaxReconnectionAttempts(int maxAttempts, std::function<void(ReconnectionStatus)> callback = {});
    /// True after close, while the link is lost, and once reconnection has given up.
    bool isClosed() const;
    /// Idempotent; callable from any thread, the device's own monitor thread included.
    void close();

    // Crash dumps.
    void registerCrashdumpCallback(std::function<void(std::shared_ptr<CrashDump>)> callback);
    void removeCrashdumpCallback();
    std::unique_ptr<CrashDump> getCrashDump(bool clearCrashDump = true);
    bool hasCrashDump();
    bool hasCrashed() const;
    CrashDumpQEL2::CrashReportCollection getCrashReportCollectionQEL2(bool clearCrashDump);
    /// Asks the firmware to crash; only with ZELVIO_CRASH_DEVICE=1.
    void crashDevice();

    // Device log.
    int addLogCallback(const std::function<void(LogMessage)>& callback);
    bool removeLogCallback(int callbackId);
    void setLogLevel(LogLevel level);
    LogLevel getLogLevel();
    void setNodeLogLevel(std::int64_t nodeId, LogLevel level);
    LogLevel getNodeLogLevel(std::int64_t nodeId);
    /// Level of the host-side printing of device records; callbacks receive every record.
    void setLogOutputLevel(LogLevel level);
    LogLevel getLogOutputLevel();

    // Usage telemetry ids.
    std::optional<std::string> getActiveTelemetryPipelineId() const;
    void setActiveTelemetryPipelineId(std::string id);
    std::string getTemporaryTelemetryDeviceId() const;

    // What the host knows without asking the device.
    DeviceInfo getDeviceInfo() const;
    Platform getPlatform() const;
    std::string getPlatformAsString() const;
    XLinkProtocol_t getProtocol() const;
    DeviceState getDeviceState() const;
    std::optional<Version> getBootloaderVersion();
    XLinkConnection::ProfilingData getProfilingData();
    /// The current link, for the pipeline's stream nodes; empty once it is closed.
    std::shared_ptr<XLinkConnection> getConnection();
    static XLinkConnection::ProfilingData getGlobalProfilingData();

    // What the device answers.
    std::string getMxId();
    std::string getDeviceId();
    std::string getConnectedIMU();
    Version getIMUFirmwareVersion();
    Version getEmbeddedIMUFirmwareVersion();
    std::string getOSVersion();
    bool isNeuralDepthSupported();
    bool hasGPU();
    bool isGpuStereoSupported();
    ExternalFrameSyncRole getExternalFrameSyncRole();
    std::tuple<bool, float> getIMUFirmwareUpdateStatus();
    MemoryInfo getDdrMemoryUsage();
    MemoryInfo getCmxMemoryUsage();
    MemoryInfo getLeonCssHeapUsage();
    MemoryInfo getLeonMssHeapUsage();
    ChipTemperature getChipTemperature();
    CpuUsage getLeonCssCpuUsage();
    CpuUsage getLeonMssCpuUsage();
    std::int64_t getProcessMemoryUsage();
    UsbSpeed getUsbSpeed();
    std::unordered_map<CameraBoardSocket, std::string> getCameraSensorNames();
    /// QEL2 only: the processors' state as a crash-dump record.
    std::unique_ptr<CrashDump> getState();

    // Cameras.
    std::vector<CameraBoardSocket> getConnectedCameras();
    std::vector<CameraBoardSocket> getConnectedCameras(CameraSensorType type);
    std::vector<ConnectionInterface> getConnectionInterfaces();
    std::vector<CameraFeatures> getConnectedCameraFeatures();
    std::vector<DeviceModelZoo> getSupportedDeviceModels();
    std::vector<std::tuple<std::string, int, int>> getIrDrivers();
    /// Never throws: an empty list when there is no calibration or no pair.
    std::vector<StereoPair> getStereoPairs();
    std::vector<StereoPair> getAvailableStereoPairs();
    void overrideCameraFeatures(const std::vector<CameraFeatures>& features, const std::string& imuName);
    void mockCameraFeatures(const std::filesystem::path& replayPath);
    void setCameraTuningBlob(const std::string& reference, std::uint32_t size);
    void setCameraSocketTuningBlobs(const std::unordered_map<CameraBoardSocket, std::pair<std::string, std::uint32_t>>& blobs);
    void setCameraSocketTuningBlob(CameraBoardSocket socket, const std::string& reference, std::uint32_t size);

    // Calibration storage of the device.
    bool isCalibrationAvailable();
    CalibrationHandler getCalibration();
    std::shared_ptr<CalibrationHandler> tryGetCalibration();
    void setCalibration(const std::optional<EepromData>& calibration);
    void setCalibration(const CalibrationHandler& calibration);
    void setProperties(const DeviceProperties& properties);
    CalibrationHandler readCalibration2();
    CalibrationHandler readCalibration();
    CalibrationHandler readCalibrationOrDefault();
    CalibrationHandler readFactoryCalibration();
    CalibrationHandler readFactoryCalibrationOrDefault();
    std::vector<std::uint8_t> readCalibrationRaw();
    std::vector<std::uint8_t> readFactoryCalibrationRaw();
    bool isEepromAvailable();
    void factoryResetCalibration();
    void flashCalibration(const CalibrationHandler& calibration);
    bool tryFlashCalibration(const CalibrationHandler& calibration);
    void flashFactoryCalibration(const CalibrationHandler& calibration);
    void flashEepromClear();
    void flashFactoryEepromClear();
    std::string getProductName();
    std::string getDeviceName();

    // Calibration storage of a camera module on one socket.
    bool isCBAEepromAvailable(CameraBoardSocket socket);
    void factoryResetCBACalibration(CameraBoardSocket socket);
    CBACalibrationHandler readCBACalibration2(CameraBoardSocket socket);
    CBACalibrationHandler readCBACalibration(CameraBoardSocket socket);
    CBACalibrationHandler readCBACalibrationOrDefault(CameraBoardSocket socket);
    CBACalibrationHandler readFactoryCBACalibration(CameraBoardSocket socket);
    CBACalibrationHandler readFactoryCBACalibrationOrDefault(CameraBoardSocket socket);
    void flashCBACalibration(const CBACalibrationHandler& calibration, CameraBoardSocket socket);
    bool tryFlashCBACalibration(const CBACalibrationHandler& calibration, CameraBoardSocket socket);
    void flashFactoryCBACalibration(const CBACalibrationHandler& calibration, CameraBoardSocket socket);
    void flashCBAEepromClear(CameraBoardSocket socket);
    void flashFactoryCBAEepromClear(CameraBoardSocket socket);

    // Device settings.
    void setXLinkChunkSize(int sizeBytes);
    int getXLinkChunkSize();
    void setSippBufferSize(int sizeBytes);
    void setSippDmaBufferSize(int sizeBytes);
    void setXLinkRateLimit(int maxRateBytesPerSecond, int burstSize, int waitUs);
    void setTimesync(std::chrono::milliseconds period, int numSamples, bool random);
    void setTimesync(bool enable);
    void setSystemInformationLoggingRate(float rateHz);
    float getSystemInformationLoggingRate();
    DeviceProperties getProperties();

    // Frame sync, strobe and IR.
    std::tuple<bool, std::string> setExternalFrameSyncRole(ExternalFrameSyncRole role);
    std::tuple<bool, std::string> setExternalStrobeRelativeLimits(float min, float max);
    void setExternalStrobeEnable(bool enable);
    void setExternalStrobeEnable(CameraBoardSocket exposureMaster);
    bool setIrLaserDotProjectorIntensity(float intensity, int mask = -1);
    bool setIrFloodLightIntensity(float intensity, int mask = -1);

    // Raw camera-module EEPROM and IMU firmware.
    std::vector<std::uint8_t> readCcmEepromRaw(CameraBoardSocket socket, int size, int offset);
    void writeCcmEepromRaw(CameraBoardSocket socket, std::vector<std::uint8_t> data, int offset);
    bool startIMUFirmwareUpdate(bool forceUpdate = false);

    struct Impl;

   protected:
    /// For derived classes that finish the start through one of the init forms below.
    struct NoStart {};
    explicit DeviceBase(NoStart);

    virtual bool startPipelineImpl(const PipelineSchema& schema, const Assets& assets, const std::vector<std::uint8_t>& assetStorage);
    virtual void closeImpl();

    void init();
    void init(const std::filesystem::path& firmwarePath);
    void init(const Config& config, const std::filesystem::path& firmwarePath);
    void init(const Config& config, const DeviceInfo& devInfo, const std::filesystem::path& firmwarePath);
    void init(UsbSpeed maxUsbSpeed, const std::filesystem::path& firmwarePath);
    void init(UsbSpeed maxUsbSpeed);
    void init(const DevicePipeline& pipeline, UsbSpeed maxUsbSpeed, const std::filesystem::path& firmwarePath);
    void init(const Config& config, UsbSpeed maxUsbSpeed, const std::filesystem::path& firmwarePath);
    void init(const Config& config, UsbSpeed maxUsbSpeed);
    void init(const Config& config, const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed);

    /// Picks any available device or throws "No available devices".
    void tryGetDevice();

   private:
    // Reaches the gate client of a device started through a gate session.
    friend class CrashDumpManager;
    std::unique_ptr<Impl> pimpl;
};

}  // namespace zel
