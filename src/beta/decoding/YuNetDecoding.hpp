// One YuNet parser run: the loc, conf and iou tensors of a message to faces with five landmarks, with
// the tensor names resolved once and the prior anchors kept between messages.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/beta/properties/YuNetParserProperties.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"

namespace zel {
namespace beta {
namespace decoding {

class YuNetDecoding {
   public:
    /// Takes the tensor names of the properties as the run starts.
    explicit YuNetDecoding(const YuNetParserProperties& properties);

    std::shared_ptr<ImgDetections> decode(const NNData& data, const YuNetParserConfig& config, const YuNetParserProperties& properties);

    /// A configured name must be a layer; an empty one is the one layer that begins with `role`.
    static std::string resolveOutputLayerName(const std::vector<std::string>& layerNames, const std::string& name, const std::string& role);

    std::uint64_t anchorBuilds() const {
        return anchorBuilds_;
    }

   private:
    std::string loc_;
    std::string conf_;
    std::string iou_;
    bool cacheValid_ = false;
    std::uint32_t cacheWidth_ = 0;
    std::uint32_t cacheHeight_ = 0;
    std::vector<std::array<float, 4>> anchors_;
    std::uint64_t anchorBuilds_ = 0;
};

}  // namespace decoding
}  // namespace beta
}  // namespace zel
