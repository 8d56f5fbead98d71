// The model-input size step and checked metadata conversions of the beta parsers.
#include "beta/decoding/HeadSupport.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace zel {
namespace beta {
namespace decoding {

namespace v1 = nn_archive::v1;

namespace {

// Reads sizes and integers out of model descriptions and metadata, and refuses values that would
// not survive conversion to the narrower type. The two model-input functions differ in strictness:
// one demands a single input with a known layout, the other returns nothing when the first input
// declares no layout or shape. Both end in the same shape reading, which relies on them having
// checked the layout. Absent optional data gives an empty result, while malformed data throws.
constexpr std::int64_t MaxSize = std::numeric_limits<std::uint32_t>::max();

// Width and height from a 4-dimension shape; the count is checked before any dimension is read.
SizePair sizeFromShape(const std::string& layout, const std::vector<std::int64_t>& shape) {
    if(shape.size() != 4) throw std::runtime_error(fmt::format("Expected a 4D input shape for layout {}, got {} dimensions.", layout, shape.size()));
    // Any layout but NHWC is read as NCHW here, so callers check it with knownLayout first. NHWC
    // {1, 480, 640, 3} and NCHW {1, 3, 480, 640} both give width 640 and height 480.
    const bool channelsLast = layout == "NHWC";
    const std::int64_t width = channelsLast ? shape[2] : shape[3];
    const std::int64_t height = channelsLast ? shape[1] : shape[2];
    // Must come before the casts: a dimension of -1 would otherwise turn into 4294967295.
    if(width < 1 || width > MaxSize || height < 1 || height > MaxSize) {
        throw std::runtime_error(fmt::format("Invalid input size ({}, {}) declared by the model input.", width, height));
    }
    return {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

bool knownLayout(const std::string& layout) {
    return layout == "NCHW" || layout == "NHWC";
}

}  // namespace

SizePair modelInputSizeOfOnlyInput(const nn_archive::v1::Model& model, const std::string& parserName) {
    if(model.inputs.size() != 1) throw std::runtime_error(fmt::format("Only one input supported for {}, got {} inputs.", parserName, model.inputs.size()));
    const auto& input = model.inputs.front();
    const std::string layout = input.layout.value_or("");
    if(!knownLayout(layout)) throw std::runtime_error(fmt::format("Input layout {} not supported for input_size extraction.", layout.empty() ? "None" : layout));
    return sizeFromShape(layout, input.shape);
}

// Looks only at the first input, however many there are. A missing layout or shape gives nothing,
// but an unknown layout or a shape without four dimensions still throws.
std::optional<SizePair> modelInputSizeOfFirstInput(const nn_archive::v1::Model& model) {
    if(model.inputs.empty()) return std::nullopt;
    const auto& input = model.inputs.front();
    const std::string layout = input.layout.value_or("");
    // Tested before knownLayout, which would turn a missing layout into an error.
    if(layout.empty() || input.shape.empty()) return std::nullopt;
    if(!knownLayout(layout)) throw std::runtime_error(fmt::format("Unsupported input layout: {}", layout));
    return sizeFromShape(layout, input.shape);
}

std::int32_t checkedInt32(std::int64_t value, const char* error) {
    if(value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) throw std::runtime_error(error);
    return static_cast<std::int32_t>(value);
}

std::int32_t checkedInt32(const nlohmann::json& value, const char* rangeError) {
    // Unsigned numbers are compared in their own type. Read as a signed 64-bit value,
    // 18446744073709551615 would become -1 and pass the range check.
    if(value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if(number > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) throw std::runtime_error(rangeError);
        return static_cast<std::int32_t>(number);
    }
    // Negative integers arrive here. A floating-point value does too and loses its fraction, so
    // 2.7 becomes 2; a value that is no number makes get throw.
    return checkedInt32(value.get<std::int64_t>(), rangeError);
}

std::optional<SizePair> metadataSizePair(const nlohmann::json& metadata, const std::string& key) {
    const auto found = metadata.find(key);
    // A missing key and an explicit null both mean "not given"; anything else has to be a valid
    // pair.
    if(found == metadata.end() || found->is_null()) return std::nullopt;
    const std::string shapeError = fmt::format("{} must be a list of two positive integers.", key);
    if(!found->is_array() || found->size() != 2) throw std::runtime_error(shapeError);
    std::uint32_t parts[2] = {0, 0};
    for(std::size_t i = 0; i < 2; ++i) {
        const auto& element = (*found)[i];
        if(!element.is_number()) throw std::runtime_error(shapeError);
        // Read as double so that 640.0 is accepted like 640, while 640.5 fails the floor test. A
        // double holds every unsigned 32-bit integer exactly, so nothing is lost.
        const double number = element.get<double>();
        // Range first, so the conversion below only sees values an unsigned 32-bit integer holds.
        if(!(number > 0.0) || number > static_cast<double>(MaxSize) || std::floor(number) != number) {
            throw std::runtime_error(fmt::format("{} must be a list of two positive integers, got {}.", key, number));
        }
        parts[i] = static_cast<std::uint32_t>(number);
    }
    return SizePair{parts[0], parts[1]};
}

}  // namespace decoding
}  // namespace beta
}  // namespace zel
