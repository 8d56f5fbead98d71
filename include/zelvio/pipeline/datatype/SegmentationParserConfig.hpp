// Run-time settings of the segmentation parser: class-score threshold and mask sampling step.
#pragma once

#include <cstdint>
#include <vector>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

class SegmentationParserConfig : public Buffer {
   public:
    SegmentationParserConfig() = default;
    ~SegmentationParserConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    void setConfidenceThreshold(float threshold);
    float getConfidenceThreshold() const;
    /// Stored as given; `validate` tells whether the mask computation can use it.
    void setStepSize(unsigned int stepSize);
    unsigned int getStepSize() const;

    /// Checks what the mask computation divides by: the step must be at least 1 (a value that reads as a
    /// signed number below -1 is refused too). Throws
    /// std::invalid_argument. Called where the parser takes a configuration.
    void validate() const;

    /// Lowest class score for which a pixel takes a class; any negative value switches it off.
    float confidenceThreshold = -1.0f;
    /// Sampling step of the output mask in pixels.
    std::uint32_t stepSize = 1;

    NOP_STRUCTURE(SegmentationParserConfig, confidenceThreshold, stepSize);
};

}  // namespace zel
