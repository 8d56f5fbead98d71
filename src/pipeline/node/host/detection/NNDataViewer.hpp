// Reads single elements of one network output tensor in place, by (channel, row, column), as floats.
#pragma once

#include <cstdint>
#include <memory>

#include <spdlog/logger.h>

#include "zelvio/pipeline/datatype/TensorInfo.hpp"
#include "zelvio/utility/Memory.hpp"

namespace zel {

class NNDataViewer {
   public:
    /// Copies the descriptor and shares the payload, which must not change while the viewer reads it.
    NNDataViewer(const TensorInfo& tensor, const std::shared_ptr<Memory>& data, spdlog::logger& logger);

    /// Works out the strides of the storage order and checks that every element an index within the
    /// dimensions can reach lies inside the payload. Logs one error line and returns false otherwise.
    bool build();

    /// The element at (channel, row, column), dequantised as qpScale * (value - qpZp). Only after
    /// build() returned true, with indices inside the tensor's dimensions.
    float get(int channel, int row, int column) const;

    /// get(channel, row, column) for columns 0 .. count - 1 into `out`, with the same values and
    /// preconditions; a row of half floats that lies packed in the payload converts in one pass.
    void getRow(int channel, int row, int count, float* out) const;

    std::uint32_t channelStride() const {
        return channelStride_;
    }
    std::uint32_t rowStride() const {
        return rowStride_;
    }
    std::uint32_t columnStride() const {
        return columnStride_;
    }

   private:
    std::shared_ptr<Memory> data_;
    TensorInfo tensor_;
    spdlog::logger& logger_;
    std::uint32_t rowStride_ = 0;
    std::uint32_t columnStride_ = 0;
    std::uint32_t channelStride_ = 0;
    const std::uint8_t* bytes_ = nullptr;
};

}  // namespace zel
