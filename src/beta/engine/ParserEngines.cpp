// Decoding steps of the beta parsers beyond classification.
#include "beta/engine/ParserEngines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "zelvio/beta/utilities/FastSAMUtils.hpp"
#include "zelvio/beta/utilities/KeypointsUtils.hpp"
#include "zelvio/beta/utilities/LaneDetectionUtils.hpp"
#include "zelvio/beta/utilities/MLSDUtils.hpp"

namespace zel {
namespace beta {
namespace engine {

using utilities::ClassificationUtils;
using ShapedTensorData = ClassificationUtils::ShapedTensorData;

// Holds the per-message decoding of nine parsers, from classification sequences to line segments.
// A typical process step settles the tensor name, reads the tensor as floats, lets a utility
// compute the result and copies the input's metadata onto the new message; the embeddings step
// forwards its input instead. readNchw serves the steps that rely on channel-first data. State
// lasting beyond a message is small: the layer name owned by the loop, FastSAM's warning flag, and
// a per-thread mask count that links its process and created functions.
ShapedTensorData readNchw(NNData& data, const std::string& name) {
    auto tensor = data.getTensor<float>(name, true);
    const auto info = data.getTensorInfo(name);
    if(!info) throw std::runtime_error("Tensor does not exist");
    // After the conversion shape[1] is the channel count whatever order the network delivered,
    // which the callers' indexing relies on. It needs the tensor's own order from info, hence the
    // check before it.
    convertStorageOrder(tensor, info->order, TensorInfo::StorageOrder::NCHW);
    ShapedTensorData shaped;
    shaped.data.assign(tensor.begin(), tensor.end());
    shaped.shape.assign(tensor.shape().begin(), tensor.shape().end());
    return shaped;
}

// Classification sequences.

std::shared_ptr<Classifications> ClassificationSequenceEngine::process(
    const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string& layerName, const DecodeContext&) {
    resolveLayerName(layerName, *input, NAME);
    // Without classes there is nothing to label the scores with, so the message is refused before
    // the tensor is read.
    if(properties.nClasses == 0) throw std::runtime_error("ClassificationSequenceParser: classes must be provided for classification.");
    auto scores = ClassificationUtils::computeClassificationSequenceScores(ClassificationUtils::getShapedTensorData(*input, layerName), properties.isSoftmax);
    auto result = ClassificationUtils::createClassificationSequenceMessage(
        properties.classes, scores, config.getIgnoredIndexes(), config.getRemoveDuplicates(), config.getConcatenateClasses());
    copyInputMetadata(*result, *input);
    return result;
}

std::string ClassificationSequenceEngine::created(const Result& result) {
    return fmt::format("ClassificationSequenceParser created message with {} classes", result.classes.size());
}

// Embeddings.

std::shared_ptr<NNData> EmbeddingsEngine::process(const Properties& properties, const Config&, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext&) {
    // Only the missing name is checked, by requiring a single layer. A configured name is not
    // looked up in the message here.
    if(properties.outputLayerName.empty()) {
        const auto count = input->getAllLayerNames().size();
        if(count != 1) {
            throw std::runtime_error(fmt::format(
                "EmbeddingsParser: Embeddings head should have only one output layer, got {} layers. Please provide the output layer name.", count));
        }
    }
    // Hands on the same shared message, not a copy, so there is no metadata to transfer, and a
    // change made through one pointer is seen through the other.
    return input;
}

std::string EmbeddingsEngine::created(const Result&) {
    return "EmbeddingsParser forwarding NNData message";
}

// FastSAM.

namespace {

// Matches anywhere in the name and is case-sensitive: "output_mask_1" passes, "Mask1" does not.
bool containsMask(const std::string& name) {
    return name.find("mask") != std::string::npos;
}

// Gives the prompt kind as the text computeFastsamMask is called with. EVERYTHING leaves the
// switch for the shared return, which also covers a value outside the enumeration.
const char* promptText(FastSAMParserConfig::Prompt prompt) {
    switch(prompt) {
        case FastSAMParserConfig::Prompt::POINT:
            return "point";
        case FastSAMParserConfig::Prompt::BBOX:
            return "bbox";
        case FastSAMParserConfig::Prompt::EVERYTHING:
            break;
    }
    return "everything";
}

}  // namespace

std::shared_ptr<SegmentationMask> FastSAMEngine::process(
    const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext& context, RunState& run) {
    auto yoloNames = properties.yoloOutputs;
    // Sorts a copy, so the order in which the tensors are passed on does not depend on the order
    // of configuration. The comparison is by character: "output10" comes before "output2".
    std::sort(yoloNames.begin(), yoloNames.end());
    std::vector<ShapedTensorData> yolo;
    for(const auto& name : yoloNames) yolo.push_back(readNchw(*input, name));

    std::vector<std::string> maskNames = properties.maskOutputs.empty() ? input->getAllLayerNames() : properties.maskOutputs;
    // The filter also applies to configured names, so one without "mask" in it is left out. When
    // no names are configured, it picks the mask tensors out of all the layers in the message.
    maskNames.erase(std::remove_if(maskNames.begin(), maskNames.end(), [](const std::string& name) { return !containsMask(name); }), maskNames.end());
    std::sort(maskNames.begin(), maskNames.end());
    std::vector<ShapedTensorData> masks;
    for(const auto& name : maskNames) masks.push_back(readNchw(*input, name));

    const std::string protosName = properties.protosOutput.empty() ? "protos_output" : properties.protosOutput;
    const auto protos = readNchw(*input, protosName);
    // Must come before shape[1] is used below as the number of prototype channels; a shape of (1,
    // 32, 160, 160) gives 32.
    if(protos.shape.size() != 4) {
        throw std::runtime_error(fmt::format("FastSAM protos output '{}' must be a 4D NCHW tensor, got {} dimensions.", protosName, protos.shape.size()));
    }
    utilities::FastSAMUtils::PromptConfig prompt;
    prompt.prompt = promptText(config.getPrompt());
    prompt.points = config.getPoints();
    prompt.pointLabel = config.getPointLabel();
    prompt.boundingBox = config.getBoundingBox();
    auto merged = utilities::FastSAMUtils::computeFastsamMask(yolo,
                                                             masks,
                                                             protos,
                                                             protos.shape[1],
                                                             config.getConfidenceThreshold(),
                                                             properties.numClasses,
                                                             config.getIouThreshold(),
                                                             config.getMaskConfidence(),
                                                             prompt);
    // The flag lives in the run state, so a long run with crowded scenes warns once and the next
    // run can warn again.
    if(merged.ignoredInstances > 0 && !run.droppedReported) {
        run.droppedReported = true;
        context.log().warn("FastSAMParser can encode at most 255 instances in SegmentationMask; ignoring {} instances of message {} (reported once per run).",
                           merged.ignoredInstances,
                           input->getSequenceNum());
    }
    auto result = std::make_shared<SegmentationMask>();
    // The label image is the message's payload, as large as a message at the most: moved, not copied.
    result->setMask(std::move(merged.mask), merged.width, merged.height);
    copyInputMetadata(*result, *input);
    // The move above emptied only the mask buffer; the count is still valid. It is stored because
    // created receives just the message and reports the number from here.
    lastMaskCount() = merged.numMasks;
    return result;
}

// Each thread has its own count, starting at 0. The debug line is right only when created runs on
// the thread that ran process, and before another FastSAM message is decoded there.
std::uint64_t& FastSAMEngine::lastMaskCount() {
    thread_local std::uint64_t count = 0;
    return count;
}

std::string FastSAMEngine::created(const Result&) {
    return fmt::format("FastSAMParser created segmentation message with {} masks", lastMaskCount());
}

// HRNet.

std::shared_ptr<Keypoints> HRNetEngine::process(
    const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string& layerName, const DecodeContext&) {
    resolveLayerName(layerName, *input, NAME);
    // Peaks are searched per heatmap using the shape, so the data has to be in channel-first
    // order.
    const auto heatmaps = readNchw(*input, layerName);
    const auto peaks = utilities::KeypointsUtils::computeHrnetKeypoints(heatmaps.data, heatmaps.shape);
    auto result = utilities::KeypointsUtils::createKeypointsMessage(
        peaks.coordinates, peaks.scores, config.getScoreThreshold(), properties.labelNames, properties.edges);
    copyInputMetadata(*result, *input);
    return result;
}

std::string HRNetEngine::created(const Result& result) {
    return fmt::format("HRNetParser created message with {} keypoints", result.getKeypoints().size());
}

// Image outputs.

std::shared_ptr<ImgFrame> ImageOutputEngine::process(
    const Properties& properties, const Config&, const std::shared_ptr<NNData>& input, std::string& layerName, const DecodeContext& context) {
    resolveLayerName(layerName, *input, NAME);
    const auto tensor = input->getTensor<float>(layerName, true);
    std::vector<std::size_t> dims(tensor.shape().begin(), tensor.shape().end());
    // Only a batch of one is dropped: (1, 3, 256, 256) becomes (3, 256, 256), while a batch of two
    // stays 4D and is refused below.
    if(dims.size() == 4 && dims[0] == 1) dims.erase(dims.begin());
    if(dims.size() != 3) throw std::runtime_error(fmt::format("Expected 3D output tensor, got {}D.", dims.size()));
    // Needed before the range search: on an empty tensor minmax_element returns end iterators,
    // which must not be dereferenced.
    if(tensor.size() == 0) throw std::runtime_error("Expected a non-empty output tensor.");

    // Stretch the value range onto 0..255 in single precision.
    const auto [low, high] = std::minmax_element(tensor.begin(), tensor.end());
    const float min = *low;
    const float max = *high;
    std::vector<std::uint8_t> stretched(tensor.size());
    std::size_t at = 0;
    for(const float x : tensor) {
        // With a range of -1 to 1, the value 0 becomes 0.5 * 255 = 127.5 and is stored as 127,
        // since the cast drops the fraction. A constant tensor avoids the division by zero and
        // comes out as all zeros.
        const float v = max != min ? ((x - min) / (max - min)) * 255.0f : (x - min) * 255.0f;
        // NaN is caught first because clamp lets it through and converting it to an integer is
        // undefined.
        stretched[at++] = std::isnan(v) ? 0 : static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
    }

    std::size_t channels = 0;
    std::size_t height = 0;
    std::size_t width = 0;
    bool channelFirst = true;
    // Channel-first wins when both ends fit: (3, 480, 3) is read as three channels of 480 rows by
    // 3 columns.
    if(dims[0] == 1 || dims[0] == 3) {
        channels = dims[0];
        height = dims[1];
        width = dims[2];
    } else if(dims[2] == 1 || dims[2] == 3) {
        channelFirst = false;
        height = dims[0];
        width = dims[1];
        channels = dims[2];
    } else {
        throw std::runtime_error(fmt::format("Unexpected image shape. Expected CHW or HWC, got ({}, {}, {}).", dims[0], dims[1], dims[2]));
    }
    // Keeps width, height and the interleaved stride of 3 * width within 32 bits, so the casts
    // below lose nothing.
    if(width > UINT32_MAX / 3 || height > UINT32_MAX) throw std::runtime_error("Expected a non-empty output tensor.");
    const std::size_t pixels = height * width;
    // Hides the network's layout from the copy loops. For channel 1 of pixel 5 in a 100-pixel
    // image the index is 105 when channels come first and 16 when interleaved. The factor 3 holds
    // because only the three-channel branch calls it.
    const auto byteAt = [&](std::size_t channel, std::size_t pixel) { return channelFirst ? stretched[channel * pixels + pixel] : stretched[3 * pixel + channel]; };

    auto frame = std::make_shared<ImgFrame>();
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    // With one channel both layouts have the same byte order, so the buffer is moved into the
    // frame without reordering.
    if(channels == 1) {
        frame->setType(ImgFrame::Type::GRAY8);
        frame->setStride(w);
        frame->setSize(w, h);
        frame->setData(std::move(stretched));
    } else {
        // The output is B, G, R: output channel k takes network channel source[k].
        const std::size_t source[3] = {properties.outputIsBGR ? 0U : 2U, 1U, properties.outputIsBGR ? 2U : 0U};
        // When outputIsBGR is false, source is 2, 1, 0: the first output channel is taken from
        // network channel 2, which swaps the outer channels. When it is true, the order is kept.
        std::vector<std::uint8_t> payload(3 * pixels);
        if(context.planarColour) {
            for(std::size_t k = 0; k < 3; ++k) {
                for(std::size_t p = 0; p < pixels; ++p) payload[k * pixels + p] = byteAt(source[k], p);
            }
            frame->setType(ImgFrame::Type::BGR888p);
            frame->setStride(w);
            // The offsets must agree with the loop above, which writes plane k from k * pixels:
            // 100 pixels give planes at 0, 100 and 200. The stride is one plane's row, not three.
            frame->fb.p1Offset = 0;
            frame->fb.p2Offset = static_cast<std::uint32_t>(pixels);
            frame->fb.p3Offset = static_cast<std::uint32_t>(2 * pixels);
        } else {
            for(std::size_t p = 0; p < pixels; ++p) {
                for(std::size_t k = 0; k < 3; ++k) payload[3 * p + k] = byteAt(source[k], p);
            }
            frame->setType(ImgFrame::Type::BGR888i);
            frame->setStride(3 * w);
        }
        frame->setSize(w, h);
        frame->setData(std::move(payload));
    }
    // Has to follow setSize, because the size is read back from the frame. For an input
    // transformation of 256x256 and a 1024x1024 image, the transformation is scaled by 4 in both
    // directions.
    copyInputMetadataAtSize(*frame, *input, frame->getWidth(), frame->getHeight());
    return frame;
}

std::string ImageOutputEngine::created(const Result& result) {
    return fmt::format("ImageOutputParser created image message with size {}x{}", result.getWidth(), result.getHeight());
}

// Keypoints given as coordinates.

void KeypointEngine::checkStart(const Properties& properties) {
    // The count is optional in the properties; LoopState runs this check at the start, so an unset
    // count stops the run before a message is taken.
    if(!properties.nKeypoints) throw std::runtime_error("Number of keypoints must be specified!");
}

std::shared_ptr<Keypoints> KeypointEngine::process(
    const Properties& properties, const Config&, const std::shared_ptr<NNData>& input, std::string& layerName, const DecodeContext&) {
    resolveLayerName(layerName, *input, NAME);
    // Repeated for each message because the properties are passed in anew with each call, and the
    // count is dereferenced just below.
    checkStart(properties);
    auto coordinates = utilities::KeypointsUtils::computeKeypoints(
        ClassificationUtils::getFlattenedTensorData(*input, layerName), *properties.nKeypoints, properties.scaleFactor);
    // The tensor carries coordinates only, so both the scores and the score threshold are passed
    // as absent.
    auto result = utilities::KeypointsUtils::createKeypointsMessage(coordinates, std::nullopt, std::nullopt, properties.labelNames, properties.edges);
    copyInputMetadata(*result, *input);
    return result;
}

std::string KeypointEngine::created(const Result& result) {
    return fmt::format("KeypointParser created message with {} keypoints", result.getKeypoints().size());
}

// Lanes.

void LaneDetectionEngine::checkStart(const Properties& properties) {
    if(properties.rowAnchors.empty()) throw std::runtime_error("Row anchors must be specified!");
    if(!properties.gridingNum) throw std::runtime_error("Griding number must be specified!");
    if(!properties.clsNumPerLane) throw std::runtime_error("Number of points per lane must be specified!");
    if(!properties.inputSize) throw std::runtime_error("Input size must be specified! Configure it from a full NNArchive or with setInputSize().");
    // Runs after the presence checks because it dereferences clsNumPerLane. Surplus anchors are
    // accepted: 56 points per lane pass with 72 row anchors and fail with 40.
    if(static_cast<std::int64_t>(properties.rowAnchors.size()) < *properties.clsNumPerLane) {
        throw std::runtime_error(fmt::format(
            "Expected at least clsNumPerLane = {} row anchors, got {} row anchors.", *properties.clsNumPerLane, properties.rowAnchors.size()));
    }
}

std::shared_ptr<Clusters> LaneDetectionEngine::process(
    const Properties& properties, const Config&, const std::shared_ptr<NNData>& input, std::string& layerName, const DecodeContext&) {
    resolveLayerName(layerName, *input, NAME);
    // Guards the four dereferences of optional properties in the decodeUfld call, since the
    // properties arrive with each message.
    checkStart(properties);
    const auto tensor = ClassificationUtils::getShapedTensorData(*input, layerName);
    const auto lanes = utilities::LaneDetectionUtils::decodeUfld(tensor.data,
                                                                 tensor.shape,
                                                                 properties.rowAnchors,
                                                                 *properties.gridingNum,
                                                                 *properties.clsNumPerLane,
                                                                 properties.inputSize->first,
                                                                 properties.inputSize->second);
    auto result = utilities::LaneDetectionUtils::createClustersMessage(lanes);
    copyInputMetadata(*result, *input);
    return result;
}

std::string LaneDetectionEngine::created(const Result& result) {
    return fmt::format("LaneDetectionParser created message with {} clusters", result.clusters.size());
}

// Maps.

std::shared_ptr<Map2D> MapOutputEngine::process(
    const Properties&, const Config& config, const std::shared_ptr<NNData>& input, std::string& layerName, const DecodeContext&) {
    resolveLayerName(layerName, *input, NAME);
    const auto tensor = input->getTensor<float>(layerName, true);
    std::vector<std::size_t> dims(tensor.shape().begin(), tensor.shape().end());
    // Leading ones go first, then one trailing one: (1, 480, 640, 1) becomes (480, 640, 1) and
    // then (480, 640). Stripping stops at two dimensions, so (1, 1, 640) remains a map one row
    // high.
    if(dims.size() > 2) {
        while(dims.size() > 2 && dims.front() == 1) dims.erase(dims.begin());
        if(dims.size() == 3 && dims[2] == 1) dims.pop_back();
    }
    if(dims.size() != 2) {
        std::string shown = "(";
        for(std::size_t i = 0; i < dims.size(); ++i) shown += (i ? ", " : "") + std::to_string(dims[i]);
        // Prints a one-dimensional shape with a trailing comma, as in "(5,)".
        shown += dims.size() == 1 ? ",)" : ")";
        throw std::runtime_error("Expected HW, NHW, or HWN with singleton N; got " + shown + ".");
    }
    std::vector<float> values(tensor.begin(), tensor.end());
    if(config.getMinMaxScaling()) {
        // An empty map is refused only when scaling is on, because the minimum and maximum below
        // need at least one value.
        if(values.empty()) throw std::runtime_error("Cannot min-max scale an empty map.");
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        const float min = *low;
        const float max = *high;
        // Maps a range of 2 to 10 onto 0 to 1, so 4 becomes 0.25. A constant map keeps its values,
        // which avoids dividing by zero.
        if(max != min) {
            for(auto& v : values) v = (v - min) / (max - min);
        }
    }
    auto result = std::make_shared<Map2D>();
    // Width comes first in the call, but the dimensions are in row order, hence dims[1] before
    // dims[0].
    result->setMap(values, dims[1], dims[0]);
    copyInputMetadataAtSize(*result, *input, result->getWidth(), result->getHeight());
    return result;
}

std::string MapOutputEngine::created(const Result& result) {
    return fmt::format("MapOutputParser created map message with size {}x{}", result.getWidth(), result.getHeight());
}

// Line segments.

void MLSDEngine::checkStart(const Properties& properties) {
    // Both names are checked at the start of the run; process uses them directly and, unlike the
    // keypoint and lane steps, does not check again.
    if(properties.outputLayerTPMap.empty()) {
        throw std::runtime_error("Output layer containing the tpMap tensor is not set. Please use setOutputLayerTPMap method or correct NN archive.");
    }
    if(properties.outputLayerHeat.empty()) {
        throw std::runtime_error("Output layer containing the heat tensor is not set. Please use setOutputLayerHeat method or correct NN archive.");
    }
}

std::shared_ptr<Lines> MLSDEngine::process(const Properties& properties, const Config& config, const std::shared_ptr<NNData>& input, std::string&, const DecodeContext&) {
    const auto tpMap = readNchw(*input, properties.outputLayerTPMap);
    // Only tpMap is passed with its shape and in a fixed layout; heat goes in as a flat list of
    // values, so its dimensions play no part in the call.
    const auto heat = ClassificationUtils::getFlattenedTensorData(*input, properties.outputLayerHeat);
    const auto lines = utilities::MLSDUtils::computeMlsdLines(tpMap.data,
                                                             tpMap.shape,
                                                             heat,
                                                             config.getTopK(),
                                                             config.getScoreThreshold(),
                                                             config.getDistanceThreshold(),
                                                             properties.inputSize.first,
                                                             properties.inputSize.second);
    auto result = utilities::MLSDUtils::createLinesMessage(lines);
    copyInputMetadata(*result, *input);
    return result;
}

std::string MLSDEngine::created(const Result& result) {
    return fmt::format("MLSDParser created message with {} lines", result.lines.size());
}

}  // namespace engine
}  // namespace beta
}  // namespace zel
