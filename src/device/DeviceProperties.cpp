// JSON forms of the device-wide and pipeline-wide settings records.
#include "zelvio/device/DeviceProperties.hpp"

#include "zelvio/device/GlobalProperties.hpp"
#include "zelvio/device/MultiDeviceExtrinsics.hpp"

namespace zel {

using nlohmann::json;

void to_json(json& j, const MultiDeviceExtrinsics& value) {
    j["fromDeviceId"] = value.fromDeviceId;
    j["fromSocket"] = value.fromSocket;
    j["extrinsics"] = value.extrinsics;
}

void from_json(const json& j, MultiDeviceExtrinsics& value) {
    j.at("fromDeviceId").get_to(value.fromDeviceId);
    j.at("fromSocket").get_to(value.fromSocket);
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
    j.at("leonCssFrequencyHz").get_to(properties.leonCssFrequencyHz);
    j.at("leonMssFrequencyHz").get_to(properties.leonMssFrequencyHz);
    j.at("cameraTuningBlobSize").get_to(properties.cameraTuningBlobSize);
    j.at("cameraTuningBlobUri").get_to(properties.cameraTuningBlobUri);
    j.at("cameraSocketTuningBlobSize").get_to(properties.cameraSocketTuningBlobSize);
    j.at("cameraSocketTuningBlobUri").get_to(properties.cameraSocketTuningBlobUri);
    j.at("calibData").get_to(properties.calibData);
    j.at("eepromId").get_to(properties.eepromId);
    j.at("xlinkChunkSize").get_to(properties.xlinkChunkSize);
    j.at("sippBufferSize").get_to(properties.sippBufferSize);
    j.at("sippDmaBufferSize").get_to(properties.sippDmaBufferSize);
}

}  // namespace zel
