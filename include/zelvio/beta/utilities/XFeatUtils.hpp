// XFeat: keypoints and unit descriptors from the feature network's three outputs, mutual nearest
// neighbour matching, and TrackedFeatures messages of the matches.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/TrackedFeatures.hpp"

namespace zel {
namespace beta {
namespace utilities {

class XFeatUtils {
   public:
    /// Values in row-major (batch, channels, height, width) order.
    struct XFeatTensor {
        std::vector<float> values;
        std::vector<std::uint64_t> shape;
    };

    struct XFeatTensors {
        XFeatTensor feats;
        XFeatTensor keypoints;
        XFeatTensor heatmaps;
    };

    struct XFeatResult {
        /// (x, y) in pixels of the full-size image.
        std::vector<std::pair<float, float>> positions;
        std::vector<float> scores;
        /// `descriptorSize` values per keypoint, each block of unit length.
        std::vector<double> descriptors;
        std::uint64_t descriptorSize = 0;
    };

    /// Entry i of both lists is one match.
    struct MatchedPoints {
        std::vector<std::pair<float, float>> referencePoints;
        std::vector<std::pair<float, float>> targetPoints;
    };

    static XFeatTensors extractXFeatTensors(NNData& data,
                                            const std::string& outputLayerFeats,
                                            const std::string& outputLayerKeypoints,
                                            const std::string& outputLayerHeatmaps);
    /// No value when the score map holds no candidate at all.
    static std::optional<XFeatResult> detectAndCompute(const XFeatTensor& feats,
                                                       const XFeatTensor& keypoints,
                                                       const XFeatTensor& heatmaps,
                                                       double widthScale,
                                                       double heightScale,
                                                       std::uint32_t inputWidth,
                                                       std::uint32_t inputHeight,
                                                       std::int32_t maxKeypoints);
    /// Mutual nearest neighbours by descriptor similarity, in reference order; a `minSimilarity`
    /// of 0 or below applies no threshold. Memory grows with N + M, not N x M.
    static MatchedPoints matchResults(const XFeatResult& reference, const XFeatResult& target, double minSimilarity);
    /// Two features per match, both with the match's index as identifier: reference age 0, target age 1.
    static std::shared_ptr<TrackedFeatures> createTrackedFeaturesMessage(const MatchedPoints& matched);
};

}  // namespace utilities
}  // namespace beta
}  // namespace zel
