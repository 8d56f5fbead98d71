// Tensor access for the beta parsers and decoding of single-label and sequence classifiers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/pipeline/datatype/Classifications.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"

namespace zel {
namespace beta {
namespace utilities {

class ClassificationUtils {
   public:
    /// Every element of one tensor as a dequantised float, in stored order, with the tensor's dims.
    struct ShapedTensorData {
        std::vector<float> data;
        std::vector<std::uint64_t> shape;
    };

    /// `sequenceLength` rows of `numClasses` scores, row after row.
    struct SequenceScores {
        std::vector<float> scores;
        std::uint64_t sequenceLength = 0;
        std::uint64_t numClasses = 0;
    };

    /// exp(x - max) over the sum of those exponentials (summed in double precision).
    static std::vector<float> softmax(const std::vector<float>& values);
    /// The scores unchanged when they already are probabilities, their softmax otherwise.
    static std::vector<float> computeClassificationScores(std::vector<float> scores, bool isSoftmax);
    /// Takes a (1, L, C), (L, C, 1) or (L, C) score tensor apart into rows; throws std::runtime_error
    /// on another shape or when the value count is not L x C.
    static SequenceScores computeClassificationSequenceScores(ShapedTensorData tensor, bool isSoftmax);

    /// Reads the first tensor called `layerName`; throws std::runtime_error when it is missing, its
    /// element type is unknown or the payload is too short for it.
    static ShapedTensorData getShapedTensorData(const NNData& data, const std::string& layerName);
    static std::vector<float> getFlattenedTensorData(const NNData& data, const std::string& layerName);

    /// Classes ranked by score, highest first (equal scores keep their order).
    static std::shared_ptr<Classifications> createClassificationMessage(const std::vector<std::string>& classes, const std::vector<float>& scores);
    /// One class per step (arg-max), optionally without repeats and ignored classes, optionally merged
    /// into words or one text.
    static std::shared_ptr<Classifications> createClassificationSequenceMessage(const std::vector<std::string>& classes,
                                                                                const SequenceScores& scores,
                                                                                const std::vector<std::int32_t>& ignoredIndexes,
                                                                                bool removeDuplicates,
                                                                                bool concatenateClasses);
};

}  // namespace utilities
}  // namespace beta
}  // namespace zel
