// Run-time settings of the RF-DETR detection parser.
#pragma once

#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {
namespace beta {

class RFDETRParserConfig : public Buffer {
   public:
    RFDETRParserConfig() = default;
    ~RFDETRParserConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    /// Whether every field holds a value the parser can use.
    bool validate() const;

    /// Lowest score of a kept detection.
    float getConfidenceThreshold() const;
    /// Throws std::runtime_error "Confidence threshold must be between 0 and 1." and keeps the old value when the result would not validate.
    void setConfidenceThreshold(float value);
    /// Most detections kept.
    int getMaxDetections() const;
    /// Throws std::runtime_error "Maximum detections must be positive." and keeps the old value when the result would not validate.
    void setMaxDetections(int value);
    /// Threshold applied to the mask values.
    float getMaskConfidence() const;
    /// Throws std::runtime_error "Mask confidence must be between 0 and 1." and keeps the old value when the result would not validate.
    void setMaskConfidence(float value);

   private:
    float confidenceThreshold = 0.5f;
    int maxDetections = 300;
    float maskConfidence = 0.5f;

    NOP_STRUCTURE(RFDETRParserConfig, confidenceThreshold, maxDetections, maskConfidence);
};

}  // namespace beta
}  // namespace zel
