// Pipeline-wide settings: name, version and the extrinsics between cameras of several devices.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/device/MultiDeviceExtrinsics.hpp"
#include "zelvio/properties/Properties.hpp"
#include "zelvio/utility/JsonHelpers.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

struct GlobalProperties : PropertiesSerializable<Properties, GlobalProperties> {
    std::optional<std::string> pipelineName;
    std::optional<std::string> pipelineVersion;
    std::optional<std::vector<MultiDeviceExtrinsics>> multiDeviceCalibration;

    NOP_STRUCTURE(GlobalProperties, pipelineName, pipelineVersion, multiDeviceCalibration);
};

/// Three keys, each null when absent.
void to_json(nlohmann::json& j, const GlobalProperties& properties);

}  // namespace zel
