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

/// One connected camera and everything the host can ask of it: search and selection (static), starting a
/// pipeline on it, its log, crash dumps, calibration storage, sensors and settings. Every constructor returns
/// only with the device running; a failure is an exception, after every thread it started has been stopped.
/// Most members are remote calls and throw when the device does not answer.
class DeviceBase {
   public:
    /// The boot configuration a device is started with.
    using Config = DeviceBaseConfig;

    /// What a reconnection attempt after a link loss came to, as told to the setMaxReconnectionAttempts()
    /// callback.
    enum class ReconnectionStatus : std::int32_t { SUCCESSFUL = 0, ATTEMPTING = 1, UNSUCCESSFUL = 2 };

    /// How long the search for a device waits when ZELVIO_SEARCH_TIMEOUT does not say.
    static constexpr std::chrono::seconds DEFAULT_SEARCH_TIME{10};
    /// The fastest USB link the host asks for when nothing else is given.
    static constexpr UsbSpeed DEFAULT_USB_SPEED{UsbSpeed::SUPER};
    /// Time between two clock synchronisations with the device.
    static constexpr std::chrono::milliseconds DEFAULT_TIMESYNC_PERIOD{5000};
    /// Clock samples taken in each synchronisation.
    static constexpr int DEFAULT_TIMESYNC_NUM_SAMPLES = 10;
    /// Whether the synchronisation spreads its samples over random moments.
    static constexpr bool DEFAULT_TIMESYNC_RANDOM = true;
    /// How often the device reports its memory, temperature and CPU use to its log, in reports per second.
    static constexpr float DEFAULT_SYSTEM_INFORMATION_LOGGING_RATE_HZ = 1.0f;

    // Every constructor returns only with the device running; any failure leaves it as an
    // exception, after every thread it had started is stopped and joined.
    /// Opens the first available device (waiting up to the search time) and boots it with the default
    /// configuration.
    DeviceBase();
    /// Opens the first available device, limiting a USB link to `maxUsbSpeed`.
    explicit DeviceBase(UsbSpeed maxUsbSpeed);
    /// Opens the device `devInfo` describes (from a search, or made from a name or address).
    explicit DeviceBase(const DeviceInfo& devInfo);
    /// Opens the device `devInfo` describes, limiting a USB link to `maxUsbSpeed`.
    DeviceBase(const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed);
    /// Opens the device with that id, name or network address.
    explicit DeviceBase(std::string nameOrDeviceId);
    /// Opens the device with that id, name or address, limiting a USB link to `maxUsbSpeed`.
    DeviceBase(std::string nameOrDeviceId, UsbSpeed maxUsbSpeed);
    /// Opens the device `devInfo` describes and boots it with the firmware file at `firmwarePath` instead of
    /// the one this library carries.
    DeviceBase(const DeviceInfo& devInfo, const std::filesystem::path& firmwarePath);
    /// Opens the first available device and boots it with `config` (board settings, log level, link options).
    explicit DeviceBase(const Config& config);
    /// Opens the first available device with `config` and the firmware file at `firmwarePath`.
    DeviceBase(const Config& config, const std::filesystem::path& firmwarePath);
    /// Opens the device `devInfo` describes with `config`.
    DeviceBase(const Config& config, const DeviceInfo& devInfo);
    /// Opens the first available device with `config`, limiting a USB link to `maxUsbSpeed`.
    DeviceBase(const Config& config, UsbSpeed maxUsbSpeed);
    /// Opens the device `devInfo` describes with `config`, limiting a USB link to `maxUsbSpeed`.
    DeviceBase(const Config& config, const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed);
    /// Opens the device `devInfo` describes with `config` and the firmware at `firmwarePath`; with `dumpOnly`
    /// it only collects a waiting crash dump and does not start the device for use.
    DeviceBase(const Config& config, const DeviceInfo& devInfo, const std::filesystem::path& firmwarePath, bool dumpOnly = false);

    /// Closes the device; never throws.
    virtual ~DeviceBase();

    /// A device is one connection: it cannot be copied.
    DeviceBase(const DeviceBase&) = delete;
    /// A device is one connection: it cannot be copied.
    DeviceBase& operator=(const DeviceBase&) = delete;

