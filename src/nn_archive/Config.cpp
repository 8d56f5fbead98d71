// Reading "config.json" version 1: required keys through the checked access, optional keys present
// only when not null, numbers range-checked before they become integers.
#include "zelvio/nn_archive/v1/Config.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace zel {
namespace nn_archive {
namespace v1 {
namespace {

using nlohmann::json;

// Turns the parsed configuration into typed structures through one from_json overload per type.
// Config asks for Model, which asks for its inputs, outputs, metadata and heads, so one
// get<Config>() call walks the whole tree. Required keys go through at(), which throws when the
// key is missing; optional ones go through get_stack_optional or readMember, which leave them
// empty. Both of those end in convert, so their integers pass the same range check. Errors leave
// as exceptions, either from the JSON library or as runtime_error.
constexpr const char* SchemaError = "Input JSON does not conform to schema!";

// A fractional number truncates toward zero; one outside the 64-bit range is refused instead of
// being converted (that conversion is undefined). Any other kind fails with the library's 302.
std::int64_t readInt64(const json& j) {
    if(j.is_number_float()) {
        const double value = j.get<double>();
        // 2^63 is exact in a double; the range is [-2^63, 2^63).
        constexpr double Limit = 9223372036854775808.0;
        // Written as a negated range test so that NaN, which fails both comparisons, is refused as
        // well. 3.9 passes and becomes 3, -3.9 becomes -3, and 1e19 throws.
        if(!(value >= -Limit && value < Limit)) {
            throw json::out_of_range::create(406, fmt::format("number {} does not fit a 64-bit integer", value), &j);
        }
        return static_cast<std::int64_t>(value);
    }
    return j.get<std::int64_t>();
}

std::vector<std::int64_t> readInt64List(const json& j) {
    if(!j.is_array()) return j.get<std::vector<std::int64_t>>();  // the library's "must be array" error
    std::vector<std::int64_t> out;
    out.reserve(j.size());
    // Elements are read one by one because the library's own vector conversion would cast
    // fractional numbers without the range check. [1, 3.7] gives {1, 3}, and an empty array gives
    // an empty list.
    for(const auto& element : j) out.push_back(readInt64(element));
    return out;
}

// One conversion per member kind; integers go through the checked reader.
template <typename T>
T convert(const json& j) {
    // The branches must be if constexpr: each returns a different type, and only the one matching
    // T may be compiled.
    if constexpr(std::is_same_v<T, std::int64_t>) {
        return readInt64(j);
    } else if constexpr(std::is_same_v<T, std::vector<std::int64_t>>) {
        return readInt64List(j);
    } else {
        // For DataType and Head this leads back to the from_json overloads below, so nested values
        // are validated too.
        return j.get<T>();
    }
}

// A head-metadata member: missing or null leaves it empty, anything else converts.
template <typename T>
void readMember(const json& object, const char* key, std::optional<T>& member) {
    const auto it = object.find(key);
    if(it == object.end() || it->is_null()) {
        // Clears whatever the caller's member held before, so a reused object keeps no stale
        // value.
        member.reset();
        return;
    }
    member = convert<T>(*it);
}

// Names match exactly, including case. The length is part of the type: a new entry needs the count
// raised with it, and a count set too high would leave a trailing pair with a null name.
constexpr std::array<std::pair<const char*, DataType>, 15> DataTypeNames{{
    {"boolean", DataType::BOOLEAN},
    {"float16", DataType::FLOAT16},
    {"float32", DataType::FLOAT32},
    {"float64", DataType::FLOAT64},
    {"int16", DataType::INT16},
    {"int32", DataType::INT32},
    {"int4", DataType::INT4},
    {"int64", DataType::INT64},
    {"int8", DataType::INT8},
    {"string", DataType::STRING},
    {"uint16", DataType::UINT16},
    {"uint32", DataType::UINT32},
    {"uint4", DataType::UINT4},
    {"uint64", DataType::UINT64},
    {"uint8", DataType::UINT8},
}};

// The accepted spellings are tied to NNArchive::getInputResizeMode, which maps whatever is neither
// STRETCH nor LETTERBOX to CROP. A mode added here needs its own branch there.
bool isResizeMode(const std::string& text) {
    return text == "CROP" || text == "STRETCH" || text == "LETTERBOX";
}

}  // namespace

// Empty covers three cases: j is not an object, the key is missing, or its value is null. A value
// that is present but of the wrong kind still throws from convert.
template <typename T>
std::optional<T> get_stack_optional(const json& j, const char* key) {
    if(!j.is_object()) return std::nullopt;
    const auto it = j.find(key);
    if(it == j.end() || it->is_null()) return std::nullopt;
    return convert<T>(*it);
}

// The template body lives in this source file, so other source files can link only against the
// types instantiated here. A new T used elsewhere needs its own line.
template std::optional<std::string> get_stack_optional<std::string>(const json&, const char*);
template std::optional<bool> get_stack_optional<bool>(const json&, const char*);
template std::optional<std::int64_t> get_stack_optional<std::int64_t>(const json&, const char*);
template std::optional<double> get_stack_optional<double>(const json&, const char*);
template std::optional<std::vector<double>> get_stack_optional<std::vector<double>>(const json&, const char*);
template std::optional<std::vector<std::int64_t>> get_stack_optional<std::vector<std::int64_t>>(const json&, const char*);
template std::optional<std::vector<std::string>> get_stack_optional<std::vector<std::string>>(const json&, const char*);
template std::optional<std::vector<Head>> get_stack_optional<std::vector<Head>>(const json&, const char*);
template std::optional<DataType> get_stack_optional<DataType>(const json&, const char*);

void from_json(const json& j, DataType& value) {
    for(const auto& [name, type] : DataTypeNames) {
        // Compares as JSON values, so a number or null equals no name and ends in the schema error
        // instead of a library type error.
        if(j == name) {
            value = type;
            return;
        }
    }
    throw std::runtime_error(SchemaError);
}

void from_json(const json& j, InputType& value) {
    if(j == "image") {
        value = InputType::IMAGE;
    } else if(j == "raw") {
        value = InputType::RAW;
    } else {
        throw std::runtime_error(SchemaError);
    }
}

void from_json(const json& j, PreprocessingBlock& value) {
    value.zelType = get_stack_optional<std::string>(j, "zel_type");
    value.interleavedToPlanar = get_stack_optional<bool>(j, "interleaved_to_planar");
    value.mean = get_stack_optional<std::vector<double>>(j, "mean");
    value.reverseChannels = get_stack_optional<bool>(j, "reverse_channels");
    value.scale = get_stack_optional<std::vector<double>>(j, "scale");
    value.resizeMode = get_stack_optional<std::string>(j, "resize_mode");
    // An absent mode is accepted; the first operand also guards the dereference in the second.
    if(value.resizeMode && !isResizeMode(*value.resizeMode)) {
        throw std::runtime_error("Invalid preprocessing resize_mode: " + *value.resizeMode);
    }
}

void from_json(const json& j, Input& value) {
    value.dtype = j.at("dtype").get<DataType>();
    value.inputType = j.at("input_type").get<InputType>();
    value.layout = get_stack_optional<std::string>(j, "layout");
    value.name = j.at("name").get<std::string>();
    // The key must exist, but its content may be empty: {} or null gives a block with every field
    // unset.
    value.preprocessing = j.at("preprocessing").get<PreprocessingBlock>();
    // An input must state its shape, whereas an output may omit it.
    value.shape = readInt64List(j.at("shape"));
}

void from_json(const json& j, Output& value) {
    value.dtype = j.at("dtype").get<DataType>();
    value.layout = get_stack_optional<std::string>(j, "layout");
    value.name = j.at("name").get<std::string>();
    value.shape = get_stack_optional<std::vector<std::int64_t>>(j, "shape");
}

void from_json(const json& j, Metadata& value) {
    // Starting from a fresh object leaves every member empty when j is not an object, for example
    // null.
    value = Metadata{};
    if(j.is_object()) {
        readMember(j, "anchors", value.anchors);
        readMember(j, "classes", value.classes);
        readMember(j, "conf_threshold", value.confThreshold);
        readMember(j, "iou_threshold", value.iouThreshold);
        readMember(j, "max_det", value.maxDet);
        readMember(j, "n_classes", value.nClasses);
        readMember(j, "postprocessor_path", value.postprocessorPath);
        readMember(j, "is_softmax", value.isSoftmax);
        readMember(j, "background_class", value.backgroundClass);
        readMember(j, "boxes_outputs", value.boxesOutputs);
        readMember(j, "scores_outputs", value.scoresOutputs);
        readMember(j, "angles_outputs", value.anglesOutputs);
        readMember(j, "keypoints_outputs", value.keypointsOutputs);
        readMember(j, "mask_outputs", value.maskOutputs);
        readMember(j, "n_keypoints", value.nKeypoints);
        readMember(j, "n_prototypes", value.nPrototypes);
        readMember(j, "protos_outputs", value.protosOutputs);
        readMember(j, "subtype", value.subtype);
        readMember(j, "yolo_outputs", value.yoloOutputs);
        readMember(j, "strides", value.strides);
    }
    // Keeps the complete JSON value, including the keys already read above, so parameters without
    // a member of their own stay reachable.
    value.extraParams = j;
}

void from_json(const json& j, Head& value) {
    value.metadata = j.at("metadata").get<Metadata>();
    value.name = get_stack_optional<std::string>(j, "name");
    value.outputs = get_stack_optional<std::vector<std::string>>(j, "outputs");
    value.parser = j.at("parser").get<std::string>();
}

void from_json(const json& j, ModelMetadata& value) {
    value.name = j.at("name").get<std::string>();
    // NNArchive uses this path twice: its ending selects the model type, and the whole string is
    // the entry name looked up in the archive.
    value.path = j.at("path").get<std::string>();
    value.precision = get_stack_optional<DataType>(j, "precision");
}

void from_json(const json& j, Model& value) {
    // A missing or null list stays unset, while [] gives a present but empty list.
    // NNArchive::getHeadConfig reports the two with different errors.
    value.heads = get_stack_optional<std::vector<Head>>(j, "heads");
    value.inputs = j.at("inputs").get<std::vector<Input>>();
    value.metadata = j.at("metadata").get<ModelMetadata>();
    value.outputs = j.at("outputs").get<std::vector<Output>>();
}

void from_json(const json& j, Config& value) {
    value.configVersion = get_stack_optional<std::string>(j, "config_version");
    // A failure at any depth propagates from here. With get<Config>() the half-filled value is
    // discarded, so the caller sees a complete configuration or an exception.
    value.model = j.at("model").get<Model>();
}

}  // namespace v1
}  // namespace nn_archive
}  // namespace zel
