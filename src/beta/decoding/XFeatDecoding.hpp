// The XFeat runs: keypoints of each frame matched against a reference frame (mono) or between the
// two images of a pair (stereo), positions reported in original-image pixels.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "zelvio/beta/properties/XFeatParserProperties.hpp"
#include "zelvio/beta/utilities/XFeatUtils.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/TrackedFeatures.hpp"

namespace zel {
namespace beta {
namespace decoding {

/// The checks both parsers make before the first message, and the scale factors they fix for the run.
struct XFeatScale {
    double x = 1.0;
    double y = 1.0;
};

/// Throws std::runtime_error for an absent original size, an empty tensor name or a zero input size.
XFeatScale startXFeatRun(const std::optional<std::pair<std::uint32_t, std::uint32_t>>& originalSize,
                         const std::string& feats,
                         const std::string& keypoints,
                         const std::string& heatmaps,
                         const std::pair<std::uint32_t, std::uint32_t>& inputSize);

class XFeatMonoDecoding {
   public:
    struct Step {
        std::shared_ptr<TrackedFeatures> message;
        /// The frame's keypoints; none when it had no keypoint (the message is then empty).
        std::optional<utilities::XFeatUtils::XFeatResult> current;
    };

    explicit XFeatMonoDecoding(const XFeatMonoParserProperties& properties);

    /// Matches the frame against the reference (an empty message while there is none).
    Step decode(NNData& data, const XFeatMonoParserConfig& config, const XFeatMonoParserProperties& properties);
    /// After the frame's message went out: a pending trigger (cleared here) makes a frame with
    /// keypoints the reference of the following frames; a frame without keypoints leaves it pending.
    void consumeTrigger(const Step& step, std::atomic<bool>& trigger) {
        if(step.current && trigger.exchange(false)) reference_ = *step.current;
    }
    bool hasReference() const {
        return reference_.has_value();
    }

   private:
    XFeatScale scale_;
    std::optional<utilities::XFeatUtils::XFeatResult> reference_;
};

class XFeatStereoDecoding {
   public:
    enum class Outcome { NoReferenceKeypoints, NoTargetKeypoints, Matched };
    struct Step {
        std::shared_ptr<TrackedFeatures> message;
        Outcome outcome = Outcome::Matched;
    };

    explicit XFeatStereoDecoding(const XFeatStereoParserProperties& properties);

    /// One pair: the reference's sequence number, the target's timestamps (the reference's when it has
    /// no keypoints).
    Step decode(NNData& reference, NNData& target, const XFeatStereoParserConfig& config, const XFeatStereoParserProperties& properties);

   private:
    XFeatScale scale_;
};

}  // namespace decoding
}  // namespace beta
}  // namespace zel
