// The typed form of an NN archive's "config.json", format version 1, and its JSON readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/utility/JsonHelpers.hpp"

namespace zel {
namespace nn_archive {
namespace v1 {

/// Element type of a tensor or precision of a model; numbered in the sorted order of the names.
enum class DataType : std::int32_t {
    BOOLEAN = 0,
    FLOAT16 = 1,
    FLOAT32 = 2,
    FLOAT64 = 3,
    INT16 = 4,
    INT32 = 5,
    INT4 = 6,
    INT64 = 7,
    INT8 = 8,
    STRING = 9,
    UINT16 = 10,
    UINT32 = 11,
    UINT4 = 12,
    UINT64 = 13,
    UINT8 = 14,
};

enum class InputType : std::int32_t { IMAGE = 0, RAW = 1 };

/// How an image input is prepared for the network.
struct PreprocessingBlock {
    std::optional<std::string> zelType;
    std::optional<bool> interleavedToPlanar;
    std::optional<std::vector<double>> mean;
    std::optional<bool> reverseChannels;
    std::optional<std::vector<double>> scale;
    /// "CROP", "STRETCH" or "LETTERBOX" when present.
    std::optional<std::string> resizeMode;
};

struct Input {
    DataType dtype = DataType::BOOLEAN;
    InputType inputType = InputType::IMAGE;
    /// Free text; "NCHW" and "NHWC" give the archive an input size.
    std::optional<std::string> layout;
    std::string name;
    PreprocessingBlock preprocessing;
    std::vector<std::int64_t> shape;
};

struct Output {
    DataType dtype = DataType::BOOLEAN;
    std::optional<std::string> layout;
    std::string name;
    std::optional<std::vector<std::int64_t>> shape;
};

/// Settings of the parser that decodes one head; `extraParams` is the head's whole metadata object.
struct Metadata {
    std::optional<std::vector<std::vector<std::vector<double>>>> anchors;
    std::optional<std::vector<std::string>> classes;
    std::optional<double> confThreshold;
    std::optional<double> iouThreshold;
    std::optional<std::int64_t> maxDet;
    std::optional<std::int64_t> nClasses;
    std::optional<std::string> postprocessorPath;
    std::optional<bool> isSoftmax;
    std::optional<bool> backgroundClass;
    std::optional<std::string> boxesOutputs;
    std::optional<std::string> scoresOutputs;
    std::optional<std::vector<std::string>> anglesOutputs;
    std::optional<std::vector<std::string>> keypointsOutputs;
    std::optional<std::vector<std::string>> maskOutputs;
    std::optional<std::int64_t> nKeypoints;
    std::optional<std::int64_t> nPrototypes;
    std::optional<std::string> protosOutputs;
    std::optional<std::string> subtype;
    std::optional<std::vector<std::string>> yoloOutputs;
    std::optional<std::vector<std::int64_t>> strides;
    nlohmann::json extraParams;
};

struct Head {
    Metadata metadata;
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> outputs;
    /// The output parser that decodes this head, e.g. "YOLO".
    std::string parser;
};

struct ModelMetadata {
    std::string name;
    /// The model file inside the archive.
    std::string path;
    std::optional<DataType> precision;
};

struct Model {
    std::optional<std::vector<Head>> heads;
    std::vector<Input> inputs;
    ModelMetadata metadata;
    std::vector<Output> outputs;
};

/// The whole "config.json".
struct Config {
    /// Kept as read, never checked.
    std::optional<std::string> configVersion;
    Model model;
};

/// Errors are the JSON library's (missing key 403, wrong kind 302 or 304) or std::runtime_error
/// for an unknown enumeration text or resize mode.
void from_json(const nlohmann::json& j, Config& value);
void from_json(const nlohmann::json& j, Model& value);
void from_json(const nlohmann::json& j, ModelMetadata& value);
void from_json(const nlohmann::json& j, Input& value);
void from_json(const nlohmann::json& j, PreprocessingBlock& value);
void from_json(const nlohmann::json& j, Output& value);
void from_json(const nlohmann::json& j, Head& value);
void from_json(const nlohmann::json& j, Metadata& value);
void from_json(const nlohmann::json& j, DataType& value);
void from_json(const nlohmann::json& j, InputType& value);

/// Nothing when `j` is no object or `key` is missing or null; otherwise the value as T.
template <typename T>
std::optional<T> get_stack_optional(const nlohmann::json& j, const char* key);

}  // namespace v1
}  // namespace nn_archive
}  // namespace zel
