// Labelled groups of image points, such as the lanes of a lane detection network.
#pragma once

#include <cstdint>
#include <vector>

#include "zelvio/common/Point2f.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/Transformable.hpp"

namespace zel {
namespace beta {

struct Cluster {
    std::int32_t label = 0;
    /// Each point carries its own normalisation flags.
    std::vector<Point2f> points;

    NOP_STRUCTURE(Cluster, label, points);
};

class Clusters : public Buffer, public TransformableCRTP<Clusters> {
   public:
    Clusters() = default;
    ~Clusters() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    /// One point set per cluster, coloured by its place in the list; throws std::runtime_error
    /// beyond 255 clusters.
    VisualizationMessage getVisualizationMessage() const override;
    /// Re-maps every point into `target`; nothing is clipped or dropped.
    void transformToInternal(const ImgTransformation& target) override;

    std::vector<Cluster> clusters;

    NOP_STRUCTURE(Clusters, sequenceNum, ts, tsDevice, tsSystem, transformation, clusters);
};

}  // namespace beta
}  // namespace zel
