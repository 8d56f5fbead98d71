// AprilTag markers decoded in one frame, with their four corners in the image.
#pragma once

#include <cstdint>
#include <vector>

#include "zelvio/common/Point2f.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/pipeline/datatype/Transformable.hpp"

namespace zel {

struct AprilTag {
    std::int32_t id = 0;
    std::int32_t hamming = 0;
    float decisionMargin = 0.0f;
    Point2f topLeft;
    Point2f topRight;
    Point2f bottomRight;
    Point2f bottomLeft;

    NOP_STRUCTURE(AprilTag, id, hamming, decisionMargin, topLeft, topRight, bottomRight, bottomLeft);
};

class AprilTags : public Buffer, public TransformableCRTP<AprilTags> {
   public:
    AprilTags() = default;
    ~AprilTags() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    /// Re-maps every corner as a point into `target`, then stores `target`.
    void transformToInternal(const ImgTransformation& target) override;

    std::vector<AprilTag> aprilTags;

    NOP_STRUCTURE(AprilTags, sequenceNum, ts, tsDevice, tsSystem, transformation, aprilTags);
};

}  // namespace zel
