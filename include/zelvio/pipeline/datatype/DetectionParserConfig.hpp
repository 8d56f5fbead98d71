// Run-time thresholds of the detection parser.
#pragma once

#include <cstdint>
#include <vector>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

class DetectionParserConfig : public Buffer {
   public:
    DetectionParserConfig() = default;
    ~DetectionParserConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    void setConfidenceThreshold(float threshold);
    float getConfidenceThreshold() const;
    void setIouThreshold(float threshold);
    float getIouThreshold() const;

    /// Lowest confidence of a kept detection.
    float confidenceThreshold = 0.0f;
    /// Intersection-over-union threshold of the non-maximum suppression.
    float iouThreshold = 0.0f;

    NOP_STRUCTURE(DetectionParserConfig, sequenceNum, ts, tsDevice, tsSystem, confidenceThreshold, iouThreshold);
};

}  // namespace zel
