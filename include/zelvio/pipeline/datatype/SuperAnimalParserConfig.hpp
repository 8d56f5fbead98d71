// Run-time settings of the SuperAnimal keypoint parser.
#pragma once

#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {
namespace beta {

class SuperAnimalParserConfig : public Buffer {
   public:
    SuperAnimalParserConfig() = default;
    ~SuperAnimalParserConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    /// Whether every field holds a value the parser can use.
    bool validate() const;

    /// Lowest score of a kept keypoint.
    float getScoreThreshold() const;
    /// Throws std::runtime_error "Score threshold must be between 0 and 1." and keeps the old value when the result would not validate.
    void setScoreThreshold(float value);

   private:
    float scoreThreshold = 0.5f;

    NOP_STRUCTURE(SuperAnimalParserConfig, scoreThreshold);
};

}  // namespace beta
}  // namespace zel