    /// The firmware this library boots devices with, for a USB 2 or USB 3 link and a model runtime version.
    static std::vector<std::uint8_t> getEmbeddedDeviceBinary(bool usb2Mode, OpenVINO::Version version = OpenVINO::VERSION_UNIVERSAL);
    /// The firmware `config` would boot a device with.
    static std::vector<std::uint8_t> getEmbeddedDeviceBinary(Config config);

    // Device search and selection.
    /// How long a search for a device waits: ZELVIO_SEARCH_TIMEOUT in milliseconds, else 10 s.
    static std::chrono::milliseconds getDefaultSearchTime();
    /// Every device that answers a short search, whatever its state (also those another host has booted).
    static std::vector<DeviceInfo> getAllConnectedDevices();
    /// The devices of a short search that this host can open (those not booted by someone else).
    static std::vector<DeviceInfo> getAllAvailableDevices();
    /// The first device of a short search that can be opened, preferring ones that still need booting; the
    /// bool says whether one was found. `skipInvalidDevice` leaves out devices in an unusable state.
    static std::tuple<bool, DeviceInfo> getFirstAvailableDevice(bool skipInvalidDevice = true);
    /// Searches until a device that can be opened appears or `timeout` passes, calling `callback` after each
    /// round; a device already booted is taken only if nothing else appears.
    static std::tuple<bool, DeviceInfo> getAnyAvailableDevice(std::chrono::milliseconds timeout, const std::function<void()>& callback);
    /// Searches up to `timeout` for a device that can be opened.
    static std::tuple<bool, DeviceInfo> getAnyAvailableDevice(std::chrono::milliseconds timeout);
    /// Searches up to the default search time for a device that can be opened.
    static std::tuple<bool, DeviceInfo> getAnyAvailableDevice();
    /// Looks up the device with that id among the devices this host can boot (not those already booted).
    static std::tuple<bool, DeviceInfo> getDeviceById(const std::string& deviceId);
    /// Looks up a device by id, name or network address, in any state the host can open.
    static std::tuple<bool, DeviceInfo> getDeviceByIdOrName(const std::string& idOrName);
    /// Whether the named network device waits in its setup mode; empty when no such device answers.
    static std::optional<bool> isInSetupMode(const std::string& idOrName);

    /// Runs the device health check on the device `info` names (the check connects a device of its
    /// own); `stopRequested` is asked between the stages and ends the check early when it returns true.
    static HealthCheckMetrics performHealthCheck(const DeviceInfo& info, const HealthCheckConfig& config);
    /// The health check that can be ended early: `stopRequested` is asked between the stages.
    static HealthCheckMetrics performHealthCheck(const DeviceInfo& info, const HealthCheckConfig& config, const std::function<bool()>& stopRequested);

    // Pipeline on the device.
    /// Sends the device's share of `pipeline` and starts it there; false when the device refused it.
    bool startPipeline(const DevicePipeline& pipeline);
    /// The same with the device's share already serialized.
    bool startPipeline(const PipelineSchema& schema, const Assets& assets, const std::vector<std::uint8_t>& assetStorage);
    /// startPipeline that closes the device when the start fails, then rethrows.
    bool tryStartPipeline(const DevicePipeline& pipeline);
    /// Whether the device reports a started pipeline.
    bool isPipelineRunning();
    /// Where this device sits relative to the others, for pipelines that combine several devices.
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
    /// Called with each crash dump collected from this device (after a crash and reboot, or at open).
    void registerCrashdumpCallback(std::function<void(std::shared_ptr<CrashDump>)> callback);
    /// Stops calling the crash-dump callback.
    void removeCrashdumpCallback();
    /// The crash dump the device holds, read over the link; null when it has none. Clears it on the device
    /// unless asked otherwise.
    std::unique_ptr<CrashDump> getCrashDump(bool clearCrashDump = true);
    /// Whether the device holds a crash dump.
    bool hasCrashDump();
    /// Whether the device crashed while this host was connected.
    bool hasCrashed() const;
    /// The crash reports of a QEL2 device, optionally clearing them on the device.
    CrashDumpQEL2::CrashReportCollection getCrashReportCollectionQEL2(bool clearCrashDump);
    /// Asks the firmware to crash; only with ZELVIO_CRASH_DEVICE=1.
    void crashDevice();

