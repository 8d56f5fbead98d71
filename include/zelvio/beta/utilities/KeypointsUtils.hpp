// Keypoint decoders (direct regression, channels-first and channels-last heat maps) and the
// assembly of Keypoints messages with scores, a threshold, label names and edges.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/pipeline/datatype/Keypoint.hpp"
#include "zelvio/pipeline/datatype/Keypoints.hpp"

namespace zel {
namespace beta {
namespace utilities {

class KeypointsUtils {
   public:
    /// Keypoint after keypoint, `dimension` numbers each (x, y or x, y, z), normalised to 0..1.
    struct KeypointCoordinates {
        std::vector<float> values;
        std::uint64_t dimension = 0;
    };

    /// What the heat-map decoders return: two coordinates and one score per keypoint.
    struct KeypointsWithScores {
        KeypointCoordinates coordinates;
        std::vector<float> scores;
    };

    /// Coordinates output directly by the model, divided by `scaleFactor` and clamped to 0..1.
    static KeypointCoordinates computeKeypoints(std::vector<float> values, std::int64_t numKeypoints, float scaleFactor);
    /// One heat map per keypoint, laid out (1,) keypoints x height x width; the cell of each maximum.
    static KeypointsWithScores computeHrnetKeypoints(const std::vector<float>& heatmaps, const std::vector<std::uint64_t>& shape);
    /// Heat maps laid out batch x height x width x keypoints; the centre of each maximum's cell.
    static KeypointsWithScores computeSuperAnimalKeypoints(const std::vector<float>& heatmaps,
                                                           const std::vector<std::uint64_t>& shape,
                                                           float scaleFactor);
    /// A new message with the keypoints whose score reaches the threshold, their edges re-numbered.
    static std::shared_ptr<Keypoints> createKeypointsMessage(const KeypointCoordinates& coordinates,
                                                             const std::optional<std::vector<float>>& scores,
                                                             std::optional<float> confidenceThreshold,
                                                             const std::vector<std::string>& labelNames,
                                                             const std::vector<Edge>& edges);
};

}  // namespace utilities
}  // namespace beta
}  // namespace zel
