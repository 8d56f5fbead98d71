// Decoding step of the ClassificationParser.
#include "beta/engine/ClassificationEngine.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "zelvio/beta/utilities/ClassificationUtils.hpp"

namespace zel {
namespace beta {
namespace engine {

using utilities::ClassificationUtils;

// Ranks the scores of one tensor against the configured class names and returns them as a message.
// The layer name belongs to the loop: the first message may fill it in, and later ones reuse it.
// The scores pass the count check before they are computed and labelled, and the input's metadata
// goes on last.
std::shared_ptr<Classifications> ClassificationEngine::process(
    const Properties& properties, const Config&, const std::shared_ptr<NNData>& input, std::string& layerName, const DecodeContext&) {
    resolveLayerName(layerName, *input, NAME);
    const auto scores = ClassificationUtils::getFlattenedTensorData(*input, layerName);
    // An nClasses of 0 switches the check off. With 10 classes and 12 scores the message is
    // refused, since names and scores are matched by position.
    if(properties.nClasses != 0 && static_cast<std::uint64_t>(properties.nClasses) != scores.size()) {
        throw std::runtime_error(fmt::format(
            "ClassificationParser: number of labels and scores mismatch. Provided {} class names and {} scores.", properties.nClasses, scores.size()));
    }
    auto result = ClassificationUtils::createClassificationMessage(properties.classes,
                                                                   ClassificationUtils::computeClassificationScores(scores, properties.isSoftmax));
    copyInputMetadata(*result, *input);
    return result;
}

std::string ClassificationEngine::created(const Result& result) {
    return fmt::format("ClassificationParser created message with {} classes", result.classes.size());
}

}  // namespace engine
}  // namespace beta
}  // namespace zel
