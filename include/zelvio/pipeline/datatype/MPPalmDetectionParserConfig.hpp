// Run-time settings of the palm detection parser.
#pragma once

#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {
namespace beta {

class MPPalmDetectionParserConfig : public Buffer {
   public:
    MPPalmDetectionParserConfig() = default;
    ~MPPalmDetectionParserConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    /// Whether every field holds a value the parser can use.
    bool validate() const;

    /// Lowest score of a kept detection.
    float getConfidenceThreshold() const;
    /// Throws std::runtime_error "Confidence threshold must be between 0 and 1." and keeps the old value when the result would not validate.
    void setConfidenceThreshold(float value);
    /// Overlap threshold of the non-maximum suppression.
    float getIouThreshold() const;
    /// Throws std::runtime_error "IoU threshold must be between 0 and 1." and keeps the old value when the result would not validate.
    void setIouThreshold(float value);
    /// Most detections kept.
    int getMaxDetections() const;
    /// Throws std::runtime_error "Maximum detections must be positive." and keeps the old value when the result would not validate.
    void setMaxDetections(int value);

   private:
    float confidenceThreshold = 0.5f;
    float iouThreshold = 0.5f;
    int maxDetections = 100;

    NOP_STRUCTURE(MPPalmDetectionParserConfig, confidenceThreshold, iouThreshold, maxDetections);
};

}  // namespace beta
}  // namespace zel
