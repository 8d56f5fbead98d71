// Settings of the ImageManip node: the configuration it starts with, its output frame and pool
// limits, and the implementation the device uses.
#pragma once

#include <cstdint>

#include "zelvio/pipeline/datatype/ImageManipConfig.hpp"
#include "zelvio/properties/ImageManipBackend.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct ImageManipProperties : PropertiesSerializable<Properties, ImageManipProperties> {
    using Backend = ImageManipBackend;
    /// How the device trades speed against power; the device interprets it.
    enum class PerformanceMode : std::uint8_t { PERFORMANCE = 0, BALANCED = 1, POWER_SAVE = 2 };

    ImageManipConfig initialConfig;
    /// Largest output frame in bytes; larger outputs are skipped.
    std::int32_t outputFrameSize = 1024 * 1024;
    std::int32_t numFramesPool = 4;
    std::uint32_t maxPoolSize = 400000000;
    Backend backend = Backend::DEFAULT;
    PerformanceMode performanceMode = PerformanceMode::PERFORMANCE;

    /// Refuses an initial configuration with an operation that holds no value before writing anything.
    void serialize(std::vector<std::uint8_t>& data, SerializationType type) const override {
        initialConfig.checkOperations();
        PropertiesSerializable::serialize(data, type);
    }

    ZEL_PROPERTIES_MEMBERS(ImageManipProperties, initialConfig, outputFrameSize, numFramesPool, maxPoolSize, backend, performanceMode);
};

}  // namespace zel
