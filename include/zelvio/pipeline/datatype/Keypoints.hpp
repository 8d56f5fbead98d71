// Keypoints of a keypoint network with the skeleton edges between them.
#pragma once

#include <vector>

#include "zelvio/common/Point2f.hpp"
#include "zelvio/common/Point3f.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/Keypoint.hpp"
#include "zelvio/pipeline/datatype/Transformable.hpp"

namespace zel {
namespace beta {

class Keypoints : public Buffer, public TransformableCRTP<Keypoints> {
   public:
    Keypoints() = default;
    ~Keypoints() override;

    std::vector<Keypoint> getKeypoints() const;
    /// Replaces the keypoints and drops every edge.
    void setKeypoints(const std::vector<Keypoint>& keypoints);
    /// Replaces both lists, then checks the edges: std::invalid_argument "Edge index out of range."
    /// or "Self-loop edges are not allowed." (the new lists stay stored).
    void setKeypoints(const std::vector<Keypoint>& keypoints, const std::vector<Edge>& edges);
    std::vector<Edge> getEdges() const;
    /// Replaces the edges, then checks them as setKeypoints does.
    void setEdges(const std::vector<Edge>& edges);
    /// x and y of each keypoint, with neither normalisation flag set.
    std::vector<Point2f> getPoints2f() const;
    std::vector<Point3f> getPoints3f() const;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    /// The keypoints as one point set and each edge as a two-point line strip. An edge whose index
    /// lies outside the keypoint list (possible only after a refused setter or from a packet) is
    /// not drawn.
    VisualizationMessage getVisualizationMessage() const override;
    /// Re-maps x and y of every keypoint into `target`; the rest of each keypoint and the edges stay.
    void transformToInternal(const ImgTransformation& target) override;

   private:
    KeypointsList keypointsList;

    NOP_STRUCTURE(Keypoints, sequenceNum, ts, tsDevice, tsSystem, transformation, keypointsList);
};

}  // namespace beta
}  // namespace zel
