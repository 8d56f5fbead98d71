// How a newly found calibration compares with the one in use.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

class CalibrationQuality : public Buffer {
   public:
    struct Data {
        /// Rotation change of the left/right pair in degrees, one value per axis.
        std::array<float, 3> rotationChange{};
        /// Carried on the link; always empty here.
        std::vector<double> reservedValues;
        /// Sampson errors in pixels of the calibration in use and of the new one.
        float sampsonErrorCurrent = 0.0f;
        float sampsonErrorNew = 0.0f;
        /// Per socket pair, the values the search returned; the first three are rotation differences.
        std::map<std::pair<CameraBoardSocket, CameraBoardSocket>, std::vector<float>> pairwiseRotationDifference;

        // The link order is not the declaration order.
        NOP_STRUCTURE(Data, rotationChange, sampsonErrorCurrent, sampsonErrorNew, reservedValues, pairwiseRotationDifference);
    };

    CalibrationQuality() = default;
    ~CalibrationQuality() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    std::optional<Data> qualityData;
    std::string info;

    NOP_STRUCTURE(CalibrationQuality, qualityData, info);
};

}  // namespace zel
