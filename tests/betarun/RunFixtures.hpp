// Hand-built network outputs for the beta parser run tests: FP32 (optionally quantised U8) tensors in
// row-major order under their names, in one NNData.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/pipeline/datatype/NNData.hpp"

namespace zel {
namespace test {

/// Row-major FP32 tensor `name` of `dims` holding `values` (the count is the caller's to get right).
inline void addTensor(NNData& data,
                      const std::string& name,
                      const std::vector<std::uint32_t>& dims,
                      const std::vector<float>& values,
                      TensorInfo::StorageOrder order = TensorInfo::StorageOrder::NCHW) {
    TensorInfo info;
    info.name = name;
    info.dataType = TensorInfo::DataType::FP32;
    info.order = order;
    info.dims = dims;
    info.numDimensions = static_cast<std::uint32_t>(dims.size());
    info.strides.assign(dims.size(), 4);
    for(std::size_t i = dims.size(); i-- > 1;) info.strides[i - 1] = info.strides[i] * dims[i];
    const auto bytes = data.emplaceTensor(info);
    if(!values.empty()) std::memcpy(bytes.data(), values.data(), values.size() * sizeof(float));
}

/// Row-major U8 tensor whose values read back as (q - zeroPoint) * scale.
inline void addQuantizedTensor(
    NNData& data, const std::string& name, const std::vector<std::uint32_t>& dims, const std::vector<std::uint8_t>& values, float scale, float zeroPoint) {
    TensorInfo info;
    info.name = name;
    info.dataType = TensorInfo::DataType::U8F;
    info.order = TensorInfo::StorageOrder::NCHW;
    info.dims = dims;
    info.numDimensions = static_cast<std::uint32_t>(dims.size());
    info.strides.assign(dims.size(), 1);
    for(std::size_t i = dims.size(); i-- > 1;) info.strides[i - 1] = info.strides[i] * dims[i];
    info.quantization = true;
    info.qpScale = scale;
    info.qpZp = zeroPoint;
    const auto bytes = data.emplaceTensor(info);
    std::memcpy(bytes.data(), values.data(), values.size());
}

/// A message with a sequence number and timestamps the results must carry on.
inline std::shared_ptr<NNData> stampedData(std::int64_t sequence) {
    auto data = std::make_shared<NNData>();
    data->setSequenceNum(sequence);
    data->setTimestamp(Buffer::SteadyTimePoint(std::chrono::milliseconds(1000 + sequence)));
    data->setTimestampDevice(Buffer::SteadyTimePoint(std::chrono::milliseconds(2000 + sequence)));
    return data;
}

}  // namespace test
}  // namespace zel
