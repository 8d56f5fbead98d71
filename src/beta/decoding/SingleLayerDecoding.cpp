// The text detection, regression and SuperAnimal run steps.
#include "beta/decoding/SingleLayerDecoding.hpp"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "beta/decoding/DetectionSupport.hpp"
#include "zelvio/beta/utilities/ClassificationUtils.hpp"
#include "zelvio/beta/utilities/DetectionUtils.hpp"
#include "zelvio/beta/utilities/KeypointsUtils.hpp"
#include "zelvio/beta/utilities/PPTextUtils.hpp"

namespace zel {
namespace beta {
namespace decoding {

using utilities::ClassificationUtils;

// Holds the run steps of three parsers that read a single tensor: text regions, plain regression
// values and keypoints. Their shared pattern is a layer name kept in the decoder; when it is
// empty, the first message with exactly one tensor supplies it, and later messages are read by
// that name. The tensor then goes through a utility function or a shape check, and the result
// becomes a message that takes over data from its source.
std::shared_ptr<ImgDetections> TextDecoding::decode(NNData& data, const PPTextDetectionParserConfig& config) {
    if(layerName_.empty()) {
        const auto names = data.getAllLayerNames();
        // The throw comes before layerName_ is set, so after a refused message the name is still
        // open and the next message can supply it.
        if(names.size() != 1) throw std::runtime_error(fmt::format("Expected 1 output layer, got {} layers. Please provide the output_layer_name.", names.size()));
        layerName_ = names.front();
    }
    // The map comes as (1, 1, H, W) whatever order it was stored in.
    const auto map = data.getTensor<float>(layerName_, TensorInfo::StorageOrder::NCHW, true);
    // Values and shape are copied into plain vectors because the parsing function takes them
    // separately; the shape is what gives the flat values their rows and columns.
    const std::vector<float> values(map.begin(), map.end());
    const std::vector<std::uint64_t> shape(map.shape().begin(), map.shape().end());
    const auto text = utilities::PPTextUtils::parsePaddleDetectionOutputs(
        values, shape, config.getMaskThreshold(), config.getConfidenceThreshold(), config.getMaxDetections());
    auto message = utilities::DetectionUtils::createDetectionMessage(text.boxes, text.scores, text.angles, {}, {}, {}, {}, {}, 0, 0);
    finishDetections(*message, data);
    return message;
}

namespace {

// The run's layer name, taken from a message with exactly one tensor when none is set.
const std::string& singleLayer(std::string& layerName, const NNData& data, const char* parser) {
    // Returns a reference to the caller's own member and fills that member on first use. Once it
    // is set, the number of tensors in a message is no longer checked.
    if(layerName.empty()) {
        const auto names = data.getAllLayerNames();
        if(names.size() != 1) {
            throw std::runtime_error(
                fmt::format("{}: expected 1 output layer, got {} layers. Please provide the output layer name.", parser, names.size()));
        }
        layerName = names.front();
    }
    return layerName;
}

}  // namespace

std::shared_ptr<Predictions> RegressionDecoding::decode(const NNData& data) {
    const auto tensor = ClassificationUtils::getShapedTensorData(data, singleLayer(layerName_, data, "RegressionParser"));
    // The message shows the shape as it is after the singleton dimensions are squeezed away.
    std::vector<std::uint64_t> squeezed;
    // Shape (1, 5, 1) becomes (5) and passes with five predictions; (1, 1) becomes an empty shape
    // and passes with one; (2, 3) keeps two dimensions and is refused. A dimension of 0 is kept,
    // since only 1 is dropped.
    for(const auto dimension : tensor.shape) {
        if(dimension != 1) squeezed.push_back(dimension);
    }
    if(squeezed.size() >= 2) {
        throw std::runtime_error(fmt::format(
            "RegressionParser: each prediction should be a float, but the tensor of shape ({}) is still multi-dimensional after squeezing its singleton dimensions.",
            fmt::join(squeezed, ", ")));
    }
    auto message = std::make_shared<Predictions>();
    message->predictions.reserve(tensor.data.size());
    for(const float value : tensor.data) message->predictions.emplace_back(value);
    // The transformation is optional, so it is tested before it is dereferenced; without one the
    // message keeps its default.
    if(data.transformation) message->setTransformation(*data.transformation);
    message->setBufferMetadataFrom(&data);
    return message;
}

std::shared_ptr<Keypoints> SuperAnimalDecoding::decode(const NNData& data, const SuperAnimalParserConfig& config, const SuperAnimalParserProperties& properties) {
    const auto tensor = ClassificationUtils::getShapedTensorData(data, singleLayer(layerName_, data, "SuperAnimalParser"));
    // The score threshold is not part of this step. It is applied with the label names and edges
    // when the message is created, so the coordinates and scores are computed without regard to
    // it.
    const auto decoded = utilities::KeypointsUtils::computeSuperAnimalKeypoints(tensor.data, tensor.shape, properties.scaleFactor);
    auto message = utilities::KeypointsUtils::createKeypointsMessage(
        decoded.coordinates, decoded.scores, config.getScoreThreshold(), properties.labelNames, properties.edges);
    if(data.transformation) message->setTransformation(*data.transformation);
    message->setBufferMetadataFrom(&data);
    return message;
}

}  // namespace decoding
}  // namespace beta
}  // namespace zel
