// Run-time settings of the M-LSD line segment parser.
#pragma once

#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {
namespace beta {

class MLSDParserConfig : public Buffer {
   public:
    MLSDParserConfig() = default;
    ~MLSDParserConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    /// Whether every field holds a value the parser can use.
    bool validate() const;

    /// Most segment candidates considered.
    int getTopK() const;
    /// Throws std::runtime_error "Top K must be positive." and keeps the old value when the result would not validate.
    void setTopK(int value);
    /// Lowest score of a kept segment.
    float getScoreThreshold() const;
    /// Throws std::runtime_error "Score threshold must be between 0 and 1." and keeps the old value when the result would not validate.
    void setScoreThreshold(float value);
    /// Shortest kept segment, in pixels of the model input.
    float getDistanceThreshold() const;
    /// Throws std::runtime_error "Distance threshold must be nonnegative." and keeps the old value when the result would not validate.
    void setDistanceThreshold(float value);

   private:
    int topK = 200;
    float scoreThreshold = 0.1f;
    float distanceThreshold = 20.0f;

    NOP_STRUCTURE(MLSDParserConfig, topK, scoreThreshold, distanceThreshold);
};

}  // namespace beta
}  // namespace zel