    // Device log.
    /// Calls `callback` with every log record the device sends; returns an id for removeLogCallback().
    int addLogCallback(const std::function<void(LogMessage)>& callback);
    /// Removes a log callback; false when the id is unknown.
    bool removeLogCallback(int callbackId);
    /// The least severe level the device's firmware logs.
    void setLogLevel(LogLevel level);
    /// The level the device's firmware logs at.
    LogLevel getLogLevel();
    /// The level one node of the running pipeline logs at, by node id.
    void setNodeLogLevel(std::int64_t nodeId, LogLevel level);
    /// The level one node logs at, by node id.
    LogLevel getNodeLogLevel(std::int64_t nodeId);
    /// Level of the host-side printing of device records; callbacks receive every record.
    void setLogOutputLevel(LogLevel level);
    /// The level the host prints device records at.
    LogLevel getLogOutputLevel();

    // Usage telemetry ids.
    /// The telemetry id of the pipeline last started on this device, if any.
    std::optional<std::string> getActiveTelemetryPipelineId() const;
    /// Sets the telemetry id of the pipeline running on this device.
    void setActiveTelemetryPipelineId(std::string id);
    /// An id for this device in usage reports that does not reveal its serial number.
    std::string getTemporaryTelemetryDeviceId() const;

    // What the host knows without asking the device.
    /// How the device was found: id, name, address, protocol, platform and state.
    DeviceInfo getDeviceInfo() const;
    /// The device's processor generation.
    Platform getPlatform() const;
    /// The device's processor generation as text.
    std::string getPlatformAsString() const;
    /// The link protocol the device is connected through (USB, TCP/IP, shared memory).
    XLinkProtocol_t getProtocol() const;
    /// The device's state as the host last saw it.
    DeviceState getDeviceState() const;
    /// The version of the bootloader that booted the device, when it went through one.
    std::optional<Version> getBootloaderVersion();
    /// Bytes read and written over this device's link since it opened.
    XLinkConnection::ProfilingData getProfilingData();
    /// The current link, for the pipeline's stream nodes; empty once it is closed.
    std::shared_ptr<XLinkConnection> getConnection();
    /// Bytes read and written over every device link of this process.
    static XLinkConnection::ProfilingData getGlobalProfilingData();

    // What the device answers.
    /// The device's serial number (the same as getDeviceId()).
    std::string getMxId();
    /// The device's serial number, unique per device.
    std::string getDeviceId();
    /// The name of the IMU on the device; empty when there is none.
    std::string getConnectedIMU();
    /// The firmware version of the device's IMU.
    Version getIMUFirmwareVersion();
    /// The IMU firmware version this library can update the IMU to.
    Version getEmbeddedIMUFirmwareVersion();
    /// The version of the device's operating system (devices that run one).
    std::string getOSVersion();
    /// Whether the device can run the neural stereo depth node.
    bool isNeuralDepthSupported();
    /// Whether the device has a GPU.
    bool hasGPU();
    /// Whether the device can run the GPU stereo matcher.
    bool isGpuStereoSupported();
    /// Whether the device drives the frame-sync line, follows it, or is alone.
    ExternalFrameSyncRole getExternalFrameSyncRole();
    /// Whether the IMU firmware update has finished, and its progress in percent.
    std::tuple<bool, float> getIMUFirmwareUpdateStatus();
    /// Main memory in use and in total on the device.
    MemoryInfo getDdrMemoryUsage();
    /// On-chip memory in use and in total.
    MemoryInfo getCmxMemoryUsage();
    /// Heap in use and in total of the device's control processor.
    MemoryInfo getLeonCssHeapUsage();
    /// Heap in use and in total of the device's media processor.
    MemoryInfo getLeonMssHeapUsage();
    /// Temperatures of the device's chip, per sensor and on average, in degrees Celsius.
    ChipTemperature getChipTemperature();
    /// CPU load of the device's control processor.
    CpuUsage getLeonCssCpuUsage();
    /// CPU load of the device's media processor.
    CpuUsage getLeonMssCpuUsage();
    /// Memory the firmware's process uses, in bytes, on devices that run an operating system.
    std::int64_t getProcessMemoryUsage();
    /// The speed the device's USB link runs at (UNKNOWN on other links).
    UsbSpeed getUsbSpeed();
    /// The sensor name of each connected camera, by socket.
    std::unordered_map<CameraBoardSocket, std::string> getCameraSensorNames();
    /// QEL2 only: the processors' state as a crash-dump record.
    std::unique_ptr<CrashDump> getState();

