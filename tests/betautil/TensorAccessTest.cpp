// Tensor reading: every element type and dequantisation against numpy (python3-numpy) on the same
// bytes, plus hand-built tensors for offsets, bounds and the faults of outside descriptions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>

#include "betautil/NumpyOracle.hpp"
#include "zelvio/beta/utilities/ClassificationUtils.hpp"

using zel::NNData;
using zel::TensorInfo;
using zel::beta::utilities::ClassificationUtils;

namespace {

// A message whose payload is exactly `payload` (so ASan sees any read past it) with one tensor.
NNData makeData(const TensorInfo& info, std::vector<std::uint8_t> payload) {
    // Nothing here compares the description with the payload, so a test can claim more bytes than
    // there are and leave it to the reader to notice.
    NNData data;
    data.tensors.push_back(info);
    data.setData(std::move(payload));
    return data;
}

// Fills only what these tests read from: `offset` counts bytes from the start of the payload. The
// quantisation fields keep the defaults of TensorInfo unless a test sets them afterwards.
TensorInfo makeInfo(const std::string& name, TensorInfo::DataType type, std::vector<std::uint32_t> dims, std::uint32_t offset = 0) {
    TensorInfo info;
    info.name = name;
    info.dataType = type;
    info.dims = std::move(dims);
    info.offset = offset;
    return info;
}

// Comparing bits tells -0 from +0, which `==` on floats does not. The copy through memcpy avoids
// reading a float through an integer pointer, which is undefined.
std::uint32_t bitsOf(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The three descriptions of one element must agree: `numpyType` gives numpy the layout that `type`
// gives the reader, and `width` is its size in bytes, used to size the payload. A wrong width
// gives numpy another number of elements and fails the size check.
struct TypeCase {
    TensorInfo::DataType type;
    const char* numpyType;
    std::size_t width;
    bool quantized;
};

class ElementTypes : public ::testing::TestWithParam<TypeCase> {};

// Random bytes, so every type meets its extremes: NaN, infinities and subnormal halves, doubles
// beyond float's range, negative integers. The count is no multiple of the reader's blocks nor of a
// vector's width, so the last part of each is read too.
TEST_P(ElementTypes, MatchNumpyOnTheSameBytes) {
    const auto& param = GetParam();
    // 4981 elements, the product of the dims {17, 293} given to the tensor below; the two must
    // change together.
    constexpr std::size_t count = 17 * 293;
    // The fixed seed gives the same bytes on every run, so a failing element can be found again by
    // its index.
    std::mt19937 random(1234);
    std::vector<std::uint8_t> payload(count * param.width);
    for(auto& byte : payload) byte = static_cast<std::uint8_t>(random());
    // Random exponents seldom land right at float's upper limit, where the choice between the
    // largest finite value and infinity is made, so these cases are planted by hand.
    if(param.type == TensorInfo::DataType::FP64) {
        // A few doubles around float's largest value and its rounding edge.
        const double edges[] = {3.4028234663852886e38, 3.4028235677973366e38, 3.40282357e38, -3.5e38, 1e-50, 1e300};
        // Overwrites the first six elements, 48 bytes; the rest of the payload stays random.
        for(std::size_t i = 0; i < std::size(edges); ++i) std::memcpy(payload.data() + i * 8, &edges[i], 8);
    }
    auto info = makeInfo("t", param.type, {17, 293});
    info.quantization = param.quantized;
    info.qpScale = 0.0123f;
    info.qpZp = 7.0f;
    // The payload goes in as a copy because the same bytes are handed to numpy below.
    const auto values = ClassificationUtils::getFlattenedTensorData(makeData(info, payload), "t");
    ASSERT_EQ(values.size(), count);

    // Numpy reads the payload from the file named in its first argument. Each float32 is printed
    // as eight hex digits, so no decimal rounding comes between the two results. Warnings are
    // silenced because narrowing doubles such as 1e300 overflows on purpose.
    std::string script = std::string("import sys, numpy as np\n") + "import warnings; warnings.simplefilter('ignore')\n"
                         + "v = np.frombuffer(open(sys.argv[1], 'rb').read(), dtype=np.dtype('" + param.numpyType + "')).astype(np.float32)\n";
    // The order and precision matter for a bitwise match: convert to float32, subtract the zero
    // point, then multiply by the scale, rounding to single precision at each step. Doing this in
    // double and rounding once can change the last bit.
    if(param.quantized) script += "v = (v - np.float32(7.0)) * np.float32(0.0123)\n";
    script += "print(' '.join('%08x' % w for w in v.view(np.uint32)))\n";
    const auto expected = zel::test::parseHexWords(zel::test::runPython(script, payload));
    ASSERT_EQ(expected.size(), count);
    for(std::size_t i = 0; i < count; ++i) {
        // The sign and payload bits of a NaN may differ between two correct conversions, so here
        // it is enough that both sides are NaN.
        if(std::isnan(values[i])) {
            std::uint32_t e = expected[i];
            float f = 0;
            std::memcpy(&f, &e, 4);
            EXPECT_TRUE(std::isnan(f)) << "element " << i;
        } else {
            EXPECT_EQ(bitsOf(values[i]), expected[i]) << "element " << i << " value " << values[i];
        }
    }
}

// Each type runs plain and, FP32 excepted, once more with the scale and zero point applied.
INSTANTIATE_TEST_SUITE_P(Numpy,
                         ElementTypes,
                         ::testing::Values(TypeCase{TensorInfo::DataType::FP16, "<f2", 2, false},
                                           TypeCase{TensorInfo::DataType::U8F, "u1", 1, false},
                                           TypeCase{TensorInfo::DataType::INT, "<i4", 4, false},
                                           TypeCase{TensorInfo::DataType::FP32, "<f4", 4, false},
                                           TypeCase{TensorInfo::DataType::I8, "i1", 1, false},
                                           TypeCase{TensorInfo::DataType::FP64, "<f8", 8, false},
                                           TypeCase{TensorInfo::DataType::U16F, "<u2", 2, false},
                                           TypeCase{TensorInfo::DataType::FP16, "<f2", 2, true},
                                           TypeCase{TensorInfo::DataType::U8F, "u1", 1, true},
                                           TypeCase{TensorInfo::DataType::INT, "<i4", 4, true},
                                           TypeCase{TensorInfo::DataType::I8, "i1", 1, true},
                                           TypeCase{TensorInfo::DataType::FP64, "<f8", 8, true},
                                           TypeCase{TensorInfo::DataType::U16F, "<u2", 2, true}));

// Bytes are little-endian: 00 3C is 0x3C00, exponent field 15 less the bias of 15, so 1.0. 01 00
// is 0x0001, one step of 2^-10 times 2^-14, so 2^-24, which float holds exactly as a normal
// number.
TEST(TensorAccess, HalfPrecisionValuesWidenExactly) {
    const std::vector<std::uint8_t> payload{0x00, 0x3C, 0x01, 0x00};  // 1.0 and the smallest subnormal
    const auto values = ClassificationUtils::getFlattenedTensorData(makeData(makeInfo("h", TensorInfo::DataType::FP16, {2}), payload), "h");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], 1.0f);
    EXPECT_EQ(values[1], std::ldexp(1.0f, -24));
}

