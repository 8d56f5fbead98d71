// JSON forms of the device-wide and pipeline-wide settings records.
#include "zelvio/device/DeviceProperties.hpp"

#include "zelvio/device/GlobalProperties.hpp"
#include "zelvio/device/MultiDeviceExtrinsics.hpp"
#include "zelvio/utility/CheckedJson.hpp"

namespace zel {

using nlohmann::json;

void to_json(json& j, const MultiDeviceExtrinsics& value) {
    j["fromDeviceId"] = value.fromDeviceId;
    j["fromSocket"] = value.fromSocket;
    j["extrinsics"] = value.extrinsics;
}

void from_json(const json& j, MultiDeviceExtrinsics& value) {
    utility::readJsonKey(j, "fromDeviceId", value.fromDeviceId);
    utility::readJsonKey(j, "fromSocket", value.fromSocket);
    from_json(j.at("extrinsics"), value.extrinsics);
}

void to_json(json& j, const GlobalProperties& properties) {
    j["pipelineName"] = properties.pipelineName;
    j["pipelineVersion"] = properties.pipelineVersion;
    j["multiDeviceCalibration"] = properties.multiDeviceCalibration;
}

void to_json(json& j, const DeviceProperties& properties) {
    j["leonCssFrequencyHz"] = properties.leonCssFrequencyHz;
    j["leonMssFrequencyHz"] = properties.leonMssFrequencyHz;
    j["cameraTuningBlobSize"] = properties.cameraTuningBlobSize;
    j["cameraTuningBlobUri"] = properties.cameraTuningBlobUri;
    j["cameraSocketTuningBlobSize"] = properties.cameraSocketTuningBlobSize;
    j["cameraSocketTuningBlobUri"] = properties.cameraSocketTuningBlobUri;
    j["calibData"] = properties.calibData;
    j["eepromId"] = properties.eepromId;
    j["xlinkChunkSize"] = properties.xlinkChunkSize;
    j["sippBufferSize"] = properties.sippBufferSize;
    j["sippDmaBufferSize"] = properties.sippDmaBufferSize;
}

void from_json(const json& j, DeviceProperties& properties) {
    utility::readJsonKey(j, "leonCssFrequencyHz", properties.leonCssFrequencyHz);
    utility::readJsonKey(j, "leonMssFrequencyHz", properties.leonMssFrequencyHz);
    utility::readJsonKey(j, "cameraTuningBlobSize", properties.cameraTuningBlobSize);
    utility::readJsonKey(j, "cameraTuningBlobUri", properties.cameraTuningBlobUri);
    utility::readJsonKey(j, "cameraSocketTuningBlobSize", properties.cameraSocketTuningBlobSize);
    utility::readJsonKey(j, "cameraSocketTuningBlobUri", properties.cameraSocketTuningBlobUri);
    utility::readJsonKey(j, "calibData", properties.calibData);
    utility::readJsonKey(j, "eepromId", properties.eepromId);
    utility::readJsonKey(j, "xlinkChunkSize", properties.xlinkChunkSize);
    utility::readJsonKey(j, "sippBufferSize", properties.sippBufferSize);
    utility::readJsonKey(j, "sippDmaBufferSize", properties.sippDmaBufferSize);
}

}  // namespace zel
