// Run-time settings of the edge detector: the horizontal and vertical Sobel kernels.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

class EdgeDetectorConfig : public Buffer {
   public:
    /// Kernels as rows; their size and shape are the device's concern.
    struct EdgeDetectorConfigData {
        std::vector<std::vector<std::int32_t>> sobelFilterHorizontalKernel;
        std::vector<std::vector<std::int32_t>> sobelFilterVerticalKernel;

        NOP_STRUCTURE(EdgeDetectorConfigData, sobelFilterHorizontalKernel, sobelFilterVerticalKernel);
    };

    EdgeDetectorConfig() = default;
    ~EdgeDetectorConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    void setSobelFilterKernels(const std::vector<std::vector<int>>& horizontalKernel, const std::vector<std::vector<int>>& verticalKernel);
    EdgeDetectorConfigData getConfigData() const;

    EdgeDetectorConfigData config;

    NOP_STRUCTURE(EdgeDetectorConfig, sequenceNum, ts, tsDevice, tsSystem, config);
};

void to_json(nlohmann::json& j, const EdgeDetectorConfig::EdgeDetectorConfigData& data);
void to_json(nlohmann::json& j, const EdgeDetectorConfig& config);

}  // namespace zel
