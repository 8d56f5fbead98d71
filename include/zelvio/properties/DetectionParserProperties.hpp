// Settings of the DetectionParser node: the record the device decodes from and the host decoders read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelvio/pipeline/datatype/TensorInfo.hpp"
#include "zelvio/properties/Properties.hpp"

/// Which decoder family reads the network output.
enum class DetectionNetworkType : std::int32_t { YOLO = 0, MOBILENET = 1 };

namespace zel {

/// How a YOLO output row holds its box and scores.
enum class YoloDecodingFamily : std::int32_t {
    /// Distances from the cell centre to the four edges.
    TLBR = 0,
    /// Centre offset and exponential log-size in stride units.
    R1AF = 1,
    /// Activated anchor offsets and sizes.
    v5AB = 2,
    /// Raw anchor logits.
    v3AB = 3,
    /// Finished corners of one detection per column.
    YOLO26 = 4,
};

/// Every decoding setting; the member order is the order the device reads.
struct DetectionParserOptions {
    DetectionNetworkType nnFamily = DetectionNetworkType::YOLO;
    std::string subtype;
    float confidenceThreshold = 0.0f;
    YoloDecodingFamily decodingFamily = YoloDecodingFamily::TLBR;
    bool decodeKeypoints = false;
    bool decodeSegmentation = false;
    std::int32_t classes = 0;
    std::optional<std::vector<std::string>> classNames;
    std::int32_t coordinates = 0;
    std::optional<std::int32_t> nKeypoints;
    /// Input pixels per output cell, one per output layer in sorted name order.
    std::vector<std::int32_t> strides = {8, 16, 32};
    std::vector<float> anchors;
    std::map<std::string, std::vector<std::int32_t>> anchorMasks;
    std::vector<std::string> outputNamesToUse;
    /// Per output layer, per anchor: width and height in input pixels.
    std::vector<std::vector<std::vector<float>>> anchorsV2;
    float iouThreshold = 0.0f;
    std::vector<std::array<std::uint32_t, 2>> keypointEdges;
    std::vector<std::string> keypointLabelNames;

    ZEL_PROPERTIES_MEMBERS(DetectionParserOptions,
                           nnFamily,
                           subtype,
                           confidenceThreshold,
                           decodingFamily,
                           decodeKeypoints,
                           decodeSegmentation,
                           classes,
                           classNames,
                           coordinates,
                           nKeypoints,
                           strides,
                           anchors,
                           anchorMasks,
                           outputNamesToUse,
                           anchorsV2,
                           iouThreshold,
                           keypointEdges,
                           keypointLabelNames);
};

struct DetectionParserProperties : PropertiesSerializable<Properties, DetectionParserProperties> {
    std::int32_t numFramesPool = 8;
    /// Input descriptors of the network; the first gives the input image size.
    std::unordered_map<std::string, TensorInfo> networkInputs;
    DetectionParserOptions parser;

    ZEL_PROPERTIES_MEMBERS(DetectionParserProperties, numFramesPool, networkInputs, parser);
};

}  // namespace zel
