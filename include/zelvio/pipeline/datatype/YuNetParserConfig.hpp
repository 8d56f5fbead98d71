// Run-time settings of the YuNet face detection parser.
#pragma once

#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {
namespace beta {

class YuNetParserConfig : public Buffer {
   public:
    YuNetParserConfig() = default;
    ~YuNetParserConfig() override;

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
    /// Most detections kept; any value is accepted.
    int getMaxDetections() const;
    /// Throws std::runtime_error "Invalid YuNet parser configuration." and keeps the old value when the result would not validate.
    void setMaxDetections(int value);

   private:
    float confidenceThreshold = 0.8f;
    float iouThreshold = 0.3f;
    int maxDetections = 5000;

    NOP_STRUCTURE(YuNetParserConfig, confidenceThreshold, iouThreshold, maxDetections);
};

}  // namespace beta
}  // namespace zel
