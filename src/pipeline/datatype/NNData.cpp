// Tensor bookkeeping, checked typed reading, half-precision conversion and storage-order changes.
#include "zelvio/pipeline/datatype/NNData.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "utility/HalfFloat.hpp"
#include "zelvio/pipeline/datatype/MessagePayload.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

namespace {

// a * b, or nullopt when the product leaves 64 bits.
std::optional<std::uint64_t> mul64(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    if(__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

std::optional<std::uint64_t> add64(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if(__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

const TensorInfo* findTensor(const std::vector<TensorInfo>& tensors, const std::string& name) {
    const auto found = std::find_if(tensors.begin(), tensors.end(), [&](const TensorInfo& t) { return t.name == name; });
    return found == tensors.end() ? nullptr : &*found;
}

[[noreturn]] void tensorDoesNotFit(const TensorInfo& tensor, const char* what) {
    throw std::runtime_error(fmt::format("Tensor '{}' does not fit the payload: {}", tensor.name, what));
}

// Element count of a dense tensor whose description was checked against a payload of `payloadSize`
// bytes: the dense block from the offset and, when strides are given, the farthest strided element
// must both lie inside the payload.
std::size_t checkedElementCount(const TensorInfo& tensor, std::size_t payloadSize) {
    const std::uint64_t elementSize = TensorInfo::getDataTypeSize(tensor.dataType);
    if(elementSize == 0) {
        throw std::runtime_error(fmt::format("Tensor '{}' has an unknown data type {}", tensor.name, static_cast<std::int32_t>(tensor.dataType)));
    }
    std::uint64_t count = 1;
    // An empty tensor still gets strides from its other dimensions: their product must stay within a
    // signed 64-bit index too.
    std::uint64_t span = 1;
    for(const auto dim : tensor.dims) {
        const auto next = mul64(count, dim);
        const auto nextSpan = dim == 0 ? std::optional<std::uint64_t>(span) : mul64(span, dim);
        if(!next || !nextSpan || *nextSpan > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) tensorDoesNotFit(tensor, "element count overflows");
        count = *next;
        span = *nextSpan;
    }
    const auto bytes = mul64(count, elementSize);
    const auto end = bytes ? add64(tensor.offset, *bytes) : std::nullopt;
    if(!end || *end > payloadSize) tensorDoesNotFit(tensor, "dims and offset reach past its end");

    if(count > 0 && tensor.strides.size() == tensor.dims.size()) {
        std::uint64_t last = tensor.offset;
        for(std::size_t i = 0; i < tensor.dims.size(); ++i) {
            const auto step = mul64(tensor.dims[i] - 1ULL, tensor.strides[i]);
            const auto next = step ? add64(last, *step) : std::nullopt;
            if(!next) tensorDoesNotFit(tensor, "strides overflow");
            last = *next;
        }
        const auto stridedEnd = add64(last, elementSize);
        if(!stridedEnd || *stridedEnd > payloadSize) tensorDoesNotFit(tensor, "strides reach past its end");
    }
    return static_cast<std::size_t>(count);
}

// Elements are copied out byte-wise from their exact position, so an offset that is not a multiple
// of the element size still reads the tensor's own bytes.
template <typename Stored, typename Convert>
void readElements(const std::uint8_t* first, std::size_t count, float* out, Convert convert) {
    for(std::size_t i = 0; i < count; ++i) {
        Stored value;
        std::memcpy(&value, first + i * sizeof(Stored), sizeof(Stored));
        out[i] = convert(value);
    }
}

std::vector<std::size_t> orderLetters(TensorInfo::StorageOrder order) {
    std::vector<std::size_t> letters;
    auto code = static_cast<std::uint32_t>(order);
    while(code != 0) {
        letters.insert(letters.begin(), code & 0xFU);
        code >>= 4;
    }
    return letters;
}

}  // namespace

NNData::NNData(std::size_t size) {
    setData(std::vector<std::uint8_t>(size, 0));
}

NNData::~NNData() = default;

void NNData::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum NNData::getDatatype() const {
    return DatatypeEnum::NNData;
}

span<std::uint8_t> NNData::emplaceTensor(TensorInfo& tensor) {
    const std::uint64_t offset = getData().size();
    std::uint64_t size = 0;
    const bool allOnes = std::all_of(tensor.dims.begin(), tensor.dims.end(), [](std::uint32_t d) { return d == 1; });
    if(allOnes) {
        size = TensorInfo::getDataTypeSize(tensor.dataType);
    } else {
        std::size_t j = 0;
        while(j < tensor.strides.size() && j < tensor.dims.size() && tensor.strides[j] == 0) ++j;
        if(j >= tensor.strides.size() || j >= tensor.dims.size()) {
            throw std::runtime_error(fmt::format("Tensor '{}' has no non-zero stride to size it from", tensor.name));
        }
        size = static_cast<std::uint64_t>(tensor.dims[j]) * tensor.strides[j];
    }
    const std::uint64_t slot = (size + 63) / 64 * 64;
    if(size > MaxMessagePayload || offset > MaxMessagePayload || offset + slot > MaxMessagePayload) {
        throw std::runtime_error(fmt::format("Tensor '{}' does not fit the 32-bit offsets of the payload", tensor.name));
    }
    tensor.offset = static_cast<std::uint32_t>(offset);
    tensors.push_back(tensor);
    data->setSize(static_cast<std::size_t>(offset + slot));
    return getData().subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

std::optional<TensorInfo> NNData::getTensorInfo(const std::string& name) const {
    const auto* tensor = findTensor(tensors, name);
    if(tensor == nullptr) return std::nullopt;
    return *tensor;
}

bool NNData::getLayer(const std::string& name, TensorInfo& out) const {
    const auto* tensor = findTensor(tensors, name);
    if(tensor == nullptr) return false;
    out = *tensor;
    return true;
}

bool NNData::hasLayer(const std::string& name) const {
    return findTensor(tensors, name) != nullptr;
}

std::vector<TensorInfo> NNData::getAllLayers() const {
    return tensors;
}

std::vector<std::string> NNData::getAllLayerNames() const {
    std::vector<std::string> names;
    names.reserve(tensors.size());
    for(const auto& tensor : tensors) names.push_back(tensor.name);
    return names;
}

bool NNData::getLayerDatatype(const std::string& name, TensorInfo::DataType& out) const {
    const auto* tensor = findTensor(tensors, name);
    if(tensor == nullptr) return false;
    out = tensor->dataType;
    return true;
}

TensorInfo::DataType NNData::getTensorDatatype(const std::string& name) {
    const auto* tensor = findTensor(tensors, name);
    if(tensor == nullptr) throw std::runtime_error("Tensor does not exist");
    return tensor->dataType;
}

TensorInfo::DataType NNData::getFirstTensorDatatype() {
    if(tensors.empty()) throw std::runtime_error("Tensor does not exist");
    return tensors.front().dataType;
}

template <>
xt::xarray<float> NNData::getTensor<float>(const std::string& name, bool dequantize) {
    const auto* tensor = findTensor(tensors, name);
    if(tensor == nullptr) throw std::runtime_error("Tensor does not exist");

    const auto payload = getData();
    const std::size_t count = checkedElementCount(*tensor, payload.size());
    std::vector<std::size_t> shape(tensor->dims.begin(), tensor->dims.end());
    xt::xarray<float> result = xt::xarray<float>::from_shape(shape);
    const std::uint8_t* first = payload.data() + tensor->offset;
    float* out = result.data();

    using DT = TensorInfo::DataType;
    switch(tensor->dataType) {
        case DT::FP16:
            utility::halvesToFloats(first, count, out);
            break;
        case DT::U8F:
            readElements<std::uint8_t>(first, count, out, [](std::uint8_t v) { return static_cast<float>(v); });
            break;
        case DT::INT:
            readElements<std::int32_t>(first, count, out, [](std::int32_t v) { return static_cast<float>(v); });
            break;
        case DT::FP32:
            readElements<float>(first, count, out, [](float v) { return v; });
            break;
        case DT::I8:
            readElements<std::int8_t>(first, count, out, [](std::int8_t v) { return static_cast<float>(v); });
            break;
        case DT::FP64:
            readElements<double>(first, count, out, [](double v) { return static_cast<float>(v); });
            break;
        case DT::U16F:
            readElements<std::uint16_t>(first, count, out, [](std::uint16_t v) { return static_cast<float>(v); });
            break;
    }

    if(dequantize && tensor->quantization) {
        const float zeroPoint = tensor->qpZp;
        const float scale = tensor->qpScale;
        for(std::size_t i = 0; i < count; ++i) out[i] = (out[i] - zeroPoint) * scale;
    }
    return result;
}

template <>
xt::xarray<float> NNData::getTensor<float>(const std::string& name, TensorInfo::StorageOrder order, bool dequantize) {
    auto tensor = getTensor<float>(name, dequantize);
    // getTensor<float> above found the description, so the lookup cannot fail here.
    return changeStorageOrder(tensor, findTensor(tensors, name)->order, order);
}

std::uint16_t NNData::fp32_to_fp16(float value) {
    return utility::floatToHalf(value);
}

float NNData::fp16_to_fp32(std::uint16_t bits) {
    return utility::halfToFloat(bits);
}

namespace {

// A row-major `rows` x `columns` matrix of floats into its transpose, in tiles of 32 x 32 that stay
// in the cache; within a tile, blocks of 4 x 4 pass through four vector registers (four loads and
// four stores where the element-wise loop made sixteen of each). The blocks of a tile go down its
// rows first, so that each line of the result is written whole before the next: the result's rows
// of a tall matrix lie a multiple of 4 KiB apart and share cache sets, and a line left half written
// was evicted and read back for its other half.
void transposeFloats(const float* in, float* out, std::size_t rows, std::size_t columns) {
    constexpr std::size_t Tile = 32;
    for(std::size_t r0 = 0; r0 < rows; r0 += Tile) {
        const std::size_t r1 = std::min(rows, r0 + Tile);
        for(std::size_t c0 = 0; c0 < columns; c0 += Tile) {
            const std::size_t c1 = std::min(columns, c0 + Tile);
            std::size_t c = c0;
#if defined(__SSE__)
            for(; c + 4 <= c1; c += 4) {
                float* to = out + c * rows;
                std::size_t r = r0;
                for(; r + 4 <= r1; r += 4) {
                    const float* from = in + r * columns + c;
                    __m128 a = _mm_loadu_ps(from);
                    __m128 b = _mm_loadu_ps(from + columns);
                    __m128 d = _mm_loadu_ps(from + 2 * columns);
                    __m128 e = _mm_loadu_ps(from + 3 * columns);
                    _MM_TRANSPOSE4_PS(a, b, d, e);
                    _mm_storeu_ps(to + r, a);
                    _mm_storeu_ps(to + rows + r, b);
                    _mm_storeu_ps(to + 2 * rows + r, d);
                    _mm_storeu_ps(to + 3 * rows + r, e);
                }
                for(; r < r1; ++r) {
                    for(std::size_t k = 0; k < 4; ++k) to[k * rows + r] = in[r * columns + c + k];
                }
            }
#endif
            for(; c < c1; ++c) {
                for(std::size_t r = r0; r < r1; ++r) out[c * rows + r] = in[r * columns + c];
            }
        }
    }
}

// Writes the row-major tensor `in` of `shape` to `out` with its axes in the order `permutation`
// (result axis k is source axis permutation[k]). Axes of size 1 are left out and source axes that
// stay neighbours are merged first, so that a move of channels to the front or back becomes one
// transpose of a (pixels x channels) matrix per batch, done in blocks that stay in the cache.
void permutedCopy(const float* in, float* out, const std::vector<std::size_t>& shape, const std::vector<std::size_t>& permutation) {
    std::vector<std::size_t> kept;  // source axes of size > 1, in source order
    for(std::size_t i = 0; i < shape.size(); ++i) {
        if(shape[i] > 1) kept.push_back(i);
    }
    std::vector<std::size_t> order;  // the kept axes in result order, as positions in `kept`
    for(const std::size_t axis : permutation) {
        const auto at = std::find(kept.begin(), kept.end(), axis);
        if(at != kept.end()) order.push_back(static_cast<std::size_t>(at - kept.begin()));
    }
    // Runs of the result order that are consecutive source axes become one axis.
    std::vector<std::pair<std::size_t, std::size_t>> groups;  // (first kept position, size)
    for(std::size_t k = 0; k < order.size(); ++k) {
        if(k > 0 && order[k] == order[k - 1] + 1) {
            groups.back().second *= shape[kept[order[k]]];
        } else {
            groups.emplace_back(order[k], shape[kept[order[k]]]);
        }
    }
    // The groups in source order give the merged source shape; `merged` lists them in result order.
    std::vector<std::size_t> bySource(groups.size());
    for(std::size_t g = 0; g < groups.size(); ++g) bySource[g] = g;
    std::sort(bySource.begin(), bySource.end(), [&](std::size_t a, std::size_t b) { return groups[a].first < groups[b].first; });
    std::vector<std::size_t> sizes(groups.size());
    std::vector<std::size_t> merged(groups.size());
    for(std::size_t position = 0; position < bySource.size(); ++position) {
        sizes[position] = groups[bySource[position]].second;
        merged[bySource[position]] = position;
    }
    std::size_t total = 1;
    for(const std::size_t size : sizes) total *= size;
    const std::size_t rank = sizes.size();
    if(rank <= 1) {
        std::memcpy(out, in, total * sizeof(float));
        return;
    }
    // Leading axes in place, then two swapped, then at most one trailing axis in place.
    std::size_t lead = 0;
    while(lead < rank && merged[lead] == lead) ++lead;
    const bool swap = lead + 2 <= rank && merged[lead] == lead + 1 && merged[lead + 1] == lead
                      && (lead + 2 == rank || (lead + 3 == rank && merged[lead + 2] == lead + 2));
    if(swap) {
        std::size_t batches = 1;
        for(std::size_t g = 0; g < lead; ++g) batches *= sizes[g];
        const std::size_t rows = sizes[lead];
        const std::size_t columns = sizes[lead + 1];
        const std::size_t inner = lead + 3 == rank ? sizes[lead + 2] : 1;
        constexpr std::size_t Block = 32;
        for(std::size_t b = 0; b < batches; ++b) {
            const float* from = in + b * rows * columns * inner;
            float* to = out + b * rows * columns * inner;
            // A side under four elements (three colour channels) fills no vector block: OpenCV's
            // transpose is the faster there, and wherever the vector blocks are not built.
#if defined(__SSE__)
            const bool narrow = rows < 4 || columns < 4;
#else
            const bool narrow = true;
#endif
            if(inner == 1 && narrow && rows <= static_cast<std::size_t>(std::numeric_limits<int>::max())
               && columns <= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
                const cv::Mat source(static_cast<int>(rows), static_cast<int>(columns), CV_32F, const_cast<float*>(from));
                cv::Mat target(static_cast<int>(columns), static_cast<int>(rows), CV_32F, to);
                cv::transpose(source, target);
                continue;
            }
            if(inner == 1) {
                transposeFloats(from, to, rows, columns);
                continue;
            }
            for(std::size_t r0 = 0; r0 < rows; r0 += Block) {
                const std::size_t r1 = std::min(rows, r0 + Block);
                for(std::size_t c0 = 0; c0 < columns; c0 += Block) {
                    const std::size_t c1 = std::min(columns, c0 + Block);
                    for(std::size_t c = c0; c < c1; ++c) {
                        for(std::size_t r = r0; r < r1; ++r) {
                            std::memcpy(to + (c * rows + r) * inner, from + (r * columns + c) * inner, inner * sizeof(float));
                        }
                    }
                }
            }
        }
        return;
    }
    // Any other order: one run along the result's last axis at a time, read through the strides.
    std::vector<std::size_t> sourceStrides(rank);
    std::size_t stride = 1;
    for(std::size_t i = rank; i-- > 0;) {
        sourceStrides[i] = stride;
        stride *= sizes[i];
    }
    std::vector<std::size_t> extents(rank);
    std::vector<std::size_t> readStrides(rank);
    for(std::size_t k = 0; k < rank; ++k) {
        extents[k] = sizes[merged[k]];
        readStrides[k] = sourceStrides[merged[k]];
    }
    const std::size_t run = extents[rank - 1];
    const std::size_t runStride = readStrides[rank - 1];
    std::vector<std::size_t> index(rank - 1, 0);
    std::size_t base = 0;
    for(;;) {
        for(std::size_t j = 0; j < run; ++j) *out++ = in[base + j * runStride];
        std::size_t axis = rank - 1;
        while(axis-- > 0) {
            base += readStrides[axis];
            if(++index[axis] < extents[axis]) break;
            base -= readStrides[axis] * extents[axis];
            index[axis] = 0;
        }
        if(axis == static_cast<std::size_t>(-1)) break;
    }
}

}  // namespace

xt::xarray<float> changeStorageOrder(const xt::xarray<float>& tensor, TensorInfo::StorageOrder from, TensorInfo::StorageOrder to) {
    const auto source = orderLetters(from);
    const auto target = orderLetters(to);
    if(tensor.dimension() != source.size()) {
        throw std::runtime_error(
            fmt::format("Cannot change storage order. Tensor has {} dimensions, the source order names {}", tensor.dimension(), source.size()));
    }
    const char* kind = source.size() > target.size() ? "Squeeze and Permute" : source.size() < target.size() ? "Expand and Permute" : "Permute";

    // Keep the source axes the target names (dropping only axes of size 1), then add the target's
    // missing letters as trailing axes of size 1: neither step moves an element.
    std::vector<std::size_t> letters;
    std::vector<std::size_t> shape;
    for(std::size_t i = 0; i < source.size(); ++i) {
        if(std::find(target.begin(), target.end(), source[i]) != target.end()) {
            letters.push_back(source[i]);
            shape.push_back(tensor.shape()[i]);
        } else if(source.size() > target.size()) {
            if(tensor.shape()[i] != 1) throw std::runtime_error("Cannot change storage order. Squeeze dimension is not 1");
        } else {
            throw std::runtime_error(fmt::format("Cannot change storage order. Dimension not found [{}]", kind));
        }
    }
    for(const auto letter : target) {
        if(std::find(letters.begin(), letters.end(), letter) == letters.end()) {
            if(source.size() >= target.size()) throw std::runtime_error(fmt::format("Cannot change storage order. Dimension not found [{}]", kind));
            letters.push_back(letter);
            shape.push_back(1);
        }
    }
    if(letters.size() != target.size()) throw std::runtime_error(fmt::format("Cannot change storage order. Dimension not found [{}]", kind));

    std::vector<std::size_t> permutation;
    for(const auto letter : target) {
        permutation.push_back(static_cast<std::size_t>(std::find(letters.begin(), letters.end(), letter) - letters.begin()));
    }

    const std::size_t rank = shape.size();
    if(rank == 0) return tensor;
    xt::xarray<float>::shape_type resultShape(rank);
    for(std::size_t k = 0; k < rank; ++k) resultShape[k] = shape[permutation[k]];
    xt::xarray<float> result(resultShape);
    if(result.size() != 0) permutedCopy(tensor.data(), result.data(), shape, permutation);
    return result;
}

void convertStorageOrder(xt::xarray<float>& tensor, TensorInfo::StorageOrder from, TensorInfo::StorageOrder to) {
    tensor = changeStorageOrder(tensor, from, to);
}

}  // namespace zel
