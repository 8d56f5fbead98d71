// Settings of the PointCloud node: its first run-time configuration and how it computes.
#pragma once

#include <cstdint>

#include "zelvio/pipeline/datatype/PointCloudConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct PointCloudProperties : PropertiesSerializable<Properties, PointCloudProperties> {
    enum class ComputeMethod : std::int32_t {
        /// One CPU thread.
        CPU = 0,
        /// `numThreads` CPU tasks over row chunks.
        CPU_MT = 1,
        /// A GPU back end; the host computes on the CPU when there is none.
        GPU = 2,
    };

    PointCloudConfig initialConfig;
    /// Frames of the node's output pool on a device; the host does not read it.
    std::int32_t numFramesPool = 4;
    ComputeMethod computeMethod = ComputeMethod::CPU;
    std::uint32_t numThreads = 2;
    std::uint32_t gpuDevice = 0;

    ZEL_PROPERTIES_MEMBERS(PointCloudProperties, initialConfig, numFramesPool, computeMethod, numThreads, gpuDevice);
};

}  // namespace zel
