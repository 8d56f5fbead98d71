// Keypoints of a detection and the edges that join them.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <limits>  // libnop uses std::numeric_limits without including it
#include <nop/structure.h>

#include "zelvio/common/LengthUnit.hpp"
#include "zelvio/common/Point3f.hpp"

namespace zel {

/// The indices (first, second) of the two keypoints an edge joins.
using Edge = std::array<std::uint32_t, 2>;

struct Keypoint {
    Point3f imageCoordinates;
    float confidence = -1.0f;
    std::uint32_t label = 0;
    std::string labelName;

    NOP_STRUCTURE(Keypoint, imageCoordinates, confidence, label, labelName);
};

struct SpatialKeypoint : Keypoint {
    /// Position in the unit of the list that holds the keypoint; z <= 0 means no valid depth.
    Point3f spatialCoordinates;

    NOP_STRUCTURE(SpatialKeypoint, imageCoordinates, confidence, label, labelName, spatialCoordinates);
};

/// Keypoints and edges. The validating operations keep every edge between two different existing
/// keypoints; plain copies and field writes are not checked.
template <typename KeypointT>
struct KeypointsListT {
    KeypointsListT() = default;
    explicit KeypointsListT(std::vector<KeypointT> keypoints) : keypoints(std::move(keypoints)) {}
    /// Validates the edges before anything is stored.
    KeypointsListT(std::vector<KeypointT> keypoints, std::vector<Edge> edges) : keypoints(std::move(keypoints)) {
        validateEdges(this->keypoints.size(), edges);
        this->edges = std::move(edges);
    }

    /// Stores the edges, then validates them (invalid edges stay stored when this throws).
    void setEdges(std::vector<Edge> newEdges) {
        edges = std::move(newEdges);
        validateEdges(keypoints.size(), edges);
    }

    /// Throws std::invalid_argument for the first edge with an index not below `count` ("Edge index
    /// out of range.") or with two equal indices ("Self-loop edges are not allowed.").
    static void validateEdges(std::size_t count, const std::vector<Edge>& edges) {
        for(const auto& edge : edges) {
            if(edge[0] >= count || edge[1] >= count) throw std::invalid_argument("Edge index out of range.");
            if(edge[0] == edge[1]) throw std::invalid_argument("Self-loop edges are not allowed.");
        }
    }

    std::vector<KeypointT> keypoints;
    std::vector<Edge> edges;
};

struct KeypointsList : KeypointsListT<Keypoint> {
    using KeypointsListT<Keypoint>::KeypointsListT;

    NOP_STRUCTURE(KeypointsList, keypoints, edges);
};

struct SpatialKeypointsList : KeypointsListT<SpatialKeypoint> {
    using KeypointsListT<SpatialKeypoint>::KeypointsListT;

    /// Unit of every keypoint's spatial coordinates.
    LengthUnit unit = LengthUnit::MILLIMETER;

    NOP_STRUCTURE(SpatialKeypointsList, keypoints, edges, unit);
};

}  // namespace zel
