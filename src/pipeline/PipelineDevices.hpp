// The device operations the pipeline core needs: the device's public API by default and, in tests, fakes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <cstdint>
#include <optional>
#include <vector>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/Platform.hpp"
#include "zelvio/device/DeviceProperties.hpp"
#include "zelvio/device/EepromData.hpp"
#include "zelvio/device/MultiDeviceExtrinsics.hpp"
#include "zelvio/device/StereoPair.hpp"
#include "zelvio/device/XLinkConnection.hpp"
#include "zelvio/pipeline/DeviceAccess.hpp"

namespace zel {

class Device;
class PipelineImpl;

/// A hook left empty fails with std::runtime_error "Device layer operation '<name>' is not available".
struct PipelineDevices {
    std::function<std::shared_ptr<Device>()> makeDefaultDevice;
    std::function<std::string(Device&)> deviceId;
    /// Serializes and sends the device's part of `pipeline`, then starts it there.
    std::function<void(Device&, const std::shared_ptr<PipelineImpl>& pipeline)> startPipeline;
    std::function<void(Device&)> close;
    std::function<Platform(Device&)> platform;
    /// -1, 0 or 1 as the device reports it.
    std::function<int(Device&)> externalFrameSyncRole;
    /// The device's current link; empty after a loss without reconnection.
    std::function<std::shared_ptr<XLinkConnection>(Device&)> connection;
    /// Lets the device report state changes and reconnections to `pipeline`.
    std::function<void(Device&, std::weak_ptr<PipelineImpl> pipeline)> attachPipeline;
    std::function<void(Device&, std::string telemetryPipelineId)> setActiveTelemetryPipelineId;
    std::function<std::string(Device&)> temporaryTelemetryDeviceId;
    /// Whether the device runs with a valid calibration, as the device answers it.
    std::function<bool(Device&)> hasCalibration;
    /// The calibration record the device runs with, when it has one; a failed query answers nothing.
    std::function<std::optional<EepromData>(Device&)> calibrationData;
    /// The calibration record the device runs with; fails when it has none.
    std::function<EepromData(Device&)> calibration;
    /// The calibration record stored in the device's EEPROM at the factory.
    std::function<EepromData(Device&)> factoryCalibration;
    std::function<std::vector<StereoPair>(Device&)> stereoPairs;
    std::function<DeviceProperties(Device&)> properties;
    std::function<void(Device&, const DeviceProperties&)> setProperties;
    std::function<void(Device&, const std::optional<std::vector<MultiDeviceExtrinsics>>&)> setMultiDeviceCalibration;
    std::function<void(Device&, const std::optional<EepromData>&)> setCalibration;
    std::function<void(Device&, int)> setXLinkChunkSize;
    std::function<void(Device&, int)> setSippBufferSize;
    std::function<void(Device&, int)> setSippDmaBufferSize;
    std::function<void(Device&, const std::string& uri, std::uint32_t size)> setCameraTuningBlob;
    std::function<void(Device&, CameraBoardSocket, const std::string& uri, std::uint32_t size)> setCameraSocketTuningBlob;

    /// The table in use: the device layer's operations until a test puts fakes in their place.
    static PipelineDevices& instance();
    /// Every operation done through the device's public API.
    static PipelineDevices fromDeviceApi();
};

/// The operations nodes use (log levels, state), done through the device's public API.
DeviceAccess deviceAccessFromDeviceApi();

namespace pipeline_devices {
std::shared_ptr<Device> makeDefaultDevice();
std::string deviceId(Device& device);
void startPipeline(Device& device, const std::shared_ptr<PipelineImpl>& pipeline);
void close(Device& device);
Platform platform(Device& device);
int externalFrameSyncRole(Device& device);
std::shared_ptr<XLinkConnection> connection(Device& device);
void attachPipeline(Device& device, std::weak_ptr<PipelineImpl> pipeline);
void setActiveTelemetryPipelineId(Device& device, std::string id);
std::string temporaryTelemetryDeviceId(Device& device);
bool hasCalibration(Device& device);
std::optional<EepromData> calibrationData(Device& device);
EepromData calibration(Device& device);
EepromData factoryCalibration(Device& device);
std::vector<StereoPair> stereoPairs(Device& device);
DeviceProperties properties(Device& device);
void setProperties(Device& device, const DeviceProperties& properties);
void setMultiDeviceCalibration(Device& device, const std::optional<std::vector<MultiDeviceExtrinsics>>& calibration);
void setCalibration(Device& device, const std::optional<EepromData>& calibration);
void setXLinkChunkSize(Device& device, int size);
void setSippBufferSize(Device& device, int size);
void setSippDmaBufferSize(Device& device, int size);
void setCameraTuningBlob(Device& device, const std::string& uri, std::uint32_t size);
void setCameraSocketTuningBlob(Device& device, CameraBoardSocket socket, const std::string& uri, std::uint32_t size);
}  // namespace pipeline_devices

}  // namespace zel
