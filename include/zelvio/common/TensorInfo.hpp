// Descriptor of one network input or output tensor (the fields; its accessors come with the NN data messages).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel {

struct TensorInfo {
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
    enum class DataType : std::int32_t { FP16 = 0, U8F = 1, INT = 2, FP32 = 3, I8 = 4, FP64 = 5, U16F = 6 };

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
};

}  // namespace zel
