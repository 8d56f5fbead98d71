// How well the collected calibration data cover each camera's image.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

class CoverageData : public Buffer {
   public:
    using Grid = std::vector<std::vector<float>>;

    CoverageData() = default;
    ~CoverageData() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    /// Grids of the left and right inputs; empty when the node has no grid for them.
    Grid leftCoverage;
    Grid rightCoverage;
    /// One grid per connected camera.
    std::unordered_map<CameraBoardSocket, Grid> coveragePerSocket;
    float coverageValue = 0.0f;
    float coverageAcquired = 0.0f;
    float dataAcquired = 0.0f;

    // The link order is not the declaration order: data acquired comes before coverage acquired.
    NOP_STRUCTURE(CoverageData, leftCoverage, rightCoverage, coveragePerSocket, coverageValue, dataAcquired, coverageAcquired);
};

}  // namespace zel
