// Reading an NN-archive head for the beta parsers: its output names and the keys of its metadata
// object, each checked for its JSON type where it enters, and the steps of configuring a parser from
// an archive that parsers of several families take alike.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "beta/decoding/HeadSupport.hpp"
#include "zelvio/beta/BetaNode.hpp"
#include "zelvio/nn_archive/NNArchiveVersionedConfig.hpp"
#include "zelvio/nn_archive/v1/Config.hpp"

namespace zel {
namespace beta {
namespace detail {

/// The number of output names of a head (0 without a list).
inline std::size_t outputCount(const nn_archive::v1::Head& head) {
    return head.outputs ? head.outputs->size() : 0;
}

/// The head's one output name; throws `errorFormat` (with {} the count) unless there is exactly one.
inline std::string singleOutput(const nn_archive::v1::Head& head, const char* errorFormat) {
    const auto count = outputCount(head);
    if(count != 1) throw std::runtime_error(fmt::format(errorFormat, count));
    return head.outputs->front();
}

/// The value of metadata key `key`, or null when the metadata is not an object, lacks the key or holds null there.
inline const nlohmann::json* metadataValue(const nn_archive::v1::Head& head, const char* key) {
    const auto& metadata = head.metadata.extraParams;
    if(!metadata.is_object()) return nullptr;
    const auto it = metadata.find(key);
    if(it == metadata.end() || it->is_null()) return nullptr;
    return &*it;
}

/// A double as float; beyond the float range it becomes an infinity (which every setter refuses)
/// instead of an undefined conversion.
inline float toFloat(double value) {
    if(value > static_cast<double>(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
    if(value < -static_cast<double>(std::numeric_limits<float>::max())) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

/// A JSON number (integer or floating) as float; `error` when of another type.
inline std::optional<float> metadataFloat(const nn_archive::v1::Head& head, const char* key, const char* error) {
    const auto* value = metadataValue(head, key);
    if(!value) return std::nullopt;
    if(!value->is_number()) throw std::runtime_error(error);
    return toFloat(value->get<double>());
}

/// A JSON integer number; `error` for a floating number, a boolean or anything else.
inline std::optional<std::int64_t> metadataInteger(const nn_archive::v1::Head& head, const char* key, const char* error) {
    const auto* value = metadataValue(head, key);
    if(!value) return std::nullopt;
    if(!value->is_number_integer()) throw std::runtime_error(error);
    if(value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) throw std::runtime_error(error);
    return value->get<std::int64_t>();
}

inline std::optional<bool> metadataBool(const nn_archive::v1::Head& head, const char* key, const char* error) {
    const auto* value = metadataValue(head, key);
    if(!value) return std::nullopt;
    if(!value->is_boolean()) throw std::runtime_error(error);
    return value->get<bool>();
}

inline std::optional<std::string> metadataString(const nn_archive::v1::Head& head, const char* key, const char* error) {
    const auto* value = metadataValue(head, key);
    if(!value) return std::nullopt;
    if(!value->is_string()) throw std::runtime_error(error);
    return value->get<std::string>();
}

/// An array of strings; `error` when not an array or an element is not a string.
inline std::optional<std::vector<std::string>> metadataStrings(const nn_archive::v1::Head& head, const char* key, const char* error) {
    const auto* value = metadataValue(head, key);
    if(!value) return std::nullopt;
    if(!value->is_array()) throw std::runtime_error(error);
    std::vector<std::string> strings;
    for(const auto& element : *value) {
        if(!element.is_string()) throw std::runtime_error(error);
        strings.push_back(element.get<std::string>());
    }
    return strings;
}

/// "keypoint_labels": an array of strings.
inline std::optional<std::vector<std::string>> keypointLabels(const nn_archive::v1::Head& head) {
    const auto* value = metadataValue(head, "keypoint_labels");
    if(!value) return std::nullopt;
    if(!value->is_array()) throw std::runtime_error("keypoint_labels must be a list.");
    std::vector<std::string> labels;
    for(const auto& element : *value) {
        if(!element.is_string()) throw std::runtime_error("All keypoint labels must be strings.");
        labels.push_back(element.get<std::string>());
    }
    return labels;
}

/// "skeleton_edges": an array of pairs of non-negative integers that fit 32 bits.
inline std::optional<std::vector<std::array<std::uint32_t, 2>>> skeletonEdges(const nn_archive::v1::Head& head) {
    const auto* value = metadataValue(head, "skeleton_edges");
    if(!value) return std::nullopt;
    if(!value->is_array()) throw std::runtime_error("skeleton_edges must be a list.");
    std::vector<std::array<std::uint32_t, 2>> edges;
    for(const auto& element : *value) {
        if(!element.is_array() || element.size() != 2) throw std::runtime_error("All skeleton edges must be pairs of keypoint indices.");
        std::array<std::uint32_t, 2> edge{};
        for(std::size_t i = 0; i < 2; ++i) {
            const auto& index = element[i];
            const bool fits = index.is_number_unsigned() ? index.get<std::uint64_t>() <= UINT32_MAX
                                                         : index.is_number_integer() && index.get<std::int64_t>() >= 0 && index.get<std::int64_t>() <= UINT32_MAX;
            if(!fits) throw std::runtime_error("All skeleton edge indices must be non-negative integers.");
            edge[i] = index.get<std::uint32_t>();
        }
        edges.push_back(edge);
    }
    return edges;
}

/// Configures `parser` from the head for its family in archive configuration `config`, then to the
/// input size (width, height) of the model's only input, whose layout is "NHWC" or "NCHW".
template <typename ParserT>
void setConfigWithOnlyInput(ParserT& parser, const NNArchiveVersionedConfig& config) {
    parser.setConfig(selectHead(config, ParserT::NAME, ParserT::HEAD_ARTICLE));
    const auto [width, height] = decoding::modelInputSizeOfOnlyInput(config.getConfig<nn_archive::v1::Config>().model, ParserT::NAME);
    parser.setInputSize(width, height);
}

/// Checks that `head` is one for `parser`'s family and applies the detection settings its metadata
/// holds: the confidence and IoU thresholds, the maximum of detections and the class names.
template <typename ParserT>
void applyDetectionHead(ParserT& parser, const nn_archive::v1::Head& head) {
    checkHeadParser(head, ParserT::NAME, ParserT::HEAD_ARTICLE);
    const auto& metadata = head.metadata;
    if(metadata.confThreshold) parser.setConfidenceThreshold(toFloat(*metadata.confThreshold));
    if(metadata.iouThreshold) parser.setIouThreshold(toFloat(*metadata.iouThreshold));
    // A count beyond 32 bits is refused, not cut to its low bits.
    if(metadata.maxDet) parser.setMaxDetections(decoding::checkedInt32(*metadata.maxDet, "Maximum detections must be positive."));
    if(metadata.classes) parser.setLabelNames(*metadata.classes);
}

}  // namespace detail
}  // namespace beta
}  // namespace zel
