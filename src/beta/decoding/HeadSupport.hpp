// What the beta parsers of the detection, text, regression, keypoint and feature families share when
// they read an NN archive: the model's input size and the checked conversions of head metadata values
// (the head itself is chosen by detail::selectHead, as every parser node does).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "zelvio/nn_archive/NNArchiveVersionedConfig.hpp"
#include "zelvio/nn_archive/v1/Config.hpp"

namespace zel {
namespace beta {
namespace decoding {

using SizePair = std::pair<std::uint32_t, std::uint32_t>;

/// The input size (width, height) of the model's only input, read from its "NCHW" or "NHWC" layout.
/// Checks in order: input count, layout, 4 dimensions (before any dimension is read), 1..4294967295.
SizePair modelInputSizeOfOnlyInput(const nn_archive::v1::Model& model, const std::string& parserName);

/// The RF-DETR form: nothing without inputs, layout or shape; an unknown layout is refused.
std::optional<SizePair> modelInputSizeOfFirstInput(const nn_archive::v1::Model& model);

/// A 64-bit count from a head as the 32-bit value the setters take; a value outside the signed 32-bit
/// range throws std::runtime_error `error` instead of keeping its low 32 bits.
std::int32_t checkedInt32(std::int64_t value, const char* error);

/// A JSON integer (signed or unsigned) as a signed 32-bit value; a value outside that range throws
/// std::runtime_error `rangeError`. The caller has checked that `value` is an integer.
std::int32_t checkedInt32(const nlohmann::json& value, const char* rangeError);

/// Reads key `key` of a metadata object as a (width, height) pair of positive integral numbers: no
/// value when the key is absent or null; std::runtime_error "{key} must be a list of two positive
/// integers." for another shape and "{key} must be a list of two positive integers, got {value}."
/// for an element that is not integral, not positive or above 4294967295.
std::optional<SizePair> metadataSizePair(const nlohmann::json& metadata, const std::string& key);

}  // namespace decoding
}  // namespace beta
}  // namespace zel
