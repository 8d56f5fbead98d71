// The tensor viewer and the storage-order checks: the strides each order gives (values written by an
// independent writer that places every element by its dimension letters), the build refusals, the
// extent check over every index the dimensions allow, and exact reads at unaligned offsets.
#include <gtest/gtest.h>

#include <cstring>

#include "parsers/ParserFixtures.hpp"
#include "pipeline/node/host/detection/DetectionParserUtils.hpp"
#include "pipeline/node/host/detection/NNDataViewer.hpp"

namespace {

using namespace zel::test;
using zel::NNDataViewer;
using zel::TensorInfo;
namespace utils = zel::utilities::DetectionParserUtils;

// A value that names its position, exact in every type used below.
float valueAt(int c, int r, int x) {
    // Unique while r and x stay below 4. The largest value read in the layout test is at (2, 1,
    // 3): 32 + 4 + 3 = 39, which fits a signed byte and is exact in half precision.
    return static_cast<float>(c * 16 + r * 4 + x);
}

struct LayoutCase {
    const char* reason;
    Order order;
    Type type;
    // Listed in the order's own letters, outermost first, so the same tensor has different lists
    // under different orders.
    std::vector<std::uint32_t> dims;
    std::uint32_t padding;
};

TEST(TensorViewer, ReadsEveryOrderAndTypeWithPaddedStrides) {
    // Every case describes the same 3 channels, 2 rows and 4 columns, which lets the loops below
    // use fixed bounds. HWC writes it as {2, 4, 3}, WCH as {4, 3, 2}, and the batched orders add a
    // leading 1.
    const std::vector<LayoutCase> cases = {
        {"planar float, dense", Order::CHW, Type::FP32, {3, 2, 4}, 0},
        {"planar float, padded rows", Order::CHW, Type::FP32, {3, 2, 4}, 12},
        {"planar half, dense (rows convert in one pass)", Order::CHW, Type::FP16, {3, 2, 4}, 0},
        {"planar half, padded rows", Order::CHW, Type::FP16, {3, 2, 4}, 6},
        {"interleaved half, padded", Order::HWC, Type::FP16, {2, 4, 3}, 6},
        {"channel in the middle", Order::HCW, Type::U8F, {2, 3, 4}, 5},
        {"column-major planes", Order::CWH, Type::I8, {3, 4, 2}, 3},
        {"width outermost, channels inner", Order::WHC, Type::INT, {4, 2, 3}, 8},
        {"width outermost, rows inner", Order::WCH, Type::U16F, {4, 3, 2}, 2},
        {"batched interleaved", Order::NHWC, Type::FP16, {1, 2, 4, 3}, 4},
        {"batched planar, double", Order::NCHW, Type::FP64, {1, 3, 2, 4}, 8},
    };
    for(const auto& row : cases) {
        SCOPED_TRACE(row.reason);
        MessageBuilder builder(3);
        // The returned descriptor carries the strides the builder really used, padding included;
        // the viewer has to follow these and not products of the dimensions.
        const auto info = builder.add({"t", row.order, row.type, row.dims, row.padding}, valueAt);
        auto message = builder.make();
        CapturingLogger log;
        NNDataViewer viewer(info, message->data, log.logger);
        // Reads come only after a successful build, since that is where the strides and the extent
        // are checked.
        ASSERT_TRUE(viewer.build());
        for(int c = 0; c < 3; ++c) {
            for(int r = 0; r < 2; ++r) {
                for(int x = 0; x < 4; ++x) EXPECT_EQ(viewer.get(c, r, x), valueAt(c, r, x)) << c << "," << r << "," << x;
                // Filled with -1, a value valueAt never gives, so an element the row read leaves
                // unwritten is noticed.
                std::vector<float> rowValues(4, -1.0f);
                // The third argument is the number of columns to write, and the buffer must have
                // room for that many. The row read has to agree with the single reads in orders
                // where a row is not contiguous too.
                viewer.getRow(c, r, 4, rowValues.data());
                for(int x = 0; x < 4; ++x) EXPECT_EQ(rowValues[static_cast<std::size_t>(x)], valueAt(c, r, x)) << "row read " << c << "," << r << "," << x;
            }
        }
    }
}

TEST(TensorViewer, DequantisesAndConverts) {
    struct Case {
        const char* reason;
        Type type;
        std::vector<std::uint8_t> raw;
        float scale;
        float zeroPoint;
        float expected;
    };
    // One third has no exact half, so the expected value is this half widened back, not 1.0f /
    // 3.0f.
    const std::uint16_t halfOneThird = zel::NNData::fp32_to_fp16(1.0f / 3.0f);
    // The value is (raw - zero point) * scale: (20 - 10) * 0.5 = 5. Multi-byte values lie low byte
    // first, so 0x34, 0x12 reads as 0x1234 = 4660, and the half 0x0001 is the smallest subnormal,
    // 2 to the power -24.
    const std::vector<Case> cases = {
        {"unsigned byte with scale and zero point", Type::U8F, {20}, 0.5f, 10.0f, 5.0f},
        {"signed byte reads 0xFF as -1", Type::I8, {0xFF}, 1.0f, 0.0f, -1.0f},
        {"half precision widens exactly", Type::FP16, {static_cast<std::uint8_t>(halfOneThird & 0xFF), static_cast<std::uint8_t>(halfOneThird >> 8)}, 1.0f, 0.0f,
         zel::NNData::fp16_to_fp32(halfOneThird)},
        {"half subnormal", Type::FP16, {0x01, 0x00}, 1.0f, 0.0f, 5.9604644775390625e-08f},
        {"unsigned 16-bit", Type::U16F, {0x34, 0x12}, 1.0f, 0.0f, 4660.0f},
    };
    for(const auto& row : cases) {
        SCOPED_TRACE(row.reason);
        TensorInfo info;
        info.order = Order::CHW;
        info.dataType = row.type;
        info.dims = {1, 1, 1};
        // With a single element no stride is ever stepped over, but a zero stride would make the
        // build fail, so the element size stands in all three places.
        info.strides = {static_cast<std::uint32_t>(row.raw.size()), static_cast<std::uint32_t>(row.raw.size()), static_cast<std::uint32_t>(row.raw.size())};
        info.qpScale = row.scale;
        info.qpZp = row.zeroPoint;
        auto memory = std::make_shared<zel::VectorMemory>(row.raw);
        CapturingLogger log;
        NNDataViewer viewer(info, memory, log.logger);
        ASSERT_TRUE(viewer.build());
        EXPECT_EQ(viewer.get(0, 0, 0), row.expected);
        float rowValue = -1.0f;
        viewer.getRow(0, 0, 1, &rowValue);
        EXPECT_EQ(rowValue, row.expected) << "a row read dequantises as a single read does";
    }
}

// A float at an offset that is no multiple of 4 is read where it lies, not at the aligned position
// below it.
TEST(TensorViewer, ReadsAtTheExactByteOfAnUnalignedTensor) {
    // Three bytes of lead, then two floats at offsets 3 and 7. Rounding down to a multiple of 4
    // would read from 0 and 4 instead.
    std::vector<std::uint8_t> bytes(3 + 8, 0);
    const float first = 1.5f;
    const float second = -2.25f;
    std::memcpy(bytes.data() + 3, &first, 4);
    std::memcpy(bytes.data() + 7, &second, 4);
    TensorInfo info;
    info.order = Order::CHW;
    info.dataType = Type::FP32;
    info.dims = {1, 1, 2};
    // Channel and row strides span the one row of 8 bytes. The last float starts at 3 + 4 = 7 and
    // ends at 11, the exact size of the payload, so the build succeeds with no byte to spare.
    info.strides = {8, 8, 4};
    info.offset = 3;
    CapturingLogger log;
    NNDataViewer viewer(info, std::make_shared<zel::VectorMemory>(bytes), log.logger);
    ASSERT_TRUE(viewer.build());
    EXPECT_EQ(viewer.get(0, 0, 0), first);
    EXPECT_EQ(viewer.get(0, 0, 1), second);
    // The row read is checked apart from the single reads because it may convert a run of floats
    // at once, where alignment matters just as much.
    float rowValues[2] = {0.0f, 0.0f};
    viewer.getRow(0, 0, 2, rowValues);
    EXPECT_EQ(rowValues[0], first);
    EXPECT_EQ(rowValues[1], second);
}

TEST(TensorViewer, BuildRefusals) {
    struct Case {
        const char* reason;
        Order order;
        std::vector<std::uint32_t> dims;
        std::vector<std::uint32_t> strides;
        std::size_t payload;
        const char* message;
    };
    // The extent is the start of the last element plus its size: strides {16, 8, 4} give 16 + 8 +
    // 4 + 4 = 32, one more than 31. For the overlapping strides it is only 7 + 7 + 4 + 4 = 22, yet
    // 128 floats need 512 bytes. In the last case two strides of 2^31 add up to 2^32, which in 32
    // bits would wrap to 0 and leave a harmless looking 8.
    const std::vector<Case> cases = {
        {"one stride", Order::CHW, {1, 2, 2}, {16}, 64, "Number of strides: 1, expected: 2"},
        {"zero stride names the first two", Order::CHW, {1, 2, 2}, {0, 4, 1}, 64, "Strides are 0 4"},
        {"batch of two", Order::NCHW, {2, 1, 2, 2}, {32, 16, 8, 4}, 256, "NCHW is only supported in Detection Parser if N is 1. It is 2"},
        {"batch of two, interleaved", Order::NHWC, {2, 2, 2, 1}, {16, 8, 4, 4}, 256, "NHWC is only supported in Detection Parser if N is 1. It is 2"},
        {"three strides for four dimensions", Order::NCHW, {1, 1, 2, 2}, {16, 16, 8}, 256, "Invalid number of strides: 3, expected: 4"},
        {"NHCW cannot be viewed", Order::NHCW, {1, 2, 1, 2}, {16, 8, 8, 4}, 256, "Storage order not supported in NNDataViewer"},
        {"one dimension", Order::CHW, {4}, {4, 4}, 64, "expected to be at least 2. It is 1"},
        {"payload one byte short", Order::CHW, {2, 2, 2}, {16, 8, 4}, 31, "Tensor size: 32, Tensor offset: 0, Data type size: 4, Data size: 31"},
        // First stride times first dimension (2 x 8 = 16) fits the payload, yet element (1, 1, 3)
        // lies at 8 + 12 + 12 = 32: every index is checked, not just the first dimension.
        {"a row stride larger than the plane", Order::CHW, {2, 2, 4}, {8, 12, 4}, 24, "Tensor size: 36"},
        // Offsets and strides near 2^32 must not wrap around into a small payload.
        // Overlapping strides keep every index inside 32 bytes, but 128 elements cannot lie in them.
        {"overlapping strides", Order::CHW, {8, 8, 2}, {1, 1, 4}, 32, "does not fit a payload of 32 bytes"},
        {"strides that would wrap in 32 bits", Order::CHW, {2, 2, 2}, {0x80000000U, 0x80000000U, 4}, 64, "Underlying data does not hold enough data"},
    };
    for(const auto& row : cases) {
        SCOPED_TRACE(row.reason);
        TensorInfo info;
        info.order = row.order;
        info.dataType = Type::FP32;
        info.dims = row.dims;
        info.strides = row.strides;
        CapturingLogger log;
        // Built from a size, not from bytes: these cases are decided by the descriptor and the
        // payload length, and the contents never matter.
        NNDataViewer viewer(info, std::make_shared<zel::VectorMemory>(row.payload), log.logger);
        EXPECT_FALSE(viewer.build());
        // The fallback text guards the failure message, as back() on an empty list of lines is
        // undefined.
        EXPECT_EQ(log.count(row.message), 1U) << (log.lines().empty() ? std::string("no line") : log.lines().back());
        // The build stops at its first refusal, so a descriptor with several faults still logs a
        // single line.
        EXPECT_EQ(log.lines().size(), 1U);
    }
    // An exactly sized payload passes.
    TensorInfo exact;
    exact.order = Order::CHW;
    exact.dataType = Type::FP32;
    exact.dims = {2, 2, 2};
    // The last element starts at 16 + 8 + 4 = 28 and ends at 32, so the limit itself is allowed.
    exact.strides = {16, 8, 4};
    CapturingLogger log;
    NNDataViewer viewer(exact, std::make_shared<zel::VectorMemory>(std::size_t{32}), log.logger);
    EXPECT_TRUE(viewer.build());
}

TEST(TensorOrder, ChecksAndRepairs) {
    struct Case {
        const char* reason;
        Order declared;
        std::vector<std::uint32_t> dims;
        // The channel count the network should have; the check looks for the dimension equal to
        // it.
        unsigned expected;
        bool valid;
        // The order the descriptor holds after the call. It differs from the declared one only
        // when a repair was made; a refused descriptor keeps what it had.
        Order after;
        std::size_t logLines;
    };
    // A repair relabels the dimensions and moves no data: {20, 85, 20} declared HWC has its 85 in
    // the middle, so it becomes HCW. A wrong number of dimensions or an unread order is logged,
    // while a channel count found nowhere is left to the caller without a line. WHC is refused
    // even though its last dimension is 85.
    const std::vector<Case> cases = {
        {"declared channels fit", Order::CHW, {85, 20, 20}, 85, true, Order::CHW, 0},
        {"HWC whose first dimension is the channels", Order::HWC, {85, 20, 20}, 85, true, Order::CHW, 0},
        {"HWC whose middle dimension is the channels", Order::HWC, {20, 85, 20}, 85, true, Order::HCW, 0},
        {"no dimension fits: silent", Order::HWC, {20, 20, 20}, 85, false, Order::HWC, 0},
        {"four dimensions under a three-letter order", Order::CHW, {1, 85, 20, 20}, 85, false, Order::CHW, 1},
        {"NHWC repaired to NCHW", Order::NHWC, {1, 85, 20, 20}, 85, true, Order::NCHW, 0},
        {"NCHW repaired to NHWC", Order::NCHW, {1, 20, 20, 85}, 85, true, Order::NHWC, 0},
        {"NCHW repaired to NHCW", Order::NCHW, {1, 20, 85, 21}, 85, true, Order::NHCW, 0},
        {"three dimensions under a four-letter order", Order::NCHW, {85, 20, 20}, 85, false, Order::NCHW, 1},
        {"an order the parser does not read", Order::WHC, {20, 20, 85}, 85, false, Order::WHC, 1},
    };
    for(const auto& row : cases) {
        SCOPED_TRACE(row.reason);
        TensorInfo info;
        info.order = row.declared;
        info.dims = row.dims;
        CapturingLogger log;
        // The call may rewrite info.order in place, so the order is compared only afterwards.
        EXPECT_EQ(utils::isTensorOrderValid(info, row.expected, log.logger), row.valid);
        EXPECT_EQ(info.order, row.after);
        EXPECT_EQ(log.lines().size(), row.logLines);
    }
}

TEST(LayerNames, ChosenByKeywordAndSortedByName) {
    MessageBuilder builder;
    for(const char* name : {"output2_yolo", "output10_yolo", "output1_yolo", "protos", "output1_masks"}) builder.add({name, Order::CHW, Type::FP32, {1, 1, 1}}, valueAt);
    auto message = builder.make();
    // Names sort as plain text, not by number: output10_yolo comes before output1_yolo because '0'
    // sorts below '_'. Code that pairs layers with strides by position has to expect this.
    EXPECT_EQ(utils::resolveLayerNames(*message, {}, "_yolo"), (std::vector<std::string>{"output10_yolo", "output1_yolo", "output2_yolo"}));
    // Names given by the caller are filtered and sorted too, so "x" is dropped. They are not
    // looked up in the message, which has neither a_yolo nor b_yolo.
    EXPECT_EQ(utils::resolveLayerNames(*message, {"b_yolo", "a_yolo", "x"}, "_yolo"), (std::vector<std::string>{"a_yolo", "b_yolo"}));
    EXPECT_EQ(utils::resolveLayerNames(*message, {}, "").size(), 5U);
    // The keyword needs to be only a part of the name: "proto" finds protos.
    EXPECT_EQ(utils::resolveLayerNames(*message, {}, "proto"), (std::vector<std::string>{"protos"}));
}

}  // namespace