    // Cameras.
    /// The sockets with a camera connected.
    std::vector<CameraBoardSocket> getConnectedCameras();
    /// The sockets with a camera of sensor type `type` connected.
    std::vector<CameraBoardSocket> getConnectedCameras(CameraSensorType type);
    /// The interfaces the device offers besides cameras (IMU, Ethernet, USB, GPIO).
    std::vector<ConnectionInterface> getConnectionInterfaces();
    /// For each connected camera: socket, sensor, resolutions, orientation and the types of image it can
    /// give.
    std::vector<CameraFeatures> getConnectedCameraFeatures();
    /// The neural network models the device carries built in.
    std::vector<DeviceModelZoo> getSupportedDeviceModels();
    /// The IR laser and flood-light drivers: name, bus and address.
    std::vector<std::tuple<std::string, int, int>> getIrDrivers();
    /// Never throws: an empty list when there is no calibration or no pair.
    std::vector<StereoPair> getStereoPairs();
    /// The same as getStereoPairs().
    std::vector<StereoPair> getAvailableStereoPairs();
    /// Tells the device to report these cameras and IMU instead of the ones it detects (for replaying a
    /// recording made on another device).
    void overrideCameraFeatures(const std::vector<CameraFeatures>& features, const std::string& imuName);
    /// Reports the cameras recorded in the replay at `replayPath` instead of the ones detected; once per
    /// device.
    void mockCameraFeatures(const std::filesystem::path& replayPath);
    /// Hands the device a camera tuning file for every camera, by its asset reference and size.
    void setCameraTuningBlob(const std::string& reference, std::uint32_t size);
    /// Hands the device camera tuning files per socket, by asset reference and size.
    void setCameraSocketTuningBlobs(const std::unordered_map<CameraBoardSocket, std::pair<std::string, std::uint32_t>>& blobs);
    /// Hands the device a camera tuning file for the camera at `socket`.
    void setCameraSocketTuningBlob(CameraBoardSocket socket, const std::string& reference, std::uint32_t size);

    // Calibration storage of the device.
    /// Whether the device has a calibration to hand to nodes.
    bool isCalibrationAvailable();
    /// The calibration the device's nodes use (read from storage or set by setCalibration()); throws when
    /// there is none.
    CalibrationHandler getCalibration();
    /// The calibration the nodes use, or null when there is none or the device does not answer.
    std::shared_ptr<CalibrationHandler> tryGetCalibration();
    /// Makes the nodes use `calibration` (empty: the stored one) until the device reboots; storage is left as
    /// it is.
    void setCalibration(const std::optional<EepromData>& calibration);
    /// Makes the nodes use `calibration` until the device reboots; storage is left as it is.
    void setCalibration(const CalibrationHandler& calibration);
    /// Replaces the device's pipeline-level settings (calibration, tuning, buffer sizes).
    void setProperties(const DeviceProperties& properties);
    /// Reads the user calibration from the device's storage; throws EepromError when it cannot be read.
    CalibrationHandler readCalibration2();
    /// Reads the user calibration; an empty calibration when it cannot be read.
    CalibrationHandler readCalibration();
    /// Reads the user calibration, or the default calibration of the device's model when it cannot be read.
    CalibrationHandler readCalibrationOrDefault();
    /// Reads the factory calibration; throws when it cannot be read.
    CalibrationHandler readFactoryCalibration();
    /// Reads the factory calibration, or the model's default when it cannot be read.
    CalibrationHandler readFactoryCalibrationOrDefault();
    /// The user calibration area as stored, byte for byte.
    std::vector<std::uint8_t> readCalibrationRaw();
    /// The factory calibration area as stored, byte for byte.
    std::vector<std::uint8_t> readFactoryCalibrationRaw();
    /// Whether the device has calibration storage.
    bool isEepromAvailable();
    /// Replaces the user calibration with the factory one.
    void factoryResetCalibration();
    /// Writes `calibration` to the user calibration area; throws EepromError on failure.
    void flashCalibration(const CalibrationHandler& calibration);
    /// Writes `calibration` to the user calibration area; false on failure.
    bool tryFlashCalibration(const CalibrationHandler& calibration);
    /// Writes `calibration` to the factory area (needs factory access); throws on failure.
    void flashFactoryCalibration(const CalibrationHandler& calibration);
    /// Erases the user calibration area.
    void flashEepromClear();
    /// Erases the factory calibration area (needs factory access).
    void flashFactoryEepromClear();
    /// The product name from the calibration storage (user record first, then factory).
    std::string getProductName();
    /// The device's model name from the calibration storage (user record first, then factory).
    std::string getDeviceName();

