// The tensor viewer: strides by storage order, the payload extent check, and typed element reads.
#include "pipeline/node/host/detection/NNDataViewer.hpp"

#include <cstring>

#include "utility/HalfFloat.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"

namespace zel {

namespace {

using Order = TensorInfo::StorageOrder;
using Type = TensorInfo::DataType;

// Size of a dimension the order names at `position`; a dimension the descriptor leaves out counts as 1.
std::uint64_t dimensionAt(const TensorInfo& tensor, std::size_t position) {
    // Lets a two-entry descriptor work in a three-letter order without reading past dims: HWC with
    // dims {10, 20} gives 10 rows, 20 columns and 1 channel.
    return position < tensor.dims.size() ? tensor.dims[position] : 1;
}

// Position of each letter among the order's digits (outermost first), for the orders the viewer takes.
struct LetterPositions {
    // Indexes into dims, not sizes; N takes no field because the viewer only accepts a batch of
    // one.
    std::size_t channel;
    std::size_t row;
    std::size_t column;
};

// The four-letter orders start at 1 because N holds position 0. The orders listed here have to
// match the ones build() accepts: build() returns false for any other order before it gets here,
// so the zeros of the default case never reach a size check.
LetterPositions positionsOf(Order order) {
    switch(order) {
        case Order::HWC:
            return {2, 0, 1};
        case Order::HCW:
            return {1, 0, 2};
        case Order::CHW:
            return {0, 1, 2};
        case Order::CWH:
            return {0, 2, 1};
        case Order::WHC:
            return {2, 1, 0};
        case Order::WCH:
            return {1, 2, 0};
        case Order::NHWC:
            return {3, 1, 2};
        case Order::NCHW:
            return {1, 2, 3};
        default:
            return {0, 0, 0};
    }
}

template <typename T>
T readAt(const std::uint8_t* bytes) {
    // Offsets and strides come from the descriptor and need not be multiples of sizeof(T), so the
    // bytes are copied out; dereferencing a cast pointer could read a misaligned address.
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace

NNDataViewer::NNDataViewer(const TensorInfo& tensor, const std::shared_ptr<Memory>& data, spdlog::logger& logger)
    : data_(data), tensor_(tensor), logger_(logger) {}

bool NNDataViewer::build() {
    const auto& strides = tensor_.strides;
    // The zero check below and the three-letter cases read entries 0 and 1, so their presence has
    // to be settled first.
    if(strides.size() < 2) {
        logger_.error("Tensor doesn't have enough strides. Number of strides: {}, expected: {}", strides.size(), 2);
        return false;
    }
    if(strides[0] == 0 || strides[1] == 0) {
        logger_.error("Tensor strides should not be set to zero. Strides are {} {}", strides[0], strides[1]);
        return false;
    }
    if(tensor_.dims.size() < 2) {
        logger_.error("Number of dimensions for the input tensor is expected to be at least 2. It is {}", tensor_.dims.size());
        return false;
    }
    const auto element = static_cast<std::uint32_t>(TensorInfo::getDataTypeSize(tensor_.dataType));
    // In each order the innermost letter steps by one element size, so its elements are taken to
    // lie side by side, and the outer letters use the descriptor's strides. An HWC tensor of 2 x 3
    // x 4 halves with strides {24, 8} gets channel 2, row 24 and column 8, which puts channel 1,
    // row 1, column 2 at 2 + 24 + 16 = 42 bytes past the offset.
    switch(tensor_.order) {
        case Order::HWC:
            channelStride_ = element, rowStride_ = strides[0], columnStride_ = strides[1];
            break;
        case Order::HCW:
            channelStride_ = strides[1], rowStride_ = strides[0], columnStride_ = element;
            break;
        case Order::CHW:
            channelStride_ = strides[0], rowStride_ = strides[1], columnStride_ = element;
            break;
        case Order::CWH:
            channelStride_ = strides[0], rowStride_ = element, columnStride_ = strides[1];
            break;
        case Order::WHC:
            channelStride_ = element, rowStride_ = strides[1], columnStride_ = strides[0];
            break;
        case Order::WCH:
            channelStride_ = strides[1], rowStride_ = element, columnStride_ = strides[0];
            break;
        case Order::NHWC:
        case Order::NCHW: {
            const char* name = tensor_.order == Order::NHWC ? "NHWC" : "NCHW";
            // get() takes no batch index and strides[0] never enters the address, so a larger N
            // would leave all but the first batch entry unreachable.
            if(tensor_.dims[0] != 1) {
                logger_.error("{} is only supported in Detection Parser if N is 1. It is {}", name, tensor_.dims[0]);
                return false;
            }
            if(strides.size() != 4) {
                logger_.error("Invalid number of strides: {}, expected: {}", strides.size(), 4);
                return false;
            }
            if(tensor_.order == Order::NHWC) {
                channelStride_ = element, rowStride_ = strides[1], columnStride_ = strides[2];
            } else {
                channelStride_ = strides[1], rowStride_ = strides[2], columnStride_ = element;
            }
            break;
        }
        default:
            logger_.error("Storage order not supported in NNDataViewer");
            return false;
    }

    // The highest byte any index within the dimensions reaches, in 64 bits so that no descriptor
    // from outside can wrap it around into the payload.
    const auto positions = positionsOf(tensor_.order);
    const std::uint64_t channels = dimensionAt(tensor_, positions.channel);
    const std::uint64_t rows = dimensionAt(tensor_, positions.row);
    const std::uint64_t columns = dimensionAt(tensor_, positions.column);
    // Missing data counts as an empty payload, so it passes only with offset 0 and an empty
    // tensor, and bytes_ is then null.
    const std::uint64_t payload = data_ ? data_->getData().size() : 0;
    std::uint64_t extent = 0;
    // The sizes are unsigned, so a zero dimension must stay out of the subtraction, where it would
    // wrap to a huge number. The 2 x 3 x 4 tensor of halves above reaches 3 * 2 + 1 * 24 + 2 * 8 +
    // 2 = 48 bytes. An empty tensor can build, but then no index is valid for get().
    if(channels > 0 && rows > 0 && columns > 0) {
        extent = (channels - 1) * channelStride_ + (rows - 1) * rowStride_ + (columns - 1) * columnStride_ + element;
    }
    if(static_cast<std::uint64_t>(tensor_.offset) + extent > payload) {
        logger_.error(
            "Underlying data does not hold enough data for the tensor to be contained.                Tensor size: {}, Tensor offset: {}, Data type size: {}, Data size: {} ",
            extent,
            tensor_.offset,
            element,
            payload);
        return false;
    }
    // Strides that let elements overlap would let a small payload describe a huge grid, and every
    // decoder walks the grid: the elements must fit the payload side by side as well.
    const unsigned __int128 elements = static_cast<unsigned __int128>(channels) * rows * columns;
    // A grid of 1000 x 1000 single bytes with strides {1, 1} reaches only 999 + 999 + 1 = 1999
    // bytes, yet needs 1000000 here. The count is formed in 128 bits because the product of three
    // large dimensions can pass 64.
    if(elements * element > payload) {
        logger_.error("Tensor {} of {} x {} x {} elements of {} bytes does not fit a payload of {} bytes.", tensor_.name, channels, rows, columns, element, payload);
        return false;
    }
    // Set only after every check has passed; data_ shares ownership of the memory this points
    // into.
    bytes_ = data_ ? data_->getData().data() : nullptr;
    return true;
}

float NNDataViewer::get(int channel, int row, int column) const {
    // Each index is widened before it is multiplied, so the products are not cut to 32 bits.
    // Nothing is range-checked here: the read relies on the extent build() has verified.
    const std::int64_t position = static_cast<std::int64_t>(tensor_.offset) + static_cast<std::int64_t>(channel) * channelStride_
                                  + static_cast<std::int64_t>(row) * rowStride_ + static_cast<std::int64_t>(column) * columnStride_;
    const std::uint8_t* at = bytes_ + position;
    float value = 0.0f;
    switch(tensor_.dataType) {
        case Type::FP16:
            value = utility::halfToFloat(readAt<std::uint16_t>(at));
            break;
        case Type::U8F:
            value = static_cast<float>(*at);
            break;
        case Type::INT:
            value = static_cast<float>(readAt<std::int32_t>(at));
            break;
        case Type::FP32:
            value = readAt<float>(at);
            break;
        case Type::I8:
            value = static_cast<float>(static_cast<std::int8_t>(*at));
            break;
        case Type::FP64:
            value = static_cast<float>(readAt<double>(at));
            break;
        case Type::U16F:
            value = static_cast<float>(readAt<std::uint16_t>(at));
            break;
        default:
            // A type without a case reads as plain 0, with neither scale nor zero point applied.
            return 0.0f;
    }
    // With qpScale 0.5 and qpZp 10, a stored 14 becomes 0.5 * (14 - 10) = 2.
    return tensor_.qpScale * (value - tensor_.qpZp);
}

void NNDataViewer::getRow(int channel, int row, int count, float* out) const {
    if(count <= 0) return;
    const std::int64_t position =
        static_cast<std::int64_t>(tensor_.offset) + static_cast<std::int64_t>(channel) * channelStride_ + static_cast<std::int64_t>(row) * rowStride_;
    const std::uint8_t* at = bytes_ + position;
    // The one-pass conversion needs neighbouring columns exactly two bytes apart. That holds for
    // CHW, where column is the innermost letter, but not for HWC with three packed channels, whose
    // column stride is 6; such rows go through get().
    const bool packedHalves = tensor_.dataType == Type::FP16 && columnStride_ == sizeof(std::uint16_t);
    if(!packedHalves) {
        for(int column = 0; column < count; ++column) out[column] = get(channel, row, column);
        return;
    }
    // A row of halves side by side widens in one pass, with the same bits as get()'s one by one.
    utility::halvesToFloats(at, static_cast<std::size_t>(count), out);
    const float scale = tensor_.qpScale;
    const float zeroPoint = tensor_.qpZp;
    // Works in place on the widened values and has to stay the same expression as in get(), or the
    // two paths would return different numbers for one element.
    for(int column = 0; column < count; ++column) out[column] = scale * (out[column] - zeroPoint);
}

}  // namespace zel
