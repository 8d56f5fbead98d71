// One palm detection run: box and score tensors of a message, told apart by their last dimension,
// to rotated square palm boxes, with the anchors kept for one scale at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/beta/utilities/MediaPipeUtils.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/MPPalmDetectionParserConfig.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"

namespace zel {
namespace beta {
namespace decoding {

class PalmDecoding {
   public:
    /// `scale` is the side of the square model input; only the first label name is used.
    std::shared_ptr<ImgDetections> decode(const NNData& data, const MPPalmDetectionParserConfig& config, std::int32_t scale, const std::vector<std::string>& labelNames);

    std::uint64_t anchorBuilds() const {
        return anchorBuilds_;
    }

   private:
    bool cacheValid_ = false;
    std::int32_t cacheScale_ = 0;
    std::vector<utilities::MediaPipeUtils::Anchor> anchors_;
    std::uint64_t anchorBuilds_ = 0;
};

}  // namespace decoding
}  // namespace beta
}  // namespace zel
