// Per-device settings of a pipeline: sent to a device at once, or kept until the first device comes;
// boot configurations; camera tuning blobs as pipeline assets.
#include <fmt/format.h>

#include "PipelineDevices.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/pipeline/PipelineImpl.hpp"

namespace zel {

namespace {

// The asset key of a tuning blob and the asset holding the file, stored now.
std::shared_ptr<Asset> storeTuningBlob(AssetManager& assets, const std::string& key, const std::filesystem::path& path) {
    return assets.set(key, path, 64);
}

}  // namespace

// The master device takes the value if there is one, otherwise the default record keeps it. With
// neither, the call has no effect and reports nothing. The SIPP and EEPROM setters without a
// device argument choose in the same way.
void PipelineImpl::setXLinkChunkSize(int sizeBytes) {
    if(masterDevice_) {
        pipeline_devices::setXLinkChunkSize(*masterDevice_, sizeBytes);
    } else if(defaultProperties_ != nullptr) {
        defaultProperties_->xlinkChunkSize = sizeBytes;
    }
}

void PipelineImpl::setSippBufferSize(int sizeBytes) {
    if(masterDevice_) {
        pipeline_devices::setSippBufferSize(*masterDevice_, sizeBytes);
    } else if(defaultProperties_ != nullptr) {
        defaultProperties_->sippBufferSize = static_cast<std::uint32_t>(sizeBytes);
    }
}

void PipelineImpl::setSippDmaBufferSize(int sizeBytes) {
    if(masterDevice_) {
        pipeline_devices::setSippDmaBufferSize(*masterDevice_, sizeBytes);
    } else if(defaultProperties_ != nullptr) {
        defaultProperties_->sippDmaBufferSize = static_cast<std::uint32_t>(sizeBytes);
    }
}

void PipelineImpl::setEepromData(const std::optional<EepromData>& data) {
    if(masterDevice_) {
        pipeline_devices::setCalibration(*masterDevice_, data);
    } else if(defaultProperties_ != nullptr) {
        std::lock_guard<std::mutex> lock(calibrationMutex_);
        defaultProperties_->calibData = data;
        // Counts each change, including a nullopt that clears the calibration: an id of 4 becomes
        // 5 either way. It changes under the same lock as calibData so that readers see a matching
        // pair.
        ++defaultProperties_->eepromId;
    }
}

// The overloads that take a device go straight to the resolved device and never fall back to the
// default record.
void PipelineImpl::setXLinkChunkSize(const std::shared_ptr<Device>& device, int sizeBytes) {
    pipeline_devices::setXLinkChunkSize(*resolvePipelineDevice(device), sizeBytes);
}

void PipelineImpl::setSippBufferSize(const std::shared_ptr<Device>& device, int sizeBytes) {
    pipeline_devices::setSippBufferSize(*resolvePipelineDevice(device), sizeBytes);
}

void PipelineImpl::setSippDmaBufferSize(const std::shared_ptr<Device>& device, int sizeBytes) {
    pipeline_devices::setSippDmaBufferSize(*resolvePipelineDevice(device), sizeBytes);
}

void PipelineImpl::setEepromData(const std::shared_ptr<Device>& device, const std::optional<EepromData>& data) {
    pipeline_devices::setCalibration(*resolvePipelineDevice(device), data);
}

void PipelineImpl::setCalibrationData(const CalibrationHandler& calibration) {
    setEepromData(std::optional<EepromData>(calibration.getEepromData()));
}

void PipelineImpl::setCalibrationData(const std::shared_ptr<Device>& device, const CalibrationHandler& calibration) {
    setEepromData(device, std::optional<EepromData>(calibration.getEepromData()));
}

// With a master device the properties are handed over whole. Otherwise they are merged into the
// default record, where some fields are replaced unconditionally and others only when the incoming
// value is present.
void PipelineImpl::setDefaultDeviceProperties(const DeviceProperties& properties) {
    if(masterDevice_) {
        pipeline_devices::setProperties(*masterDevice_, properties);
        return;
    }
    if(defaultProperties_ == nullptr) return;
    DeviceProperties& record = *defaultProperties_;
    record.leonCssFrequencyHz = properties.leonCssFrequencyHz;
    record.leonMssFrequencyHz = properties.leonMssFrequencyHz;
    // A missing calibration keeps the stored one and its id, so this call cannot clear it;
    // setEepromData with nullopt does. The id is copied as given here, not incremented.
    if(properties.calibData) {
        std::lock_guard<std::mutex> lock(calibrationMutex_);
        record.calibData = properties.calibData;
        record.eepromId = properties.eepromId;
    }
    // A tuning blob counts only with its size: a URI alone is ignored.
    if(properties.cameraTuningBlobSize) {
        record.cameraTuningBlobSize = properties.cameraTuningBlobSize;
        record.cameraTuningBlobUri = properties.cameraTuningBlobUri;
    }
    // Callers may pass the record itself, in which case there is nothing to copy. Otherwise both
    // per-socket tables are replaced, not merged: a socket missing from the incoming tables loses
    // its stored blob.
    if(&properties != &record) {
        record.cameraSocketTuningBlobSize = properties.cameraSocketTuningBlobSize;
        record.cameraSocketTuningBlobUri = properties.cameraSocketTuningBlobUri;
    }
    // These three have no "not given" state here, so they overwrite what setXLinkChunkSize and the
    // SIPP setters stored earlier. Call those setters afterwards if their values should win.
    record.xlinkChunkSize = properties.xlinkChunkSize;
    record.sippBufferSize = properties.sippBufferSize;
    record.sippDmaBufferSize = properties.sippDmaBufferSize;
}

void PipelineImpl::setDeviceProperties(const std::shared_ptr<Device>& device, const DeviceProperties& properties) {
    pipeline_devices::setProperties(*resolvePipelineDevice(device), properties);
}

bool PipelineImpl::isCalibrationDataAvailable() const {
    if(masterDevice_) return pipeline_devices::hasCalibration(*masterDevice_);
    if(defaultProperties_ == nullptr) return false;
    std::lock_guard<std::mutex> lock(calibrationMutex_);
    return defaultProperties_->calibData.has_value();
}

// Throws both when there is no default record and when the record has no calibration. For a
// pipeline without a master device, isCalibrationDataAvailable and getEepromData answer the same
// question without throwing.
CalibrationHandler PipelineImpl::getCalibrationData() const {
    if(masterDevice_) return CalibrationHandler(pipeline_devices::calibration(*masterDevice_));
    if(defaultProperties_ != nullptr) {
        std::lock_guard<std::mutex> lock(calibrationMutex_);
        if(defaultProperties_->calibData) return CalibrationHandler(*defaultProperties_->calibData);
    }
    throw std::runtime_error("No default device properties set in pipeline");
}

// Without a master device, nullopt can mean either that no default record is set or that the
// record holds no calibration.
std::optional<EepromData> PipelineImpl::getEepromData() const {
    if(masterDevice_) return pipeline_devices::calibrationData(*masterDevice_);
    if(defaultProperties_ == nullptr) return std::nullopt;
    std::lock_guard<std::mutex> lock(calibrationMutex_);
    return defaultProperties_->calibData;
}

std::uint32_t PipelineImpl::getEepromId() const {
    if(masterDevice_) return pipeline_devices::properties(*masterDevice_).eepromId;
    // With no default record to read, the id is reported as 0 rather than as an error.
    if(defaultProperties_ == nullptr) return 0;
    std::lock_guard<std::mutex> lock(calibrationMutex_);
    return defaultProperties_->eepromId;
}

std::optional<DeviceProperties> PipelineImpl::getDefaultDeviceProperties() const {
    if(masterDevice_) return pipeline_devices::properties(*masterDevice_);
    if(defaultProperties_ == nullptr) return std::nullopt;
    // Copying under the lock keeps calibData and eepromId in the result consistent with each
    // other, as setEepromData changes both while holding it.
    std::lock_guard<std::mutex> lock(calibrationMutex_);
    return *defaultProperties_;
}

bool PipelineImpl::isCalibrationDataAvailable(const std::shared_ptr<Device>& device) const {
    return pipeline_devices::hasCalibration(*resolvePipelineDevice(device));
}

CalibrationHandler PipelineImpl::getCalibrationData(const std::shared_ptr<Device>& device) const {
    return CalibrationHandler(pipeline_devices::calibration(*resolvePipelineDevice(device)));
}

std::optional<EepromData> PipelineImpl::getEepromData(const std::shared_ptr<Device>& device) const {
    return pipeline_devices::calibrationData(*resolvePipelineDevice(device));
}

DeviceProperties PipelineImpl::getDeviceProperties(const std::shared_ptr<Device>& device) const {
    return pipeline_devices::properties(*resolvePipelineDevice(device));
}

std::uint32_t PipelineImpl::getEepromId(const std::shared_ptr<Device>& device) const {
    return pipeline_devices::properties(*resolvePipelineDevice(device)).eepromId;
}

// Keeps the pointer, not a copy: the setters above write through it, so the pointed-to record must
// outlive its use here and stays owned by the caller. Values in a previously set record are not
// carried over.
void PipelineImpl::setDefaultDevicePropertiesRef(DeviceProperties* properties) {
    if(properties == nullptr) throw std::runtime_error("deviceProperties pointer cannot be null.");
    defaultProperties_ = properties;
}

// Only stored here and not sent to a device; getDeviceConfig hands it out later as part of the
// boot configuration.
void PipelineImpl::setBoardConfig(const BoardConfig& config) {
    boardConfig_ = config;
}

void PipelineImpl::setBoardConfig(const std::shared_ptr<Device>& device, const BoardConfig& config) {
    const auto resolved = resolvePipelineDevice(device);
    // The master device shares boardConfig_ with the overload that takes no device, so both
    // overloads read and write the same value for it. Other devices are keyed by their object
    // address, which does not keep them alive.
    if(resolved == masterDevice_) {
        boardConfig_ = config;
    } else {
        boardConfigs_[resolved.get()] = config;
    }
}

BoardConfig PipelineImpl::getBoardConfig() const {
    return boardConfig_;
}

BoardConfig PipelineImpl::getBoardConfig(const std::shared_ptr<Device>& device) const {
    const auto resolved = resolvePipelineDevice(device);
    if(resolved == masterDevice_) return boardConfig_;
    const auto it = boardConfigs_.find(resolved.get());
    // A device without its own entry gets a default BoardConfig; it does not inherit the master
    // device's settings.
    return it != boardConfigs_.end() ? it->second : BoardConfig();
}

DeviceBaseConfig PipelineImpl::getDeviceConfig() const {
    // Only the board part is filled in, and the remaining fields keep the defaults of
    // DeviceBaseConfig.
    DeviceBaseConfig config;
    config.board = boardConfig_;
    return config;
}

DeviceBaseConfig PipelineImpl::getDeviceConfig(const std::shared_ptr<Device>& device) const {
    DeviceBaseConfig config;
    config.board = getBoardConfig(device);
    return config;
}

void PipelineImpl::setCameraTuningBlobPath(const std::filesystem::path& path) {
    // The file is stored before a target is chosen, because the URI and size come from the asset.
    // The asset is therefore added even when there is neither a master device nor a default record
    // to refer to it.
    const auto asset = storeTuningBlob(assetManager_, "camTuning", path);
    const auto size = static_cast<std::uint32_t>(asset->getSize());
    if(masterDevice_) {
        pipeline_devices::setCameraTuningBlob(*masterDevice_, asset->getRelativeUri(), size);
    } else if(defaultProperties_ != nullptr) {
        defaultProperties_->cameraTuningBlobUri = asset->getRelativeUri();
        defaultProperties_->cameraTuningBlobSize = size;
    }
}

void PipelineImpl::setCameraTuningBlobPath(CameraBoardSocket socket, const std::filesystem::path& path) {
    // The socket number is part of the key, so blobs for different sockets do not replace each
    // other or the general one: socket 2 uses "camTuning_2".
    const auto asset = storeTuningBlob(assetManager_, fmt::format("camTuning_{}", static_cast<int>(socket)), path);
    const auto size = static_cast<std::uint32_t>(asset->getSize());
    if(masterDevice_) {
        pipeline_devices::setCameraSocketTuningBlob(*masterDevice_, socket, asset->getRelativeUri(), size);
    } else if(defaultProperties_ != nullptr) {
        defaultProperties_->cameraSocketTuningBlobUri[socket] = asset->getRelativeUri();
        defaultProperties_->cameraSocketTuningBlobSize[socket] = size;
    }
}

void PipelineImpl::setCameraTuningBlobPath(const std::shared_ptr<Device>& device, const std::filesystem::path& path) {
    const auto resolved = resolvePipelineDevice(device);
    // The device id separates this blob from those of other devices, so an id of "A1" gives
    // "camTuning_A1". The device is resolved first, since its id is needed for the key.
    const auto asset = storeTuningBlob(assetManager_, "camTuning_" + pipeline_devices::deviceId(*resolved), path);
    pipeline_devices::setCameraTuningBlob(*resolved, asset->getRelativeUri(), static_cast<std::uint32_t>(asset->getSize()));
}

void PipelineImpl::setCameraTuningBlobPath(const std::shared_ptr<Device>& device, CameraBoardSocket socket, const std::filesystem::path& path) {
    const auto resolved = resolvePipelineDevice(device);
    // Joins device id and socket number: device "A1" with socket 2 gives "camTuning_A1_2".
    const auto key = fmt::format("camTuning_{}_{}", pipeline_devices::deviceId(*resolved), static_cast<int>(socket));
    const auto asset = storeTuningBlob(assetManager_, key, path);
    pipeline_devices::setCameraSocketTuningBlob(*resolved, socket, asset->getRelativeUri(), static_cast<std::uint32_t>(asset->getSize()));
}

}  // namespace zel
