// Class names of a classification network ranked by score, highest first.
#pragma once

#include <string>
#include <vector>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/Transformable.hpp"

namespace zel {
namespace beta {

class Classifications : public Buffer, public TransformableCRTP<Classifications> {
   public:
    Classifications() = default;
    ~Classifications() override;

    /// The first class name; throws std::runtime_error when there is none.
    std::string getTopClass() const;
    /// The first score; throws std::runtime_error when there is none.
    float getTopScore() const;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    /// The five best entries as text lines over the image of the transformation; nothing without one.
    VisualizationMessage getVisualizationMessage() const override;
    /// Nothing here is geometric: only the transformation changes.
    void transformToInternal(const ImgTransformation& target) override;

    /// Class names, highest score first.
    std::vector<std::string> classes;
    /// The score of each class, in the same order.
    std::vector<float> scores;

    NOP_STRUCTURE(Classifications, sequenceNum, ts, tsDevice, tsSystem, transformation, classes, scores);
};

}  // namespace beta
}  // namespace zel
