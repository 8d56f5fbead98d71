// The real values of a regression network, one per prediction, in output order.
#pragma once

#include <vector>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/Transformable.hpp"

namespace zel {
namespace beta {

struct Prediction {
    Prediction() = default;
    Prediction(float value) : prediction(value) {}  // NOLINT: built directly from a float

    float prediction = 0.0f;

    NOP_STRUCTURE(Prediction, prediction);
};

class Predictions : public Buffer, public TransformableCRTP<Predictions> {
   public:
    Predictions() = default;
    ~Predictions() override;

    /// The first value; throws std::runtime_error when there is none.
    float getFirstPrediction() const;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    /// Every value as a text line over the image of the transformation; nothing without one.
    VisualizationMessage getVisualizationMessage() const override;
    /// Nothing here is geometric: only the transformation changes.
    void transformToInternal(const ImgTransformation& target) override;

    std::vector<Prediction> predictions;

    NOP_STRUCTURE(Predictions, sequenceNum, ts, tsDevice, tsSystem, transformation, predictions);
};

}  // namespace beta
}  // namespace zel
