// The runs of the parsers that read one named tensor (text detection, regression, SuperAnimal): the
// name is fixed at the run's start or taken from the first message that has exactly one tensor.
#pragma once

#include <memory>
#include <string>

#include "zelvio/beta/properties/PPTextDetectionParserProperties.hpp"
#include "zelvio/beta/properties/RegressionParserProperties.hpp"
#include "zelvio/beta/properties/SuperAnimalParserProperties.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/Keypoints.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/Predictions.hpp"

namespace zel {
namespace beta {
namespace decoding {

/// Text regions of a probability map as rotated boxes.
class TextDecoding {
   public:
    explicit TextDecoding(std::string layerName) : layerName_(std::move(layerName)) {}
    std::shared_ptr<ImgDetections> decode(NNData& data, const PPTextDetectionParserConfig& config);
    const std::string& layerName() const {
        return layerName_;
    }

   private:
    std::string layerName_;
};

/// Every value of the tensor as one prediction.
class RegressionDecoding {
   public:
    explicit RegressionDecoding(std::string layerName) : layerName_(std::move(layerName)) {}
    std::shared_ptr<Predictions> decode(const NNData& data);

   private:
    std::string layerName_;
};

/// One keypoint per heat-map channel; scale factor, label names and edges read from the properties.
class SuperAnimalDecoding {
   public:
    explicit SuperAnimalDecoding(std::string layerName) : layerName_(std::move(layerName)) {}
    std::shared_ptr<Keypoints> decode(const NNData& data, const SuperAnimalParserConfig& config, const SuperAnimalParserProperties& properties);

   private:
    std::string layerName_;
};

}  // namespace decoding
}  // namespace beta
}  // namespace zel
