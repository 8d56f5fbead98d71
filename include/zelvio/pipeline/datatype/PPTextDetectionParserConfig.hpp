// Run-time settings of the text detection parser.
#pragma once

#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {
namespace beta {

class PPTextDetectionParserConfig : public Buffer {
   public:
    PPTextDetectionParserConfig() = default;
    ~PPTextDetectionParserConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    /// Whether every field holds a value the parser can use.
    bool validate() const;

    /// Lowest score of a kept text region.
    float getConfidenceThreshold() const;
    /// Throws std::runtime_error "Confidence threshold must be between 0 and 1." and keeps the old value when the result would not validate.
    void setConfidenceThreshold(float value);
    /// Threshold applied to the text probability map.
    float getMaskThreshold() const;
    /// Throws std::runtime_error "Mask threshold must be between 0 and 1." and keeps the old value when the result would not validate.
    void setMaskThreshold(float value);
    /// Most text regions kept.
    int getMaxDetections() const;
    /// Throws std::runtime_error "Maximum detections must be positive." and keeps the old value when the result would not validate.
    void setMaxDetections(int value);

   private:
    float confidenceThreshold = 0.5f;
    float maskThreshold = 0.25f;
    int maxDetections = 100;

    NOP_STRUCTURE(PPTextDetectionParserConfig, confidenceThreshold, maskThreshold, maxDetections);
};

}  // namespace beta
}  // namespace zel