    // Calibration storage of a camera module on one socket.
    /// Whether the camera module on `socket` has calibration storage of its own.
    bool isCBAEepromAvailable(CameraBoardSocket socket);
    /// Replaces the module's user calibration with its factory one.
    void factoryResetCBACalibration(CameraBoardSocket socket);
    /// Reads the module's user calibration; throws EepromError when it cannot be read.
    CBACalibrationHandler readCBACalibration2(CameraBoardSocket socket);
    /// Reads the module's user calibration; an empty one when it cannot be read.
    CBACalibrationHandler readCBACalibration(CameraBoardSocket socket);
    /// Reads the module's user calibration, or the default one when it cannot be read.
    CBACalibrationHandler readCBACalibrationOrDefault(CameraBoardSocket socket);
    /// Reads the module's factory calibration; throws when it cannot be read.
    CBACalibrationHandler readFactoryCBACalibration(CameraBoardSocket socket);
    /// Reads the module's factory calibration, or the default when it cannot be read.
    CBACalibrationHandler readFactoryCBACalibrationOrDefault(CameraBoardSocket socket);
    /// Writes the module's user calibration; throws on failure.
    void flashCBACalibration(const CBACalibrationHandler& calibration, CameraBoardSocket socket);
    /// Writes the module's user calibration; false on failure.
    bool tryFlashCBACalibration(const CBACalibrationHandler& calibration, CameraBoardSocket socket);
    /// Writes the module's factory calibration; throws on failure.
    void flashFactoryCBACalibration(const CBACalibrationHandler& calibration, CameraBoardSocket socket);
    /// Erases the module's user calibration.
    void flashCBAEepromClear(CameraBoardSocket socket);
    /// Erases the module's factory calibration.
    void flashFactoryCBAEepromClear(CameraBoardSocket socket);

    // Device settings.
    /// Chunk size in bytes of the device's stream writes; 0 sends each message whole.
    void setXLinkChunkSize(int sizeBytes);
    /// The chunk size of the device's stream writes, in bytes.
    int getXLinkChunkSize();
    /// Size in bytes of the device's image-signal-processor line buffer.
    void setSippBufferSize(int sizeBytes);
    /// Size in bytes of the device's image-signal-processor DMA buffer.
    void setSippDmaBufferSize(int sizeBytes);
    /// Caps what the device sends: bytes per second, burst size in bytes, and the wait in microseconds when
    /// the cap is reached.
    void setXLinkRateLimit(int maxRateBytesPerSecond, int burstSize, int waitUs);
    /// Synchronises the device clock with the host's every `period` (at least 10 ms) with `numSamples`
    /// samples, at random moments when `random`.
    void setTimesync(std::chrono::milliseconds period, int numSamples, bool random);
    /// Turns clock synchronisation on with the default settings, or off.
    void setTimesync(bool enable);
    /// How often the device logs its memory, temperature and CPU use, in reports per second (0: never).
    void setSystemInformationLoggingRate(float rateHz);
    /// How often the device logs its system information, in reports per second.
    float getSystemInformationLoggingRate();
    /// The device's pipeline-level settings (calibration, tuning, buffer sizes).
    DeviceProperties getProperties();

