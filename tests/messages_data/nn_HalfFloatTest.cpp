// Every reader of half-precision values against numpy's float16 widening (python3-numpy) over all
// 65,536 patterns, bit for bit: the single conversion, both bulk paths (the processor's and the
// portable one), the tensor readers and the detection viewer's rows.
#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "betautil/NumpyOracle.hpp"
#include "pipeline/node/host/detection/NNDataViewer.hpp"
#include "utility/HalfFloat.hpp"
#include "zelvio/beta/utilities/ClassificationUtils.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"

namespace zel {
namespace {

constexpr std::size_t Patterns = 65536;
constexpr std::uint32_t Side = 256;  // the patterns as a 256 x 256 map

std::uint32_t bitsOf(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Every pattern once, in order, as little-endian bytes.
std::vector<std::uint8_t> everyPattern() {
    std::vector<std::uint8_t> bytes(Patterns * 2);
    for(std::size_t i = 0; i < Patterns; ++i) {
        const auto half = static_cast<std::uint16_t>(i);
        std::memcpy(bytes.data() + i * 2, &half, 2);
    }
    return bytes;
}

// numpy's widening of each pattern. numpy keeps a signalling NaN signalling; ours, like the
// processor's instruction, sets the quiet bit and keeps sign and payload, so the oracle's NaNs get
// that bit here.
const std::vector<std::uint32_t>& expectedBits() {
    static const std::vector<std::uint32_t> expected = [] {
        const std::string script =
            "import sys, numpy as np\n"
            "v = np.frombuffer(open(sys.argv[1], 'rb').read(), dtype=np.dtype('<f2')).astype(np.float32)\n"
            "print(' '.join('%08x' % w for w in v.view(np.uint32)))\n";
        auto words = test::parseHexWords(test::runPython(script, everyPattern()));
        for(auto& word : words) {
            if((word & 0x7F800000U) == 0x7F800000U && (word & 0x007FFFFFU) != 0) word |= 0x00400000U;
        }
        return words;
    }();
    return expected;
}

NNData tensorOfEveryPattern() {
    NNData data;
    TensorInfo info;
    info.name = "halves";
    info.dataType = TensorInfo::DataType::FP16;
    info.order = TensorInfo::StorageOrder::CHW;
    info.dims = {1, Side, Side};
    info.numDimensions = 3;
    info.strides = {Side * Side * 2, Side * 2, 2};
    const auto bytes = data.emplaceTensor(info);
    const auto patterns = everyPattern();
    std::memcpy(bytes.data(), patterns.data(), patterns.size());
    return data;
}

std::vector<float> readWith(void (*convert)(const std::uint8_t*, std::size_t, float*)) {
    const auto patterns = everyPattern();
    std::vector<float> out(Patterns);
    convert(patterns.data(), Patterns, out.data());
    return out;
}

std::vector<float> viewerRows(bool rowByRow) {
    NNData data = tensorOfEveryPattern();
    spdlog::logger logger("halves");
    NNDataViewer viewer(data.tensors.front(), data.data, logger);
    if(!viewer.build()) return {};
    std::vector<float> out(Patterns);
    for(int row = 0; row < static_cast<int>(Side); ++row) {
        float* line = out.data() + static_cast<std::size_t>(row) * Side;
        if(rowByRow) {
            viewer.getRow(0, row, static_cast<int>(Side), line);
        } else {
            for(int column = 0; column < static_cast<int>(Side); ++column) line[column] = viewer.get(0, row, column);
        }
    }
    return out;
}

TEST(HalfFloat, EveryReaderWidensEveryPatternAsNumpy) {
    struct Reader {
        const char* name;
        std::function<std::vector<float>()> read;
    };
    const std::vector<Reader> readers = {
        {"one value at a time", [] {
             std::vector<float> out(Patterns);
             for(std::size_t i = 0; i < Patterns; ++i) out[i] = utility::halfToFloat(static_cast<std::uint16_t>(i));
             return out;
         }},
        {"the public single conversion", [] {
             std::vector<float> out(Patterns);
             for(std::size_t i = 0; i < Patterns; ++i) out[i] = NNData::fp16_to_fp32(static_cast<std::uint16_t>(i));
             return out;
         }},
        {"bulk, the processor's instructions where present", [] { return readWith(utility::halvesToFloats); }},
        {"bulk, the portable path (a processor without them)", [] { return readWith(utility::halvesToFloatsPortable); }},
        {"tensor read of the message", [] {
             NNData data = tensorOfEveryPattern();
             const auto tensor = data.getTensor<float>("halves");
             return std::vector<float>(tensor.begin(), tensor.end());
         }},
        {"beta tensor read", [] { return beta::utilities::ClassificationUtils::getFlattenedTensorData(tensorOfEveryPattern(), "halves"); }},
        {"detection viewer, packed rows", [] { return viewerRows(true); }},
        {"detection viewer, element by element", [] { return viewerRows(false); }},
    };
    const auto& expected = expectedBits();
    ASSERT_EQ(expected.size(), Patterns);
    for(const auto& reader : readers) {
        SCOPED_TRACE(reader.name);
        const auto values = reader.read();
        ASSERT_EQ(values.size(), Patterns);
        for(std::size_t i = 0; i < Patterns; ++i) ASSERT_EQ(bitsOf(values[i]), expected[i]) << std::hex << "pattern 0x" << i;
    }
}

// The processor's path works in steps of sixteen and eight and leaves the rest to the single
// conversion: every length around those steps, from sources at odd and even byte offsets into
// outputs at every float offset within a vector, in buffers of exactly the size used so that ASan
// sees a read or write past either end.
TEST(HalfFloat, BulkPathsAgreeAtEveryLengthAndAlignment) {
    std::mt19937 random(5);
    for(std::size_t sourceOffset = 0; sourceOffset < 4; ++sourceOffset) {
        for(std::size_t outOffset = 0; outOffset < 8; ++outOffset) {
            for(std::size_t count = 0; count <= 41; ++count) {
                std::vector<std::uint8_t> source(sourceOffset + count * 2);
                for(auto& byte : source) byte = static_cast<std::uint8_t>(random());
                std::vector<float> fast(outOffset + count, -1.0f), portable(outOffset + count, -1.0f);
                utility::halvesToFloats(source.data() + sourceOffset, count, fast.data() + outOffset);
                utility::halvesToFloatsPortable(source.data() + sourceOffset, count, portable.data() + outOffset);
                for(std::size_t i = 0; i < outOffset + count; ++i) {
                    ASSERT_EQ(bitsOf(fast[i]), bitsOf(portable[i])) << "source offset " << sourceOffset << ", out offset " << outOffset << ", count " << count << ", index " << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace zel
