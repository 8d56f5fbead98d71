// Tensor descriptions: storage-order checks, dimension and stride accessors, JSON and libnop forms.
#include <gtest/gtest.h>

#include <functional>

#include "data_support.hpp"
#include "zelvio/pipeline/datatype/TensorInfo.hpp"

namespace zel {
namespace {

using Order = TensorInfo::StorageOrder;

// Builds a description without validating it, so tests can also make malformed ones. An empty
// `strides` means "fill in 100, 101, ...", so a test that wants missing strides has to assign the
// field afterwards.
TensorInfo described(Order order, std::vector<std::uint32_t> dims, std::vector<std::uint32_t> strides = {}) {
    TensorInfo info;
    info.order = order;
    info.dims = std::move(dims);
    if(strides.empty()) {
        // The count comes from info.dims because `dims` has already been moved from. Three
        // dimensions give the strides 100, 101 and 102.
        for(std::size_t i = 0; i < info.dims.size(); ++i) strides.push_back(100 + static_cast<std::uint32_t>(i));
    }
    info.strides = std::move(strides);
    return info;
}

TEST(TensorInfo, AccessorsFollowTheOrderDigits) {
    struct Case {
        const char* why;
        TensorInfo info;
        std::uint32_t channels, height, width;
        // Zero is expected, for size and stride alike, when the order has no such axis.
        std::uint32_t channelStride, heightStride, widthStride;
    };
    // Strides are 100 + position, so each stride names the position it was read from.
    const Case cases[] = {
        {"NCHW", described(Order::NCHW, {1, 3, 224, 320}), 3, 224, 320, 101, 102, 103},
        {"NHWC has C last", described(Order::NHWC, {1, 480, 640, 3}), 3, 480, 640, 103, 101, 102},
        {"NHCW", described(Order::NHCW, {1, 4, 5, 6}), 5, 4, 6, 102, 101, 103},
        {"WHC starts with W", described(Order::WHC, {640, 480, 3}), 3, 480, 640, 102, 101, 100},
        {"HCW has W at position 2", described(Order::HCW, {4, 5, 6}), 5, 4, 6, 101, 100, 102},
        {"WCH has H at position 2", described(Order::WCH, {4, 5, 6}), 5, 6, 4, 101, 102, 100},
        {"CWH has H at position 2", described(Order::CWH, {4, 5, 6}), 4, 6, 5, 100, 102, 101},
        {"HWC", described(Order::HWC, {4, 5, 6}), 6, 4, 5, 102, 100, 101},
        {"CHW with an extra dimension ignores it", described(Order::CHW, {3, 10, 20, 7}), 3, 10, 20, 100, 101, 102},
        {"NC has no H or W", described(Order::NC, {2, 9}), 9, 0, 0, 101, 0, 0},
        {"CN", described(Order::CN, {9, 2}), 9, 0, 0, 100, 0, 0},
        {"W alone", described(Order::W, {5}), 0, 0, 5, 0, 0, 100},
        {"H alone", described(Order::H, {5}), 0, 5, 0, 0, 100, 0},
        {"C alone", described(Order::C, {5}), 5, 0, 0, 100, 0, 0},
    };
    // For WHC with {640, 480, 3}, W is at position 0, H at 1 and C at 2, so the channels read 3
    // with stride 102 and the width reads 640 with stride 100. Because strides differ by position,
    // reading the wrong one cannot pass by chance.
    for(const auto& c : cases) {
        EXPECT_NO_THROW(c.info.validateStorageOrder()) << c.why;
        EXPECT_EQ(c.info.getChannels(), c.channels) << c.why;
        EXPECT_EQ(c.info.getHeight(), c.height) << c.why;
        EXPECT_EQ(c.info.getWidth(), c.width) << c.why;
        EXPECT_EQ(c.info.getChannelStride(), c.channelStride) << c.why;
        EXPECT_EQ(c.info.getHeightStride(), c.heightStride) << c.why;
        EXPECT_EQ(c.info.getWidthStride(), c.widthStride) << c.why;
    }
}

TEST(TensorInfo, EveryAccessorChecksTheOrderFirst) {
    struct Case {
        const char* why;
        TensorInfo info;
        const char* message;
    };
    // Five dimensions are enough for any order in these tests, so the order value itself is the
    // one thing left to refuse.
    TensorInfo invalid = described(Order::NCHW, {1, 2, 3, 4, 5});
    invalid.order = static_cast<Order>(0);
    TensorInfo mismatched = described(Order::W, {5});
    // Validation counts the entries of dims. There is one, which is enough for W, so the
    // contradicting 9 changes nothing and getWidth returns 5 at the end.
    mismatched.numDimensions = 9;  // never consulted
    const Case cases[] = {
        {"default: NCHW without dims", TensorInfo{}, "Not enough dimensions (needs at least 4) for the storage order in TensorInfo"},
        {"order 0 is not an order", invalid, "Invalid storage order type in TensorInfo"},
        {"three-letter order with two dims", described(Order::CHW, {3, 4}), "Not enough dimensions (needs at least 3) for the storage order in TensorInfo"},
        {"NC with one dim", described(Order::NC, {3}), "Not enough dimensions (needs at least 2) for the storage order in TensorInfo"},
        {"W without dims", described(Order::W, {}), "Not enough dimensions (needs at least 1) for the storage order in TensorInfo"},
    };
    for(const auto& c : cases) {
        // Wrapping the calls as void functions lets one loop run the validator and the six
        // accessors, whose return values are dropped. The lambdas capture `c` by reference and are
        // used within the same iteration.
        const std::function<void()> calls[] = {[&] { c.info.validateStorageOrder(); },  [&] { c.info.getChannels(); },
                                               [&] { c.info.getWidth(); },              [&] { c.info.getHeight(); },
                                               [&] { c.info.getChannelStride(); },      [&] { c.info.getWidthStride(); },
                                               [&] { c.info.getHeightStride(); }};
        for(const auto& call : calls) {
            try {
                call();
                ADD_FAILURE() << c.why << ": no error";
            } catch(const std::runtime_error& e) {
                // The same text is required from all seven calls, which shows that the accessors
                // report the validator's error before they touch dims or strides.
                EXPECT_STREQ(e.what(), c.message) << c.why;
            }
        }
    }
    EXPECT_EQ(mismatched.getWidth(), 5U);
}

TEST(TensorInfo, MissingStrideIsRefusedNotReadPastTheEnd) {
    TensorInfo info = described(Order::CHW, {3, 4, 5});
    // One stride for three dimensions: C is at position 0 and reads 10, while W is at position 2,
    // which does not exist, and must throw. The order check passes because it looks at dims, not
    // at strides.
    info.strides = {10};
    EXPECT_EQ(info.getChannelStride(), 10U);
    EXPECT_THROW(info.getWidthStride(), std::runtime_error);
    EXPECT_EQ(info.getWidth(), 5U);  // dims are complete
}

TEST(TensorInfo, JsonForm) {
    nlohmann::json j = TensorInfo{};
    // The order is written as its number: 17185 is 0x4321, with the digits N = 4, C = 3, H = 2 and
    // W = 1 from the outermost axis inwards. A default description is therefore NCHW.
    EXPECT_EQ(j, nlohmann::json::parse(R"({"order":17185,"dataType":0,"numDimensions":0,"dims":[],"strides":[],"name":"",
        "offset":0,"quantization":false,"qpScale":1.0,"qpZp":0.0})"));
    // The JSON library treats 1 and 1.0 as equal, so the comparison above cannot tell integers
    // from floats. These checks pin the number kinds separately.
    EXPECT_TRUE(j["order"].is_number_integer());
    EXPECT_TRUE(j["qpScale"].is_number_float());
    EXPECT_TRUE(j["offset"].is_number_unsigned());

    TensorInfo info;
    info.order = Order::NHWC;
    info.dataType = TensorInfo::DataType::I8;
    info.dims = {1, 2};
    info.name = "out";
    info.qpScale = 0.5f;
    j = info;
    // 16915 is 0x4213, the same axis digits in the order N, H, W, C.
    EXPECT_EQ(j["order"], 16915);
    EXPECT_EQ(j["dataType"], 4);
    EXPECT_EQ(j["dims"], nlohmann::json::array({1, 2}));
    EXPECT_EQ(j["name"], "out");
    // 0.5 is exact in binary, so widening the float to double loses nothing and an exact
    // comparison works.
    EXPECT_EQ(j["qpScale"].get<double>(), 0.5);
}

TEST(TensorInfo, LinkFormHasTenMembersInFieldOrder) {
    TensorInfo info;
    info.order = Order::CHW;
    info.dataType = TensorInfo::DataType::FP32;
    info.numDimensions = 2;
    info.dims = {2, 3};
    // Strides count bytes: an FP32 element takes 4, and a row of three takes 3 * 4 = 12.
    info.strides = {12, 4};
    info.name = "a";
    info.offset = 64;
    info.quantization = true;
    const auto bytes = utility::serializeNop(info);
    // order 0x321 as int16, FP32 = 3, numDimensions 2, dims and strides as binary blocks of uint32,
    // name, offset 64, quantization true, scale 1.0, zero point 0.0.
    EXPECT_EQ(test::hex(bytes),
              "B9 0A 85 21 03 03 02 BC 08 02 00 00 00 03 00 00 00 BC 08 0C 00 00 00 04 00 00 00 BD 01 61 40 01 88 00 00 80 3F 88 00 00 00 00");
    // Reading the bytes back checks the decoder against the same form; the order also has to
    // return from its int16 number to the enum value.
    TensorInfo back;
    utility::deserializeNop(bytes, back);
    EXPECT_EQ(back.dims, info.dims);
    EXPECT_EQ(back.order, Order::CHW);
}

}  // namespace
}  // namespace zel
