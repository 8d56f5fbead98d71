// Settings of one device for running pipelines: processor clocks, camera tuning blobs, the
// calibration record to use with its revision, link chunk size and SIPP buffer sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/device/EepromData.hpp"
#include "zelvio/properties/Properties.hpp"
#include "zelvio/utility/JsonHelpers.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

struct DeviceProperties : PropertiesSerializable<Properties, DeviceProperties> {
    double leonCssFrequencyHz = 700 * 1000 * 1000;
    double leonMssFrequencyHz = 700 * 1000 * 1000;
    std::optional<EepromData> calibData;
    /// Revision of `calibData`, raised each time it is set or cleared.
    std::uint32_t eepromId = 0;
    std::optional<std::uint32_t> cameraTuningBlobSize;
    std::string cameraTuningBlobUri;
    std::unordered_map<CameraBoardSocket, std::uint32_t> cameraSocketTuningBlobSize;
    std::unordered_map<CameraBoardSocket, std::string> cameraSocketTuningBlobUri;
    std::int32_t xlinkChunkSize = -1;
    std::uint32_t sippBufferSize = 18 * 1024;
    std::uint32_t sippDmaBufferSize = 16 * 1024;

    // Every encoding puts the calibration record and its revision after the tuning-blob maps.
    NOP_STRUCTURE(DeviceProperties,
                  leonCssFrequencyHz,
                  leonMssFrequencyHz,
                  cameraTuningBlobSize,
                  cameraTuningBlobUri,
                  cameraSocketTuningBlobSize,
                  cameraSocketTuningBlobUri,
                  calibData,
                  eepromId,
                  xlinkChunkSize,
                  sippBufferSize,
                  sippDmaBufferSize);
};

/// Socket maps become arrays of [socket, value]; absent optionals are null.
void to_json(nlohmann::json& j, const DeviceProperties& properties);
/// Every key is required; an error leaves the fields read before it changed.
void from_json(const nlohmann::json& j, DeviceProperties& properties);

}  // namespace zel
