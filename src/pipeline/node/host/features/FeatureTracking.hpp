// Corner features followed from frame to frame: the feature tracker's engine, shared by the device
// emulator and any host that tracks frames itself. Detection picks corners per cell of a grid, motion
// estimation follows them into the next frame (pyramidal optical flow, or block matching for the
// matching estimator), and the maintainer drops lost features and tops the set up with new corners.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "zelvio/pipeline/datatype/FeatureTrackerConfig.hpp"
#include "zelvio/pipeline/datatype/TrackedFeatures.hpp"

namespace zel {
namespace engine {

class FeatureTracking {
   public:
    explicit FeatureTracking(const FeatureTrackerConfig& config = FeatureTrackerConfig());

    /// Takes effect from the next frame; features tracked so far keep their ids.
    void setConfig(const FeatureTrackerConfig& config);

    /// Follows the current features into `grey` (CV_8UC1) and returns the features of this frame: a
    /// followed feature keeps its id and gets one frame older (age counts the frames it was followed),
    /// a new one gets the next unused id and age 0.
    std::vector<TrackedFeature> track(const cv::Mat& grey);

   private:
    void follow(const cv::Mat& grey);
    void followByFlow(const cv::Mat& grey);
    void followByMatching(const cv::Mat& grey);
    void topUp(const cv::Mat& grey);

    FeatureTrackerConfig config_;
    cv::Mat previous_;
    std::vector<TrackedFeature> features_;
    std::uint32_t nextId_ = 0;
};

}  // namespace engine
}  // namespace zel
