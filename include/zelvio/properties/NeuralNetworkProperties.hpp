// Settings of the NeuralNetwork node: where its model comes from and how inference is spread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "zelvio/common/DeviceModelZoo.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct NeuralNetworkProperties : PropertiesSerializable<Properties, NeuralNetworkProperties> {
    enum class ModelSource : std::int32_t {
        /// The compiled blob named by blobUri and blobSize.
        BLOB = 0,
        /// A model in another format, named by modelUri.
        CUSTOM_MODEL = 1,
        /// The same value under the name the node's model writers use.
        OTHER_MODEL_FORMAT = 1,
    };

    ModelSource modelSource = ModelSource::BLOB;
    std::optional<std::uint32_t> blobSize;
    std::string blobUri;
    std::string modelUri;
    std::uint32_t numFrames = 8;
    std::uint32_t numThreads = 0;
    std::uint32_t numNCEPerThread = 0;
    std::uint32_t numShavesPerThread = 0;
    std::string backend;
    /// Ordered, so both encodings list the options by name.
    std::map<std::string, std::string> backendProperties;
    std::optional<DeviceModelZoo> deviceModel;

    ZEL_PROPERTIES_MEMBERS(NeuralNetworkProperties,
                           modelSource,
                           blobSize,
                           blobUri,
                           modelUri,
                           numFrames,
                           numThreads,
                           numNCEPerThread,
                           numShavesPerThread,
                           backend,
                           backendProperties,
                           deviceModel);
};

void to_json(nlohmann::json& j, const NeuralNetworkProperties& properties);

}  // namespace zel
