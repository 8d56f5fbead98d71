// Network outputs: tensor placement, lookups, checked typed reading, half precision (against
// OpenCV's CV_16F) and dequantisation with storage-order changes (against numpy).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>

#include <opencv2/core.hpp>

#include "data_support.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"

namespace zel {
namespace {

using DT = TensorInfo::DataType;
using Order = TensorInfo::StorageOrder;

TensorInfo tensor(const std::string& name, DT type, std::vector<std::uint32_t> dims, std::vector<std::uint32_t> strides, Order order = Order::NCHW) {
    TensorInfo info;
    info.name = name;
    info.dataType = type;
    info.dims = std::move(dims);
    info.strides = std::move(strides);
    info.order = order;
    info.numDimensions = static_cast<std::uint32_t>(info.dims.size());
    return info;
}

std::uint32_t bitsOf(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

float floatOf(std::uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

TEST(NNData, EmplaceTensorPlacesSlotsOfSixtyFour) {
    NNData data;
    auto first = tensor("scores", DT::FP32, {1, 1000}, {4000, 4});
    auto span1 = data.emplaceTensor(first);
    EXPECT_EQ(span1.size(), 4000U);
    EXPECT_EQ(first.offset, 0U);
    EXPECT_EQ(data.getData().size(), 4032U);
    auto second = tensor("ids", DT::U8F, {1, 3}, {3, 1});
    auto span2 = data.emplaceTensor(second);
    EXPECT_EQ(second.offset, 4032U);
    EXPECT_EQ(span2.size(), 3U);
    EXPECT_EQ(data.getData().size(), 4096U);
    EXPECT_EQ(data.tensors.at(1).offset, 4032U);

    struct Case {
        const char* why;
        TensorInfo info;
        std::size_t span;
        std::size_t payload;
    };
    const Case cases[] = {
        {"empty dims take one FP64 element", tensor("a", DT::FP64, {}, {}), 8, 64},
        {"all-one dims take one element", tensor("a", DT::FP64, {1, 1, 1}, {}), 8, 64},
        {"first non-zero stride sizes the tensor", tensor("a", DT::FP32, {2, 3}, {0, 4}), 12, 64},
        {"a multiple of 64 gets no padding", tensor("a", DT::FP32, {1, 16}, {64, 4}), 64, 64},
    };
    for(auto c : cases) {
        NNData fresh;
        EXPECT_EQ(fresh.emplaceTensor(c.info).size(), c.span) << c.why;
        EXPECT_EQ(fresh.getData().size(), c.payload) << c.why;
    }

    NNData prefilled(100);
    auto after = tensor("x", DT::U8F, {4}, {1}, Order::C);
    prefilled.emplaceTensor(after);
    EXPECT_EQ(after.offset, 100U);

    auto unsized = tensor("x", DT::FP32, {2, 3}, {0, 0});
    EXPECT_THROW(data.emplaceTensor(unsized), std::runtime_error);
    auto huge = tensor("x", DT::FP32, {0x10000, 0x10000}, {0x10000, 4});  // 2^32 bytes does not fit a 32-bit offset
    EXPECT_THROW(data.emplaceTensor(huge), std::runtime_error);
    EXPECT_EQ(data.tensors.size(), 2U);  // refused tensors are not listed
}

TEST(NNData, LookupsFindTheFirstOfSeveralNames) {
    NNData data;
    auto a = tensor("dup", DT::U8F, {1, 2}, {2, 1});
    auto b = tensor("dup", DT::FP32, {1, 2}, {8, 4});
    data.emplaceTensor(a);
    data.emplaceTensor(b);
    EXPECT_EQ(data.getTensorInfo("dup")->dataType, DT::U8F);
    TensorInfo out;
    EXPECT_TRUE(data.getLayer("dup", out));
    EXPECT_EQ(out.dataType, DT::U8F);
    DT type = DT::INT;
    EXPECT_TRUE(data.getLayerDatatype("dup", type));
    EXPECT_EQ(type, DT::U8F);
    EXPECT_EQ(data.getTensorDatatype("dup"), DT::U8F);
    EXPECT_EQ(data.getAllLayerNames(), (std::vector<std::string>{"dup", "dup"}));
    EXPECT_EQ(data.getAllLayers().size(), 2U);

    type = DT::INT;
    EXPECT_FALSE(data.getLayerDatatype("missing", type));
    EXPECT_EQ(type, DT::INT);
    EXPECT_FALSE(data.getTensorInfo("missing").has_value());
    EXPECT_FALSE(data.hasLayer("missing"));
    EXPECT_FALSE(data.getLayer("missing", out));
    EXPECT_THROW(data.getTensorDatatype("missing"), std::runtime_error);
    EXPECT_THROW(NNData().getFirstTensorDatatype(), std::runtime_error);
    EXPECT_THROW(data.getTensor<float>("missing"), std::runtime_error);
}

TEST(NNData, DefaultLinkForm) {
    std::vector<std::uint8_t> metadata;
    DatatypeEnum datatype{};
    NNData().serialize(metadata, datatype);
    EXPECT_EQ(datatype, DatatypeEnum::NNData);
    EXPECT_EQ(test::hex(metadata), "B9 07 00 B9 02 00 00 B9 02 00 00 BE BA 00 00 BE");

    NNData data;
    auto info = tensor("t", DT::I8, {2}, {1}, Order::C);
    data.emplaceTensor(info);
    data.batchSize = 3;
    const auto back = test::relink(data);
    ASSERT_EQ(back.tensors.size(), 1U);
    EXPECT_EQ(back.tensors[0].name, "t");
    EXPECT_EQ(back.batchSize, 3U);
}

TEST(NNData, ReadsConvertEveryElementType) {
    NNData data(64);
    auto info = tensor("f", DT::FP32, {1, 2, 3}, {24, 12, 4}, Order::CHW);
    auto bytes = data.emplaceTensor(info);
    const float values[6] = {1.5f, -2.0f, 3.25f, 0.0f, 1e-3f, 7.0f};
    std::memcpy(bytes.data(), values, sizeof values);
    EXPECT_EQ(info.offset, 64U);
    const auto read = data.getTensor<float>("f");
    ASSERT_EQ(read.shape().size(), 3U);
    EXPECT_EQ(read.shape()[1], 2U);
    for(int i = 0; i < 6; ++i) EXPECT_EQ(read.data()[i], values[i]);

    // The same byte reads as 200 unsigned and -56 signed.
    NNData bytesData;
    auto u8 = tensor("u8", DT::U8F, {1}, {1}, Order::C);
    auto i8 = tensor("i8", DT::I8, {1}, {1}, Order::C);
    bytesData.emplaceTensor(u8)[0] = 0xC8;
    bytesData.emplaceTensor(i8)[0] = 0xC8;
    EXPECT_EQ(bytesData.getTensor<float>("u8")(0), 200.0f);
    EXPECT_EQ(bytesData.getTensor<float>("i8")(0), -56.0f);

    // Quantization applies only when both flags say so.
    bytesData.tensors[0].quantization = true;
    bytesData.tensors[0].qpScale = 0.5f;
    bytesData.tensors[0].qpZp = 128.0f;
    bytesData.getData()[0] = 130;
    EXPECT_EQ(bytesData.getTensor<float>("u8", false)(0), 130.0f);
    EXPECT_EQ(bytesData.getTensor<float>("u8", true)(0), 1.0f);
    bytesData.tensors[0].quantization = false;
    EXPECT_EQ(bytesData.getTensor<float>("u8", true)(0), 130.0f);

    // Empty dims: a zero-dimensional array of one element.
    NNData scalar;
    auto s = tensor("s", DT::INT, {}, {});
    const std::int32_t seven = -7;
    std::memcpy(scalar.emplaceTensor(s).data(), &seven, 4);
    const auto sread = scalar.getTensor<float>("s");
    EXPECT_EQ(sread.dimension(), 0U);
    EXPECT_EQ(sread.size(), 1U);
    EXPECT_EQ(sread(), -7.0f);

    // The storage order never transposes a plain read.
    data.tensors[0].order = Order::WHC;
    EXPECT_EQ(data.getTensor<float>("f"), read);
}

TEST(NNData, UnalignedOffsetsReadTheTensorsOwnBytes) {
    struct Case {
        DT type;
        std::size_t elementSize;
    };
    const Case cases[] = {{DT::FP32, 4}, {DT::INT, 4}, {DT::FP64, 8}, {DT::FP16, 2}, {DT::U16F, 2}};
    for(const auto& c : cases) {
        for(std::uint32_t offset = 1; offset < c.elementSize; ++offset) {
            NNData data(offset + 2 * c.elementSize);
            TensorInfo info = tensor("t", c.type, {2}, {static_cast<std::uint32_t>(c.elementSize)}, Order::C);
            info.offset = offset;
            data.tensors.push_back(info);
            auto payload = data.getData();
            // Element 0 is 3 and element 1 is 5 in the tensor's own type, written at the odd offset.
            for(int i = 0; i < 2; ++i) {
                const double v = i == 0 ? 3.0 : 5.0;
                std::uint8_t raw[8] = {};
                switch(c.type) {
                    case DT::FP32: {
                        const float f = static_cast<float>(v);
                        std::memcpy(raw, &f, 4);
                        break;
                    }
                    case DT::INT: {
                        const std::int32_t n = static_cast<std::int32_t>(v);
                        std::memcpy(raw, &n, 4);
                        break;
                    }
                    case DT::FP64:
                        std::memcpy(raw, &v, 8);
                        break;
                    case DT::FP16: {
                        const std::uint16_t h = NNData::fp32_to_fp16(static_cast<float>(v));
                        std::memcpy(raw, &h, 2);
                        break;
                    }
                    default: {
                        const std::uint16_t n = static_cast<std::uint16_t>(v);
                        std::memcpy(raw, &n, 2);
                    }
                }
                std::memcpy(payload.data() + offset + i * c.elementSize, raw, c.elementSize);
            }
            const auto read = data.getTensor<float>("t");
            EXPECT_EQ(read(0), 3.0f) << "type " << static_cast<int>(c.type) << " offset " << offset;
            EXPECT_EQ(read(1), 5.0f) << "type " << static_cast<int>(c.type) << " offset " << offset;
        }
    }
}

TEST(NNData, DescriptionsThatDoNotFitThePayloadAreRefused) {
    struct Case {
        const char* why;
        TensorInfo info;
    };
    auto at = [](TensorInfo t, std::uint32_t offset) {
        t.offset = offset;
        return t;
    };
    const Case cases[] = {
        {"offset past the end", at(tensor("t", DT::U8F, {1}, {1}, Order::C), 64)},
        {"dense block one byte too long", at(tensor("t", DT::FP32, {16}, {4}, Order::C), 1)},
        {"element count overflows 64 bits", tensor("t", DT::U8F, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, {1, 1, 1}, Order::CHW)},
        {"an empty tensor whose other dimensions overflow a signed 64-bit index (found by fuzzing)",
         tensor("t", DT::U8F, {0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, {1, 1, 1, 1}, Order::NCHW)},
        {"byte count overflows 64 bits", tensor("t", DT::FP64, {0xFFFFFFFF, 0xFFFFFFFF}, {8, 8}, Order::NC)},
        {"product wraps to a small 32-bit value", tensor("t", DT::U8F, {0x10000, 0x10000}, {1, 1}, Order::NC)},
        {"strides reach past the end", tensor("t", DT::U8F, {2, 2}, {64, 1}, Order::NC)},
        {"stride product overflows", tensor("t", DT::U8F, {2, 2}, {0xFFFFFFFF, 1}, Order::NC)},
        {"unknown data type", tensor("t", static_cast<DT>(9), {1}, {1}, Order::C)},
    };
    for(const auto& c : cases) {
        NNData data(64);
        data.tensors.push_back(c.info);
        EXPECT_THROW(data.getTensor<float>("t"), std::runtime_error) << c.why;
    }
    // The exact fit is accepted.
    NNData exact(64);
    exact.tensors.push_back(tensor("t", DT::FP32, {16}, {4}, Order::C));
    EXPECT_EQ(exact.getTensor<float>("t").size(), 16U);
}

TEST(NNData, HalfPrecisionDecodesEveryPatternLikeOpenCV) {
    cv::Mat halves(1, 65536, CV_16UC1);
    for(int i = 0; i < 65536; ++i) halves.at<std::uint16_t>(i) = static_cast<std::uint16_t>(i);
    cv::Mat asHalf(1, 65536, CV_16FC1, halves.data);
    cv::Mat widened;
    asHalf.convertTo(widened, CV_32F);
    for(int i = 0; i < 65536; ++i) {
        const float ours = NNData::fp16_to_fp32(static_cast<std::uint16_t>(i));
        const float oracle = widened.at<float>(i);
        if(std::isnan(oracle)) {
            ASSERT_TRUE(std::isnan(ours)) << i;
            ASSERT_EQ(std::signbit(ours), std::signbit(oracle)) << i;
        } else {
            ASSERT_EQ(bitsOf(ours), bitsOf(oracle)) << "pattern " << i;
        }
    }
}

TEST(NNData, HalfPrecisionEncodesLikeOpenCV) {
    // Every binary16 value, the midpoints between neighbours (ties to even), one float step either
    // side of each midpoint, and random floats over the whole exponent range.
    std::vector<float> inputs;
    for(std::uint32_t h = 0; h < 0x7C00; ++h) {
        const float here = NNData::fp16_to_fp32(static_cast<std::uint16_t>(h));
        const float next = NNData::fp16_to_fp32(static_cast<std::uint16_t>(h + 1));
        const float mid = static_cast<float>((static_cast<double>(here) + next) / 2);
        for(const float v : {here, mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e9f)}) {
            inputs.push_back(v);
            inputs.push_back(-v);
        }
    }
    std::mt19937 rng(7);
    for(int i = 0; i < 200000; ++i) {
        const float v = floatOf(rng());
        if(!std::isnan(v)) inputs.push_back(v);
    }
    for(const float v : {65504.0f, 65519.99f, 65520.0f, 1e30f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()})
        inputs.push_back(v);

    cv::Mat source(1, static_cast<int>(inputs.size()), CV_32FC1, inputs.data());
    cv::Mat narrowed;
    source.convertTo(narrowed, CV_16F);
    for(std::size_t i = 0; i < inputs.size(); ++i) {
        std::uint16_t oracle;
        std::memcpy(&oracle, narrowed.ptr() + 2 * i, 2);
        ASSERT_EQ(NNData::fp32_to_fp16(inputs[i]), oracle) << std::hexfloat << inputs[i];
    }
}

TEST(NNData, HalfPrecisionEdgeValues) {
    EXPECT_EQ(NNData::fp16_to_fp32(0x3C00), 1.0f);
    EXPECT_EQ(NNData::fp16_to_fp32(0xC000), -2.0f);
    EXPECT_EQ(NNData::fp16_to_fp32(0x0001), std::ldexp(1.0f, -24));
    EXPECT_TRUE(std::isinf(NNData::fp16_to_fp32(0x7C00)));
    EXPECT_TRUE(std::signbit(NNData::fp16_to_fp32(0x8000)));
    EXPECT_EQ(NNData::fp32_to_fp16(1.0f), 0x3C00);
    EXPECT_EQ(NNData::fp32_to_fp16(65504.0f), 0x7BFF);
    EXPECT_EQ(NNData::fp32_to_fp16(65520.0f), 0x7C00);
    EXPECT_EQ(NNData::fp32_to_fp16(1.0f + std::ldexp(1.0f, -11)), 0x3C00);
    EXPECT_EQ(NNData::fp32_to_fp16(-std::numeric_limits<float>::quiet_NaN()), 0xFE00);
    EXPECT_EQ(NNData::fp32_to_fp16(floatOf(0x7F800123)), 0x7E00);  // signalling NaN loses its payload
    EXPECT_EQ(NNData::fp32_to_fp16(std::ldexp(1.0f, -25)), 0x0000);
}

// Fills a tensor of the given type with a deterministic spread of values and returns its bytes.
std::vector<std::uint8_t> tensorBytes(DT type, std::size_t count) {
    std::vector<std::uint8_t> out;
    for(std::size_t i = 0; i < count; ++i) {
        const float v = static_cast<float>(static_cast<int>((i * 37 + 11) % 251) - 125) * 0.37f;
        std::uint8_t raw[4];
        std::size_t n = 0;
        switch(type) {
            case DT::FP32:
                std::memcpy(raw, &v, 4);
                n = 4;
                break;
            case DT::FP16: {
                const std::uint16_t h = NNData::fp32_to_fp16(v);
                std::memcpy(raw, &h, 2);
                n = 2;
                break;
            }
            default:
                raw[0] = static_cast<std::uint8_t>((i * 37 + 11) & 0xFF);
                n = 1;
        }
        out.insert(out.end(), raw, raw + n);
    }
    return out;
}

TEST(NNData, DequantisationAndStorageOrderMatchNumpy) {
    struct Case {
        const char* name;
        DT type;
        const char* numpyType;
        Order from;
        std::vector<std::uint32_t> dims;
        Order to;
        const char* numpyExpr;  // the target layout, written by hand for numpy
        bool quantized;
        float scale;
        float zeroPoint;
    };
    const Case cases[] = {
        {"nchw_to_nhwc_fp16", DT::FP16, "<f2", Order::NCHW, {1, 3, 4, 5}, Order::NHWC, "a.transpose(0, 2, 3, 1)", false, 1.0f, 0.0f},
        {"nhwc_to_nchw_u8", DT::U8F, "u1", Order::NHWC, {1, 4, 5, 3}, Order::NCHW, "a.transpose(0, 3, 1, 2)", true, 0.0235f, 128.0f},
        {"chw_to_nchw_i8", DT::I8, "i1", Order::CHW, {3, 4, 5}, Order::NCHW, "a[np.newaxis]", true, 0.125f, -3.0f},
        {"nchw_to_chw_fp32", DT::FP32, "<f4", Order::NCHW, {1, 2, 3, 4}, Order::CHW, "a[0]", true, 2.5f, 0.5f},
        {"hwc_to_nchw_u8", DT::U8F, "u1", Order::HWC, {4, 5, 3}, Order::NCHW, "a.transpose(2, 0, 1)[np.newaxis]", false, 1.0f, 0.0f},
        {"nchw_same_fp32", DT::FP32, "<f4", Order::NCHW, {2, 3, 2, 2}, Order::NCHW, "a", false, 1.0f, 0.0f},
        {"chw_to_hwc_i8", DT::I8, "i1", Order::CHW, {2, 3, 4}, Order::HWC, "a.transpose(1, 2, 0)", true, 0.5f, 1.0f},
        // Two images in the batch; rows of W stay whole while H and C swap; all three axes reversed.
        {"nchw_to_nhwc_batch_fp32", DT::FP32, "<f4", Order::NCHW, {2, 3, 4, 5}, Order::NHWC, "a.transpose(0, 2, 3, 1)", false, 1.0f, 0.0f},
        {"nhcw_to_nchw_batch_fp32", DT::FP32, "<f4", Order::NHCW, {2, 3, 4, 5}, Order::NCHW, "a.transpose(0, 2, 1, 3)", false, 1.0f, 0.0f},
        {"chw_to_whc_fp16", DT::FP16, "<f2", Order::CHW, {2, 3, 4}, Order::WHC, "a.transpose(2, 1, 0)", false, 1.0f, 0.0f},
        {"nhwc_to_nchw_wide_fp32", DT::FP32, "<f4", Order::NHWC, {1, 37, 41, 70}, Order::NCHW, "a.transpose(0, 3, 1, 2)", false, 1.0f, 0.0f},
        // Two images whose (channels x pixels) transposes each end in part-filled vector blocks.
        {"nchw_to_nhwc_batch_blocks_fp32", DT::FP32, "<f4", Order::NCHW, {2, 6, 5, 9}, Order::NHWC, "a.transpose(0, 2, 3, 1)", false, 1.0f, 0.0f},
    };
    std::ostringstream input;
    std::vector<xt::xarray<float>> ours;
    for(const auto& c : cases) {
        std::size_t count = 1;
        for(auto d : c.dims) count *= d;
        const auto raw = tensorBytes(c.type, count);
        NNData data(7);  // an odd prefix puts the first tensor at offset 7
        TensorInfo info = tensor(c.name, c.type, c.dims, {}, c.from);
        info.offset = 7;
        info.quantization = c.quantized;
        info.qpScale = c.scale;
        info.qpZp = c.zeroPoint;
        data.tensors.push_back(info);
        std::vector<std::uint8_t> payload(7 + raw.size(), 0xEE);
        std::copy(raw.begin(), raw.end(), payload.begin() + 7);
        data.setData(payload);
        ours.push_back(data.getTensor<float>(c.name, c.to, true));

        input << c.numpyType << ' ' << 7 << ' ';
        for(std::size_t i = 0; i < c.dims.size(); ++i) input << (i ? "," : "") << c.dims[i];
        input << ' ' << c.quantized << ' ' << std::setprecision(9) << c.scale << ' ' << c.zeroPoint << ' ';
        for(auto b : payload) input << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(b) << std::dec;
        input << ' ' << c.numpyExpr << '\n';
    }
    const std::string script = R"PY(
import sys
import numpy as np
for line in sys.stdin:
    t, off, dims, q, scale, zp, payload, expr = line.split(' ', 7)
    dims = tuple(int(d) for d in dims.split(','))
    raw = bytes.fromhex(payload)
    a = np.frombuffer(raw, dtype=np.dtype(t), count=int(np.prod(dims)), offset=int(off)).reshape(dims).astype(np.float32)
    if q == '1':
        a = (a - np.float32(float(zp))) * np.float32(float(scale))
    a = np.ascontiguousarray(eval(expr.strip()), dtype=np.float32)
    print(','.join(str(s) for s in a.shape), ' '.join('%08x' % v for v in a.view(np.uint32).ravel()))
)PY";
    std::istringstream output(test::runPython(script, input.str()));
    for(std::size_t k = 0; k < ours.size(); ++k) {
        std::string line;
        ASSERT_TRUE(std::getline(output, line)) << cases[k].name;
        std::istringstream fields(line);
        std::string shape;
        fields >> shape;
        std::string ourShape;
        for(std::size_t i = 0; i < ours[k].dimension(); ++i) ourShape += (i ? "," : "") + std::to_string(ours[k].shape()[i]);
        EXPECT_EQ(ourShape, shape) << cases[k].name;
        for(std::size_t i = 0; i < ours[k].size(); ++i) {
            std::string word;
            fields >> word;
            ASSERT_EQ(bitsOf(ours[k].data()[i]), static_cast<std::uint32_t>(std::stoul(word, nullptr, 16))) << cases[k].name << " element " << i;
        }
    }
}

TEST(NNData, StorageOrderChangesThatCannotMatchAreRefused) {
    struct Case {
        const char* why;
        Order from;
        std::vector<std::size_t> shape;
        Order to;
        const char* message;
    };
    const Case cases[] = {
        {"a dropped axis must have size 1", Order::NCHW, {2, 3, 4, 5}, Order::CHW, "Cannot change storage order. Squeeze dimension is not 1"},
        {"same rank, letter missing", Order::C, {3}, Order::W, "Cannot change storage order. Dimension not found [Permute]"},
        {"fewer dims, source letter missing", Order::NC, {1, 3}, Order::CHW, "Cannot change storage order. Dimension not found [Expand and Permute]"},
        {"more dims, target letter missing", Order::NC, {1, 1}, Order::W, "Cannot change storage order. Dimension not found [Squeeze and Permute]"},
    };
    for(const auto& c : cases) {
        xt::xarray<float> a = xt::xarray<float>::from_shape(c.shape);
        try {
            changeStorageOrder(a, c.from, c.to);
            ADD_FAILURE() << c.why;
        } catch(const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.why;
        }
    }
    xt::xarray<float> b = xt::xarray<float>::from_shape({1, 2, 3});
    convertStorageOrder(b, Order::CHW, Order::HWC);
    EXPECT_EQ(b.shape()[0], 2U);
    EXPECT_EQ(b.shape()[2], 1U);
}

TEST(NNData, ProtobufHooksReachTheConverters) {
    NNData data;
    EXPECT_EQ(data.serializeSchema().schemaName, "zel.proto.nn_data.NNData");
    EXPECT_THROW(data.deserializeProto({1}), std::runtime_error) << "a lone tag byte is no message";
}

}  // namespace
}  // namespace zel