// (130 - 128) * 0.5 = 1.0. Each step is exact in float, so plain equality is enough.
TEST(TensorAccess, QuantisedByteDequantises) {
    auto info = makeInfo("q", TensorInfo::DataType::U8F, {1});
    info.quantization = true;
    info.qpScale = 0.5f;
    info.qpZp = 128.0f;
    EXPECT_EQ(ClassificationUtils::getFlattenedTensorData(makeData(info, {130}), "q"), std::vector<float>{1.0f});
}

TEST(TensorAccess, OffsetIsRoundedDownToTheElementWidth) {
    // Offset 6 with 4-byte elements reads from byte 4; the bound still counts from 6 (6 + 4 = 10).
    std::vector<std::uint8_t> payload(10, 0);
    // The value fills bytes 4 to 7. A read from byte 6 would take its upper half and two zero
    // bytes, and give a different number.
    const float value = 2.5f;
    std::memcpy(payload.data() + 4, &value, 4);
    const auto values = ClassificationUtils::getFlattenedTensorData(makeData(makeInfo("f", TensorInfo::DataType::FP32, {1}, 6), payload), "f");
    EXPECT_EQ(values, std::vector<float>{2.5f});
}

TEST(TensorAccess, ShapeIsTheDimsWidened) {
    const auto shaped = ClassificationUtils::getShapedTensorData(makeData(makeInfo("s", TensorInfo::DataType::U8F, {2, 3}), std::vector<std::uint8_t>(6, 1)), "s");
    EXPECT_EQ(shaped.shape, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(shaped.data.size(), 6u);
}

// A product over no dims would be 1, as for a scalar. This pins the other reading: no dims means
// no elements, even with 1024 bytes at hand.
TEST(TensorAccess, EmptyDimsGiveNothingWhateverThePayload) {
    const auto shaped = ClassificationUtils::getShapedTensorData(makeData(makeInfo("e", TensorInfo::DataType::FP32, {}), std::vector<std::uint8_t>(1024, 7)), "e");
    EXPECT_TRUE(shaped.data.empty());
    EXPECT_TRUE(shaped.shape.empty());
}

TEST(TensorAccess, NameMatchesExactlyAndTheFirstWins) {
    NNData data;
    // The offsets 0, 1 and 2 point at the bytes 10, 20 and 30, so the value returned shows which
    // of the tensors was chosen.
    data.tensors.push_back(makeInfo("a", TensorInfo::DataType::U8F, {1}, 0));
    data.tensors.push_back(makeInfo("a", TensorInfo::DataType::U8F, {1}, 1));
    data.tensors.push_back(makeInfo("", TensorInfo::DataType::U8F, {1}, 2));
    data.setData(std::vector<std::uint8_t>{10, 20, 30});
    EXPECT_EQ(ClassificationUtils::getFlattenedTensorData(data, "a"), std::vector<float>{10.0f});
    EXPECT_EQ(ClassificationUtils::getFlattenedTensorData(data, ""), std::vector<float>{30.0f});
    EXPECT_THAT([&] { ClassificationUtils::getFlattenedTensorData(data, "A"); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq("Tensor 'A' does not exist in NNData.")));

    NNData onlyNamed;
    onlyNamed.tensors.push_back(makeInfo("x", TensorInfo::DataType::U8F, {1}));
    onlyNamed.setData(std::vector<std::uint8_t>{1});
    // An empty name never falls back to the only tensor.
    EXPECT_THROW(ClassificationUtils::getFlattenedTensorData(onlyNamed, ""), std::runtime_error);
}

// `message` is compared whole, so it fixes the byte counts in the text as well as the wording;
// `reason` is printed only when a case fails.
struct BoundsCase {
    const char* reason;
    TensorInfo info;
    std::size_t payloadSize;
    const char* message;
};

TEST(TensorAccess, DescriptionsThatDoNotFitAreRefused) {
    const auto max32 = std::numeric_limits<std::uint32_t>::max();
    // The first case needs 8 + 2 x 2 x 4 = 24 bytes. In the third, (2^32 - 1)^2 = 2^64 - 2^33 + 1
    // still fits 64 bits, and only the factor 8 overflows, so both multiplications need a check.
    // In the fourth, a wrapped count of 0 would pass any bound.
    const BoundsCase cases[] = {
        {"one byte short of offset + n x width",
         makeInfo("b", TensorInfo::DataType::FP32, {2, 2}, 8),
         23,
         "Tensor 'b' data is out of bounds: requires 24 bytes, NNData payload holds 23 bytes."},
        {"element count overflows 64 bits: no wrapped bound, no huge allocation",
         makeInfo("b", TensorInfo::DataType::U8F, {max32, max32, max32}),
         64,
         "Tensor 'b' data is out of bounds: requires more than 18446744073709551615 bytes, NNData payload holds 64 bytes."},
        {"count fits but count x width overflows",
         makeInfo("b", TensorInfo::DataType::FP64, {max32, max32}),
         64,
         "Tensor 'b' data is out of bounds: requires more than 18446744073709551615 bytes, NNData payload holds 64 bytes."},
        {"a product that wraps to a small number (2^32 x 2^32 = 2^64 = 0 mod 2^64)",
         makeInfo("b", TensorInfo::DataType::U8F, {65536, 65536, 65536, 65536}),
         64,
         "Tensor 'b' data is out of bounds: requires more than 18446744073709551615 bytes, NNData payload holds 64 bytes."},
        {"unknown element type is refused rather than read as zeros",
         makeInfo("b", static_cast<TensorInfo::DataType>(9), {4}),
         64,
         "Tensor 'b' has an unsupported data type 9."},
    };
    for(const auto& c : cases) {
        const auto data = makeData(c.info, std::vector<std::uint8_t>(c.payloadSize, 0));
        EXPECT_THAT([&] { ClassificationUtils::getShapedTensorData(data, "b"); },
                    ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq(c.message)))
            << c.reason;
    }
}

}  // namespace
