// The object tracker's output for one frame: one tracklet per tracked object.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zelvio/common/LengthUnit.hpp"
#include "zelvio/common/Point3f.hpp"
#include "zelvio/common/Rect.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/ImgDetection.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetection.hpp"
#include "zelvio/pipeline/datatype/Transformable.hpp"

namespace zel {

struct Tracklet {
    enum class TrackingStatus : std::int32_t { NEW = 0, TRACKED = 1, LOST = 2, REMOVED = 3 };

    /// Re-maps the tracklet from the image of `from` into the image of `to`; `unit` is the unit of
    /// its spatial data.
    void transform(const ImgTransformation& from, const ImgTransformation& to, LengthUnit unit);

    Rect roi;
    std::int32_t id = 0;
    std::int32_t label = 0;
    std::int32_t age = 0;
    TrackingStatus status = TrackingStatus::LOST;
    ImgDetection srcImgDetection;
    Point3f spatialCoordinates;
    std::optional<Point3f> velocity;
    std::optional<float> speed;

    NOP_STRUCTURE(Tracklet, roi, id, label, age, status, srcImgDetection, spatialCoordinates, velocity, speed);
};

/// A spatial detection from a 2D detection and one 3D point, which its keypoints share too.
SpatialImgDetection createSpatialDetection(const ImgDetection& detection, Point3f spatialCoordinates);

class Tracklets : public Buffer, public TransformableCRTP<Tracklets> {
   public:
    Tracklets() = default;
    ~Tracklets() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    void transformToInternal(const ImgTransformation& target) override;

    LengthUnit unit = LengthUnit::MILLIMETER;
    std::vector<Tracklet> tracklets;

    NOP_STRUCTURE(Tracklets, tracklets, transformation, ts, tsDevice, tsSystem, sequenceNum, unit);
};

}  // namespace zel
