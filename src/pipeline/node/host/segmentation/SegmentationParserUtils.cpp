// Segmentation masks: the payload extent check, raw thresholds per element type, and the class-major
// and pixel-major arg-max scans over the sampled pixels.
#include "pipeline/node/host/segmentation/SegmentationParserUtils.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "utility/HalfFloat.hpp"

namespace zel {
namespace utilities {
namespace SegmentationParserUtils {

namespace {

using Type = TensorInfo::DataType;
using Order = TensorInfo::StorageOrder;

// Doubles as the fill value of the whole mask, so a pixel that no class wins reads 255.
constexpr std::uint8_t NoClass = 255;

// Where the samples lie: tensor geometry from the descriptor, the step, and the mask it gives.
struct Geometry {
    // Sizes and strides are widened to 64 bits here so that the products in `at` and in the extent
    // check are not computed in 32 bits.
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t channels = 0;
    std::uint64_t widthStride = 0;
    std::uint64_t heightStride = 0;
    std::uint64_t channelStride = 0;
    std::uint64_t step = 1;
    std::uint64_t maskWidth = 0;
    std::uint64_t maskHeight = 0;
    // Borrowed from the message's payload with the tensor offset already added, so it is valid
    // only as long as that payload is.
    const std::uint8_t* first = nullptr;

