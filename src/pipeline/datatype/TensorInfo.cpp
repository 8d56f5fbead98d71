// Storage-order checks, dimension accessors and the JSON form of tensor descriptions.
#include "zelvio/pipeline/datatype/TensorInfo.hpp"

#include <optional>
#include <stdexcept>
#include <string>

namespace zel {

namespace {

// Answers questions such as "how wide is this tensor" by decoding the storage order, whose value
// holds one hex digit per dimension with the outermost dimension in the top digit. These numbers
// are the digits, so a code of 0x4213 reads as N, H, W, C. Each accessor first has checkedRank()
// confirm the order and the length of dims, then letterPosition() finds the index to read in dims
// or strides. The JSON form bypasses these checks.
enum class Letter { W = 1, H = 2, C = 3, N = 4 };

// Number of dimensions the order names, or nullopt for a value that is not a storage order.
std::optional<std::size_t> orderRank(TensorInfo::StorageOrder order) {
    using O = TensorInfo::StorageOrder;
    // There is no default label: a number cast to the enum that matches no case drops out of the
    // switch to the nullopt below.
    switch(order) {
        case O::W:
        case O::H:
        case O::C:
            return 1;
        case O::NC:
        case O::CN:
            return 2;
        case O::HWC:
        case O::CHW:
        case O::WHC:
        case O::HCW:
        case O::WCH:
        case O::CWH:
            return 3;
        case O::NHWC:
        case O::NHCW:
        case O::NCHW:
            return 4;
    }
    return std::nullopt;
}

// Position of the letter among the order's digits, counted from the most significant one.
std::optional<std::size_t> letterPosition(TensorInfo::StorageOrder order, std::size_t rank, Letter letter) {
    const auto code = static_cast<std::uint32_t>(order);
    for(std::size_t i = 0; i < rank; ++i) {
        // With rank 4 the shifts are 12, 8, 4 and 0, so 0x4213 yields 4, 2, 1, 3 and the letter C
        // (3) is found at index 3. A wrong rank would misalign the digits, so it must come from
        // orderRank().
        const auto digit = (code >> (4 * (rank - 1 - i))) & 0xFU;
        if(digit == static_cast<std::uint32_t>(letter)) return i;
    }
    return std::nullopt;
}

// The length of dims is what counts here, not numDimensions. Extra entries are accepted, and
// positions are still counted from the front.
std::size_t checkedRank(const TensorInfo& info) {
    const auto rank = orderRank(info.order);
    if(!rank) throw std::runtime_error("Invalid storage order type in TensorInfo");
    if(info.dims.size() < *rank) {
        throw std::runtime_error("Not enough dimensions (needs at least " + std::to_string(*rank) + ") for the storage order in TensorInfo");
    }
    return *rank;
}

// A letter the order lacks gives 0 and no exception: asking an NC tensor for its width returns 0,
// while an invalid order or too few dims throws.
std::uint32_t readDim(const TensorInfo& info, Letter letter) {
    const auto position = letterPosition(info.order, checkedRank(info), letter);
    return position ? info.dims[*position] : 0;
}

// Strides are checked separately from dims: a description with fewer strides than dims is refused
// rather than read past the end.
std::uint32_t readStride(const TensorInfo& info, Letter letter) {
    const auto position = letterPosition(info.order, checkedRank(info), letter);
    if(!position) return 0;
    // Just the one stride asked for has to exist. An NCHW tensor with two strides still answers
    // for C at index 1, but throws for W at index 3.
    if(*position >= info.strides.size()) throw std::runtime_error("Not enough strides for the storage order in TensorInfo");
    return info.strides[*position];
}

}  // namespace

// Sizes are in bytes; a value outside the listed types gives 0 instead of throwing.
std::size_t TensorInfo::getDataTypeSize(DataType type) {
    switch(type) {
        case DataType::FP16:
        case DataType::U16F:
            return 2;
        case DataType::U8F:
        case DataType::I8:
            return 1;
        case DataType::INT:
        case DataType::FP32:
            return 4;
        case DataType::FP64:
            return 8;
    }
    return 0;
}

// The rank is dropped because the call matters only for its exceptions.
void TensorInfo::validateStorageOrder() const {
    checkedRank(*this);
}

std::uint32_t TensorInfo::getChannels() const {
    return readDim(*this, Letter::C);
}

std::uint32_t TensorInfo::getWidth() const {
    return readDim(*this, Letter::W);
}

std::uint32_t TensorInfo::getHeight() const {
    return readDim(*this, Letter::H);
}

std::uint32_t TensorInfo::getChannelStride() const {
    return readStride(*this, Letter::C);
}

std::uint32_t TensorInfo::getWidthStride() const {
    return readStride(*this, Letter::W);
}

std::uint32_t TensorInfo::getHeightStride() const {
    return readStride(*this, Letter::H);
}

void to_json(nlohmann::json& j, const TensorInfo& info) {
    j = nlohmann::json::object();
    // Both enums are written as their numbers, so renumbering an enumerator changes the JSON.
    j["order"] = static_cast<std::int32_t>(info.order);
    j["dataType"] = static_cast<std::int32_t>(info.dataType);
    j["numDimensions"] = info.numDimensions;
    j["dims"] = info.dims;
    j["strides"] = info.strides;
    j["name"] = info.name;
    j["offset"] = info.offset;
    j["quantization"] = info.quantization;
    j["qpScale"] = static_cast<double>(info.qpScale);
    j["qpZp"] = static_cast<double>(info.qpZp);
}

}  // namespace zel