    // Frame sync, strobe and IR.
    /// Makes the device drive or follow the external frame-sync line; false and a reason when it cannot.
    std::tuple<bool, std::string> setExternalFrameSyncRole(ExternalFrameSyncRole role);
    /// Limits the strobe signal to the part of the exposure between `min` and `max` (fractions 0 to 1); false
    /// and a reason when refused.
    std::tuple<bool, std::string> setExternalStrobeRelativeLimits(float min, float max);
    /// Turns the external strobe output on or off.
    void setExternalStrobeEnable(bool enable);
    /// Turns the strobe output on, timed by the exposure of the camera at `exposureMaster`.
    void setExternalStrobeEnable(CameraBoardSocket exposureMaster);
    /// Sets the IR dot projector's intensity (0 to 1) on the drivers in `mask` (-1: all); false when the
    /// device has none.
    bool setIrLaserDotProjectorIntensity(float intensity, int mask = -1);
    /// Sets the IR flood light's intensity (0 to 1) on the drivers in `mask` (-1: all); false when the device
    /// has none.
    bool setIrFloodLightIntensity(float intensity, int mask = -1);

    // Raw camera-module EEPROM and IMU firmware.
    /// Reads `size` bytes at `offset` from the storage of the camera module on `socket`.
    std::vector<std::uint8_t> readCcmEepromRaw(CameraBoardSocket socket, int size, int offset);
    /// Writes `data` at `offset` to the storage of the camera module on `socket`.
    void writeCcmEepromRaw(CameraBoardSocket socket, std::vector<std::uint8_t> data, int offset);
    /// Starts updating the IMU's firmware to the version this library carries (or to it again with
    /// `forceUpdate`); false when no update is needed or possible. Follow it with
    /// getIMUFirmwareUpdateStatus().
    bool startIMUFirmwareUpdate(bool forceUpdate = false);

    /// The device's state; only the library's own code sees its members.
    struct Impl;

   protected:
    /// For derived classes that finish the start through one of the init forms below.
    struct NoStart {};
    /// Constructs without starting; the derived class calls one of the init() forms.
    explicit DeviceBase(NoStart);

    /// Sends a serialized pipeline to the device; what startPipeline() does once it has the pieces.
    virtual bool startPipelineImpl(const PipelineSchema& schema, const Assets& assets, const std::vector<std::uint8_t>& assetStorage);
    /// Closes the link and stops the device's threads; called once by close().
    virtual void closeImpl();

    /// Starts the first available device with the defaults.
    void init();
    /// Starts the first available device with the firmware at `firmwarePath`.
    void init(const std::filesystem::path& firmwarePath);
    /// Starts the first available device with `config` and the firmware at `firmwarePath`.
    void init(const Config& config, const std::filesystem::path& firmwarePath);
    /// Starts the device `devInfo` describes with `config` and the firmware at `firmwarePath`.
    void init(const Config& config, const DeviceInfo& devInfo, const std::filesystem::path& firmwarePath);
    /// Starts the first available device with a USB speed limit and the firmware at `firmwarePath`.
    void init(UsbSpeed maxUsbSpeed, const std::filesystem::path& firmwarePath);
    /// Starts the first available device with a USB speed limit.
    void init(UsbSpeed maxUsbSpeed);
    /// Starts the first available device with the configuration `pipeline` asks for.
    void init(const DevicePipeline& pipeline, UsbSpeed maxUsbSpeed, const std::filesystem::path& firmwarePath);
    /// Starts the first available device with `config`, a USB speed limit and the firmware at `firmwarePath`.
    void init(const Config& config, UsbSpeed maxUsbSpeed, const std::filesystem::path& firmwarePath);
    /// Starts the first available device with `config` and a USB speed limit.
    void init(const Config& config, UsbSpeed maxUsbSpeed);
    /// Starts the device `devInfo` describes with `config` and a USB speed limit.
    void init(const Config& config, const DeviceInfo& devInfo, UsbSpeed maxUsbSpeed);

    /// Picks any available device or throws "No available devices".
    void tryGetDevice();

   private:
    // Reaches the gate client of a device started through a gate session.
    friend class CrashDumpManager;
    std::unique_ptr<Impl> pimpl;
};

}  // namespace zel
