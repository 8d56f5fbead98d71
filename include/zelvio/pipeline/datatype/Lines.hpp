// Straight line segments of a line segment network, each with its score.
#pragma once

#include <vector>

#include "zelvio/common/Point2f.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/Transformable.hpp"

namespace zel {
namespace beta {

struct Line {
    Point2f start;
    Point2f end;
    float confidence = 0.0f;

    NOP_STRUCTURE(Line, start, end, confidence);
};

class Lines : public Buffer, public TransformableCRTP<Lines> {
   public:
    Lines() = default;
    ~Lines() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    /// Each segment as a two-point line strip.
    VisualizationMessage getVisualizationMessage() const override;
    /// Re-maps both end points of every segment into `target`; nothing is clipped or dropped.
    void transformToInternal(const ImgTransformation& target) override;

    std::vector<Line> lines;

    NOP_STRUCTURE(Lines, sequenceNum, ts, tsDevice, tsSystem, transformation, lines);
};

}  // namespace beta
}  // namespace zel
