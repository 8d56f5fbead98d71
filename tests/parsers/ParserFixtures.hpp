// Builders for the parser tests: network output messages whose tensors are written from a function of
// (channel, row, column) in any storage order, data type, quantisation and stride padding, and a logger
// whose lines the tests can read.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/utility/VectorMemory.hpp"

namespace zel {
namespace test {

using Order = TensorInfo::StorageOrder;
using Type = TensorInfo::DataType;

/// A logger that keeps its lines (message text only) for the test to inspect.
struct CapturingLogger {
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    spdlog::logger logger{"parser-test", sink};

    CapturingLogger() {
        logger.set_level(spdlog::level::trace);
        logger.set_pattern("%l %v");
    }
    std::vector<std::string> lines() const {
        return sink->last_formatted();
    }
    /// Lines that contain `text`.
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for(const auto& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
};

/// One tensor to write: its layout and how its values are stored.
struct TensorSpec {
    std::string name;
    Order order = Order::CHW;
    Type type = Type::FP32;
    std::vector<std::uint32_t> dims;
    /// Bytes added to every stride but the innermost one (row padding).
    std::uint32_t padding = 0;
    float scale = 1.0f;
    float zeroPoint = 0.0f;
};

inline std::size_t elementSize(Type type) {
    return TensorInfo::getDataTypeSize(type);
}

/// Position of each dimension letter (1 = W, 2 = H, 3 = C, 4 = N) among the order's digits.
inline int letterPosition(Order order, std::size_t rank, int letter) {
    const auto code = static_cast<std::uint32_t>(order);
    for(std::size_t i = 0; i < rank; ++i) {
        if(static_cast<int>((code >> (4 * (rank - 1 - i))) & 0xFU) == letter) return static_cast<int>(i);
    }
    return -1;
}

/// Stores `value` (in dequantised units) at `at` as the tensor's type: quantised as round(v / scale + zp).
inline void storeValue(std::uint8_t* at, const TensorSpec& spec, float value) {
    const float q = value / spec.scale + spec.zeroPoint;
    switch(spec.type) {
        case Type::FP16: {
            const auto bits = NNData::fp32_to_fp16(q);
            std::memcpy(at, &bits, 2);
            break;
        }
        case Type::U8F:
            *at = static_cast<std::uint8_t>(std::lround(std::fmin(255.0f, std::fmax(0.0f, q))));
            break;
        case Type::I8:
            *at = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::lround(std::fmin(127.0f, std::fmax(-128.0f, q)))));
            break;
        case Type::INT: {
            const auto v = static_cast<std::int32_t>(std::lround(q));
            std::memcpy(at, &v, 4);
            break;
        }
        case Type::FP32:
            std::memcpy(at, &q, 4);
            break;
        case Type::FP64: {
            const double v = q;
            std::memcpy(at, &v, 8);
            break;
        }
        case Type::U16F: {
            const auto v = static_cast<std::uint16_t>(std::lround(std::fmin(65535.0f, std::fmax(0.0f, q))));
            std::memcpy(at, &v, 2);
            break;
        }
    }
}

/// A network output message being put together, tensor by tensor.
class MessageBuilder {
   public:
    using Values = std::function<float(int channel, int row, int column)>;

    /// `leading` zero bytes go in front of the first tensor, so offsets are not 0.
    explicit MessageBuilder(std::size_t leading = 0) : bytes_(leading, 0) {}

    /// Appends a tensor (at an offset aligned to 16 bytes) and returns its descriptor.
    TensorInfo add(const TensorSpec& spec, const Values& values) {
        TensorInfo info;
        info.name = spec.name;
        info.order = spec.order;
        info.dataType = spec.type;
        info.dims = spec.dims;
        info.numDimensions = static_cast<std::uint32_t>(spec.dims.size());
        info.qpScale = spec.scale;
        info.qpZp = spec.zeroPoint;
        info.quantization = spec.scale != 1.0f || spec.zeroPoint != 0.0f;
        const std::size_t rank = spec.dims.size();
        info.strides.assign(rank, 0);
        std::uint64_t stride = elementSize(spec.type);
        for(std::size_t i = rank; i-- > 0;) {
            info.strides[i] = static_cast<std::uint32_t>(stride);
            stride = stride * spec.dims[i] + spec.padding;
        }
        const std::uint64_t total = static_cast<std::uint64_t>(info.strides[0]) * spec.dims[0];
        const std::size_t offset = (bytes_.size() + 15) / 16 * 16;
        info.offset = static_cast<std::uint32_t>(offset);
        bytes_.resize(offset + total, 0);
        const int cPos = letterPosition(spec.order, rank, 3);
        const int hPos = letterPosition(spec.order, rank, 2);
        const int wPos = letterPosition(spec.order, rank, 1);
        const int channels = cPos >= 0 ? static_cast<int>(spec.dims[cPos]) : 1;
        const int rows = hPos >= 0 ? static_cast<int>(spec.dims[hPos]) : 1;
        const int columns = wPos >= 0 ? static_cast<int>(spec.dims[wPos]) : 1;
        for(int c = 0; c < channels; ++c) {
            for(int r = 0; r < rows; ++r) {
                for(int x = 0; x < columns; ++x) {
                    std::uint64_t at = offset;
                    if(cPos >= 0) at += static_cast<std::uint64_t>(c) * info.strides[cPos];
                    if(hPos >= 0) at += static_cast<std::uint64_t>(r) * info.strides[hPos];
                    if(wPos >= 0) at += static_cast<std::uint64_t>(x) * info.strides[wPos];
                    storeValue(bytes_.data() + at, spec, values(c, r, x));
                }
            }
        }
        tensors_.push_back(info);
        return info;
    }

    /// Appends a descriptor without writing anything (for descriptors that lie about the payload).
    void addDescriptor(const TensorInfo& info) {
        tensors_.push_back(info);
    }

    std::vector<std::uint8_t>& bytes() {
        return bytes_;
    }

    /// The message; with a size, it carries a transformation of that image.
    std::shared_ptr<NNData> make(std::optional<std::pair<unsigned, unsigned>> image = std::nullopt) const {
        auto message = std::make_shared<NNData>();
        message->tensors = tensors_;
        message->data = std::make_shared<VectorMemory>(bytes_);
        if(image) {
            ImgTransformation transformation;
            transformation.setSourceSize(image->first, image->second);
            transformation.setSize(image->first, image->second);
            message->transformation = transformation;
        }
        return message;
    }

   private:
    std::vector<std::uint8_t> bytes_;
    std::vector<TensorInfo> tensors_;
};

}  // namespace test
}  // namespace zel
