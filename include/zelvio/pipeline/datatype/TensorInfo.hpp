// Description of one tensor: element type, storage order, dims, strides, offset and quantization.
#pragma once

#include <cstdint>
#include <limits>  // libnop uses std::numeric_limits without including it
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <nop/structure.h>

namespace zel {

struct TensorInfo {
    /// One hexadecimal digit per dimension, outermost first: 1 = W, 2 = H, 3 = C, 4 = N.
    enum class StorageOrder : std::int32_t {
        NHWC = 0x4213,
        NHCW = 0x4231,
        NCHW = 0x4321,
        HWC = 0x213,
        CHW = 0x321,
        WHC = 0x123,
        HCW = 0x231,
        WCH = 0x132,
        CWH = 0x312,
        NC = 0x43,
        CN = 0x34,
        C = 0x3,
        H = 0x2,
        W = 0x1,
    };

    enum class DataType : std::int32_t {
        FP16 = 0,
        U8F = 1,
        INT = 2,
        FP32 = 3,
        I8 = 4,
        FP64 = 5,
        U16F = 6,
    };

    /// Bytes of one element; 0 for a value outside the enumeration.
    static std::size_t getDataTypeSize(DataType type);

    /// Throws std::runtime_error when `order` is not a storage order or `dims` has fewer entries than it names.
    void validateStorageOrder() const;
    std::uint32_t getChannels() const;
    std::uint32_t getWidth() const;
    std::uint32_t getHeight() const;
    std::uint32_t getChannelStride() const;
    std::uint32_t getWidthStride() const;
    std::uint32_t getHeightStride() const;

    StorageOrder order = StorageOrder::NCHW;
    DataType dataType = DataType::FP16;
    std::uint32_t numDimensions = 0;
    std::vector<std::uint32_t> dims;
    std::vector<std::uint32_t> strides;
    std::string name;
    std::uint32_t offset = 0;
    bool quantization = false;
    float qpScale = 1.0f;
    float qpZp = 0.0f;

    NOP_STRUCTURE(TensorInfo, order, dataType, numDimensions, dims, strides, name, offset, quantization, qpScale, qpZp);
};

void to_json(nlohmann::json& j, const TensorInfo& info);

}  // namespace zel