    // Row and column are mask coordinates and are multiplied by the step; the channel is not. With
    // step 2, a row stride of 8 and a column stride of 1, mask row 3, column 1 of channel 0 lies
    // 3*2*8 + 1*2*1 = 50 bytes in. Nothing is bounds-checked here; geometryOf has done that
    // beforehand.
    const std::uint8_t* at(std::uint64_t channel, std::uint64_t maskRow, std::uint64_t maskColumn) const {
        return first + channel * channelStride + maskRow * step * heightStride + maskColumn * step * widthStride;
    }
};

// Reads the descriptor (its accessors throw for an order it cannot place), checks the step, and
// checks that the last element of every channel, row and column lies inside the payload.
Geometry geometryOf(const NNData& nnData, const TensorInfo& info, const SegmentationParserConfig& config, std::uint64_t channelsRead, std::uint64_t elementSize) {
    Geometry g;
    g.width = info.getWidth();
    g.height = info.getHeight();
    g.channels = info.getChannels();
    g.widthStride = info.getWidthStride();
    g.heightStride = info.getHeightStride();
    g.channelStride = info.getChannelStride();
    // Validation comes before the step is used as a divisor, and its exception is rethrown as the
    // runtime_error that the header promises.
    try {
        config.validate();
    } catch(const std::invalid_argument& e) {
        throw std::runtime_error(e.what());
    }
    g.step = config.stepSize;
    // Integer division drops a partial last step: width 10 with step 3 gives 3 columns, sampled at
    // 0, 3 and 6. The last sample, (maskWidth - 1) * step, therefore stays below the width.
    g.maskWidth = g.width / g.step;
    g.maskHeight = g.height / g.step;
    // A message without a buffer counts as an empty payload, so a tensor with any elements is
    // refused by the size check below.
    const auto payload = nnData.data ? nnData.data->getData() : span<const std::uint8_t>{};
    // Channels the caller won't read need not fit: the class-index path passes 1, the arg-max path
    // passes the 64-bit maximum to cover all of them.
    const std::uint64_t channels = std::min<std::uint64_t>(g.channels, channelsRead);
    // Overlapping strides would let a small payload describe a huge grid (and a huge mask): the elements
    // must fit the payload side by side as well.
    const unsigned __int128 elements = static_cast<unsigned __int128>(g.width) * g.height * channels;
    // With all strides 0, a 1000 x 1000 tensor of bytes would pass the extent check with a single
    // byte of payload; this one demands 1,000,000.
    if(elements * elementSize > payload.size()) {
        throw std::runtime_error("Segmentation tensor '" + info.name + "' of " + std::to_string(g.width) + " x " + std::to_string(g.height) + " x "
                                 + std::to_string(channels) + " elements does not fit a payload of " + std::to_string(payload.size()) + " bytes.");
    }
    // The guard keeps the `- 1` terms below from wrapping when a dimension is 0. For a planar byte
    // tensor 4 wide, 3 high and 2 deep with strides 1, 4 and 12, the extent is 12 + 8 + 3 + 1 = 24
    // bytes.
    if(g.width > 0 && g.height > 0 && channels > 0) {
        // Dimensions and strides are 32-bit, so none of these 64-bit products can wrap.
        const std::uint64_t extent =
            info.offset + (channels - 1) * g.channelStride + (g.height - 1) * g.heightStride + (g.width - 1) * g.widthStride + elementSize;
        if(extent > payload.size()) {
            throw std::runtime_error("Segmentation tensor '" + info.name + "' reaches byte " + std::to_string(extent) + " of a payload of "
                                     + std::to_string(payload.size()) + " bytes.");
        }
    }
    g.first = payload.data() + info.offset;
    return g;
}

// Copying the bytes avoids an unaligned load, since offset and strides need not be multiples of
// the element size. The value is taken in the host's byte order.
template <typename T>
T readRaw(const std::uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// How one element type is read and compared: `Value` is the compared (best-value) type.
template <Type>
struct Element;
// Half floats are widened once on reading, so all comparisons run in float and share the
// per-thread float vector with FP32.
template <>
struct Element<Type::FP16> {
    using Value = float;
    static Value read(const std::uint8_t* at) {
        return zel::utility::halfToFloat(readRaw<std::uint16_t>(at));
    }
};
template <>
struct Element<Type::U8F> {
    using Value = std::uint8_t;
    static Value read(const std::uint8_t* at) {
        return *at;
    }
};
template <>
struct Element<Type::INT> {
    using Value = std::int32_t;
    static Value read(const std::uint8_t* at) {
        return readRaw<std::int32_t>(at);
    }
};
// A NaN score never wins, because the scans test with `>` and that is false for NaN.
template <>
struct Element<Type::FP32> {
    using Value = float;
    static Value read(const std::uint8_t* at) {
        return readRaw<float>(at);
    }
};
// The byte is reinterpreted as signed, so 0xFF compares as -1 and not as 255.
template <>
struct Element<Type::I8> {
    using Value = std::int8_t;
    static Value read(const std::uint8_t* at) {
        return static_cast<std::int8_t>(*at);
    }
};
template <>
struct Element<Type::FP64> {
    using Value = double;
    static Value read(const std::uint8_t* at) {
        return readRaw<double>(at);
    }
};
template <>
struct Element<Type::U16F> {
    using Value = std::uint16_t;
    static Value read(const std::uint8_t* at) {
        return readRaw<std::uint16_t>(at);
    }
};

// t / scale + zero point truncated toward zero to 32 bits; a value outside that range saturates and
// NaN gives 0, where a plain conversion would be undefined.
std::int32_t quantised(float threshold, const TensorInfo& info) {
    // Threshold 0.5 with scale 0.25 and zero point 10 gives 12. A scale of 0 yields infinity,
    // which saturates below, or NaN for a threshold of 0.
    const float raw = threshold / info.qpScale + info.qpZp;
    if(std::isnan(raw)) return 0;
    // The bound is 2^31, which a float holds exactly; the largest 32-bit integer, 2^31 - 1, has no
    // exact float.
    if(raw >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if(raw <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(raw);
}

// The value a class must beat when no background decides: the raw threshold, or the type's start value.
template <Type T>
typename Element<T>::Value startValue(float threshold, const TensorInfo& info) {
    using V = typename Element<T>::Value;
    // A negative threshold, such as the unset -1, or a NaN selects the start value instead.
    const bool on = threshold >= 0.0f;
    if constexpr(T == Type::FP16) {
        // FP16 scores are compared with the threshold as given, without scale or zero point.
        // Without a threshold, any score above negative infinity can win.
        return on ? threshold : -std::numeric_limits<float>::infinity();
    } else if constexpr(T == Type::FP32) {
        return on ? threshold / info.qpScale + info.qpZp : 0.0f;
    } else if constexpr(T == Type::FP64) {
        // The arithmetic is done in float and only then widened, so the threshold carries single
        // precision.
        return on ? static_cast<double>(threshold / info.qpScale + info.qpZp) : 0.0;
    } else if constexpr(T == Type::I8) {
        // Cutting to the element's width keeps the low-order bits.
        return on ? static_cast<V>(static_cast<std::uint8_t>(quantised(threshold, info))) : V(-128);
    } else {
        return on ? static_cast<V>(quantised(threshold, info)) : V(0);
    }
}

// Each thread keeps one best-value vector per compared type; it is fully initialised on every call.
template <typename V>
std::vector<V>& bestValuesOfThisThread() {
    // Reuse saves an allocation per frame. Calls with the same compared type on one thread return
    // the same vector, so a reference must not be kept across another scan.
    thread_local std::vector<V> values;
    return values;
}

// Seeds the best values, then visits one whole channel plane at a time, which suits planar
// tensors. Only winning pixels are written, so the mask must arrive filled with NoClass. Channels
// go upwards and the test is strict, so a tie keeps the lowest: scores 3, 7, 7 with start 0 give
// label 1.
template <Type T>
void classMajor(span<std::uint8_t> mask, const Geometry& g, typename Element<T>::Value start, bool background) {
    using V = typename Element<T>::Value;
    auto& best = bestValuesOfThisThread<V>();
    // Old contents survive a resize, which is why the first loop writes the start value to every
    // entry.
    best.resize(mask.size());
    // Each mask row walks one tensor row by a fixed byte step; no index products per element.
    const std::uint64_t columnStep = g.step * g.widthStride;
    const auto width = static_cast<std::size_t>(g.maskWidth);
    for(std::uint64_t oy = 0; oy < g.maskHeight; ++oy) {
        V* bestRow = best.data() + oy * width;
        const std::uint8_t* at = g.at(0, oy, 0);
        for(std::size_t ox = 0; ox < width; ++ox, at += columnStep) {
            bestRow[ox] = start;
            // Channel 0 only raises the bar and is never a label: with start 0.5, background 0.8
            // and class 1 at 0.7, the pixel stays 255.
            if(background) {
                const V v = Element<T>::read(at);
                if(v > bestRow[ox]) bestRow[ox] = v;
            }
        }
    }
    const std::uint64_t firstClass = background ? 1 : 0;
    for(std::uint64_t c = firstClass; c < g.channels; ++c) {
        const auto label = static_cast<std::uint8_t>(c);
        for(std::uint64_t oy = 0; oy < g.maskHeight; ++oy) {
            V* bestRow = best.data() + oy * width;
            std::uint8_t* maskRow = mask.data() + oy * width;
            const std::uint8_t* at = g.at(c, oy, 0);
            for(std::size_t ox = 0; ox < width; ++ox, at += columnStep) {
                const V v = Element<T>::read(at);
                if(v > bestRow[ox]) {
                    bestRow[ox] = v;
                    maskRow[ox] = label;
                }
            }
        }
    }
}

// Settles each pixel completely before the next, which suits tensors whose classes lie side by
// side. It needs no best-value vector and writes every mask byte itself, with the same tie and
// background rules as classMajor.
template <Type T>
void pixelMajor(span<std::uint8_t> mask, const Geometry& g, typename Element<T>::Value start, bool background) {
    using V = typename Element<T>::Value;
    const std::uint64_t firstClass = background ? 1 : 0;
    const std::uint64_t columnStep = g.step * g.widthStride;
    std::size_t p = 0;
    for(std::uint64_t oy = 0; oy < g.maskHeight; ++oy) {
        const std::uint8_t* pixel = g.at(0, oy, 0);
        for(std::uint64_t ox = 0; ox < g.maskWidth; ++ox, ++p, pixel += columnStep) {
            V best = start;
            if(background) {
                const V v = Element<T>::read(pixel);
                if(v > best) best = v;
            }
            std::uint8_t label = NoClass;
            const std::uint8_t* at = pixel + firstClass * g.channelStride;
            for(std::uint64_t c = firstClass; c < g.channels; ++c, at += g.channelStride) {
                const V v = Element<T>::read(at);
                if(v > best) {
                    best = v;
                    label = static_cast<std::uint8_t>(c);
                }
            }
            mask[p] = label;
        }
    }
}

bool interleaved(Order order) {
    return order == Order::HWC || order == Order::NHWC;
}

template <Type T>
void scan(span<std::uint8_t> mask, const Geometry& g, const TensorInfo& info, float threshold, bool background, spdlog::logger& logger) {
    const auto start = startValue<T>(threshold, info);
    // FP16 takes the class-major path whatever the storage order. Addresses come from the strides,
    // so the order affects only how memory is walked, not the labels.
    if(T == Type::FP16) {
        logger.trace("Using FP16 NCHW segmentation mask parsing.");
        classMajor<T>(mask, g, start, background);
    } else if(interleaved(info.order)) {
        logger.trace("Using NHWC segmentation mask parsing.");
        pixelMajor<T>(mask, g, start, background);
    } else {
        logger.trace("Defaulting to NCHW/CHW segmentation mask parsing.");
        classMajor<T>(mask, g, start, background);
    }
}

}  // namespace

void computeSegmentationMask(SegmentationMask& mask,
                             const NNData& nnData,
                             const TensorInfo& info,
                             const SegmentationParserConfig& config,
                             bool backgroundClass,
                             spdlog::logger& logger) {
    const auto elementSize = TensorInfo::getDataTypeSize(info.dataType);
    // The geometry is checked before the mask is prepared, so a refused tensor throws with the
    // mask untouched.
    const auto g = geometryOf(nnData, info, config, std::numeric_limits<std::uint64_t>::max(), elementSize);
    auto bytes = mask.prepareMask(g.maskWidth, g.maskHeight);
    // classMajor relies on this fill. An empty mask is skipped because memset must not be given a
    // null pointer, even for zero bytes.
    if(!bytes.empty()) std::memset(bytes.data(), NoClass, bytes.size());
    const float threshold = config.confidenceThreshold;
    switch(info.dataType) {
        case Type::FP16:
            return scan<Type::FP16>(bytes, g, info, threshold, backgroundClass, logger);
        case Type::U8F:
            return scan<Type::U8F>(bytes, g, info, threshold, backgroundClass, logger);
        case Type::INT:
            return scan<Type::INT>(bytes, g, info, threshold, backgroundClass, logger);
        case Type::FP32:
            return scan<Type::FP32>(bytes, g, info, threshold, backgroundClass, logger);
        case Type::I8:
            return scan<Type::I8>(bytes, g, info, threshold, backgroundClass, logger);
        case Type::FP64:
            return scan<Type::FP64>(bytes, g, info, threshold, backgroundClass, logger);
        case Type::U16F:
            return scan<Type::U16F>(bytes, g, info, threshold, backgroundClass, logger);
    }
    // Reached only for a type without a case above; the mask then keeps its size with every pixel
    // at 255, and nothing is thrown.
    logger.error("Unsupported data type for segmentation parsing: {}", static_cast<std::int32_t>(info.dataType));
}

void copySingleLayerMaskData(SegmentationMask& mask, const NNData& nnData, const TensorInfo& info, const SegmentationParserConfig& config, spdlog::logger& logger) {
    logger.trace("Parsing single layer segmentation mask.");
    // Only channel 0 is read, as 4-byte integers. The data type is not checked here;
    // parseSegmentation refuses anything but INT before calling.
    const auto g = geometryOf(nnData, info, config, 1, sizeof(std::int32_t));
    auto bytes = mask.prepareMask(g.maskWidth, g.maskHeight);
    std::size_t p = 0;
    for(std::uint64_t oy = 0; oy < g.maskHeight; ++oy) {
        for(std::uint64_t ox = 0; ox < g.maskWidth; ++ox, ++p) {
            const std::int32_t v = readRaw<std::int32_t>(g.at(0, oy, ox));
            // Clamping comes before the narrowing, which would otherwise wrap: -5 becomes 0 and
            // 300 becomes 255, not 44.
            bytes[p] = static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
}

// Reads `data` without any payload check, so the caller must have made sure that the sampled
// elements of channel 0 exist.
template <>
void fillFP16BestVals<true>(std::vector<float>& bestValues, const unsigned char* data, const TensorInfo& info, const SegmentationParserConfig& config) {
    const std::uint64_t width = info.getWidth();
    const std::uint64_t height = info.getHeight();
    const std::uint64_t widthStride = info.getWidthStride();
    const std::uint64_t heightStride = info.getHeightStride();
    // The configuration is not validated on this path, so a step of 0 is taken as 1 to keep the
    // divisions defined.
    const std::uint64_t step = config.stepSize == 0 ? 1 : config.stepSize;
    const std::uint64_t maskWidth = width / step;
    const std::uint64_t maskHeight = height / step;
    const float threshold = config.confidenceThreshold < 0.0f ? -std::numeric_limits<float>::infinity() : config.confidenceThreshold;
    bestValues.resize(maskWidth * maskHeight);
    std::size_t p = 0;
    for(std::uint64_t oy = 0; oy < maskHeight; ++oy) {
        for(std::uint64_t ox = 0; ox < maskWidth; ++ox, ++p) {
            const float v = zel::utility::halfToFloat(readRaw<std::uint16_t>(data + oy * step * heightStride + ox * step * widthStride));
            bestValues[p] = threshold > v ? threshold : v;
        }
    }
}

}  // namespace SegmentationParserUtils
}  // namespace utilities
}  // namespace zel
