// Segmentation masks: arg-max against OpenCV's cv::reduceArgMax and numpy's argmax (both keep the
// lowest index on ties), the start value and raw threshold of every data type, the step sampling, the
// background channel, the payload extent check and the step refusals.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <thread>

#include <opencv2/core.hpp>

#include "betautil/NumpyOracle.hpp"
#include "parsers/ParserFixtures.hpp"
#include "pipeline/node/host/segmentation/SegmentationParserUtils.hpp"

namespace {

using namespace zel::test;
namespace seg = zel::utilities::SegmentationParserUtils;

// Copies the bytes into a vector of their own, so the result stays usable after the mask it came
// from is gone, as it must when compute returns.
std::vector<std::uint8_t> maskBytes(const zel::SegmentationMask& mask) {
    const auto data = mask.getData();
    return {data.begin(), data.end()};
}

// Runs the decoder with a new mask and configuration on the first tensor, so the message must hold
// at least one. What the decoder throws passes through to the caller, which the refusal tests rely
// on; its log lines are dropped.
std::vector<std::uint8_t> compute(const zel::NNData& message, float threshold, std::uint32_t step = 1, bool background = false) {
    zel::SegmentationParserConfig config;
    config.setConfidenceThreshold(threshold);
    config.setStepSize(step);
    zel::SegmentationMask mask;
    CapturingLogger log;
    seg::computeSegmentationMask(mask, message, message.tensors.front(), config, background, log.logger);
    return maskBytes(mask);
}

// Scores on a coarse grid so that ties happen often.
cv::Mat randomScores(int classes, int rows, int columns, unsigned seed) {
    std::mt19937 random(seed);
    // Twelve levels from 1/16 to 12/16 are exact in FP32 and in FP16, so a tie stays a tie after
    // conversion to half precision. With 21 classes some scores at a pixel must repeat.
    std::uniform_int_distribution<int> level(1, 12);
    cv::Mat scores(3, std::vector<int>{classes, rows, columns}.data(), CV_32F);
    for(auto it = scores.begin<float>(); it != scores.end<float>(); ++it) *it = static_cast<float>(level(random)) / 16.0f;
    return scores;
}

TEST(SegmentationMask, ArgMaxAgreesWithOpenCv) {
    // Three different sizes, so swapped rows, columns or classes cannot give the right result by
    // luck. The mask has 37 * 53 = 1961 pixels.
    const int classes = 21, rows = 37, columns = 53;
    const cv::Mat scores = randomScores(classes, rows, columns, 5);
    // OpenCV's arg-max over the class axis of a classes x (rows * columns) view.
    cv::Mat flat = scores.reshape(1, classes);
    cv::Mat expected;
    // Reducing along axis 0 leaves one row of 32-bit integers, one per pixel in row-major order,
    // hence expected.at<int>(0, p) below with p = r * columns + x.
    cv::reduceArgMax(flat, expected, 0);
    const struct {
        const char* reason;
        Order order;
        Type type;
    } cases[] = {
        {"planar float, class-major scan", Order::CHW, Type::FP32},
        {"interleaved float, pixel-major scan", Order::HWC, Type::FP32},
        {"batched interleaved", Order::NHWC, Type::FP32},
        {"half precision, class-major scan", Order::CHW, Type::FP16},
        {"half precision interleaved", Order::HWC, Type::FP16},
    };
    for(const auto& row : cases) {
        SCOPED_TRACE(row.reason);
        MessageBuilder builder(7);
        // Dimensions follow the letters of the order, outermost first. NHWC starts from the
        // interleaved list and gets its batch of 1 put in front, giving {1, 37, 53, 21}.
        std::vector<std::uint32_t> dims = row.order == Order::CHW ? std::vector<std::uint32_t>{classes, rows, columns}
                                                                   : std::vector<std::uint32_t>{rows, columns, classes};
        if(row.order == Order::NHWC) dims.insert(dims.begin(), 1);
        builder.add({"scores", row.order, row.type, dims, 4}, [&](int c, int r, int x) { return scores.at<float>(c, r, x); });
        // OpenCV knows no threshold, so none may act here. Every score is at least 1/16, above the
        // start value of both types, so each pixel gets a class and 255 never appears.
        const auto mask = compute(*builder.make(), -1.0f);
        // The size has to hold before the loop, which indexes the mask by every expected pixel.
        ASSERT_EQ(mask.size(), static_cast<std::size_t>(rows * columns));
        for(int p = 0; p < rows * columns; ++p) ASSERT_EQ(mask[static_cast<std::size_t>(p)], expected.at<int>(0, p)) << "pixel " << p;
    }
}

TEST(SegmentationMask, QuantisedThresholdAndStepAgreeWithNumpy) {
    // Both sizes are odd on purpose of the step: at step 2 the mask is 11 / 2 = 5 rows by 9 / 2 =
    // 4 columns, and the last sampled row and column are left out.
    const int classes = 5, rows = 11, columns = 9;
    std::mt19937 random(9);
    std::uniform_int_distribution<int> level(0, 255);
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(classes * rows * columns));
    for(auto& v : raw) v = static_cast<std::uint8_t>(level(random));
    MessageBuilder builder;
    // Raw bytes as they stand: scale 1 here, the descriptor below carries the real scale.
    auto info = builder.add({"scores", Order::HWC, Type::U8F, {rows, columns, classes}}, [&](int c, int r, int x) {
        // The same row, column, channel layout that the script's reshape assumes; a change to one
        // needs the same change in the other.
        return static_cast<float>(raw[static_cast<std::size_t>((r * columns + x) * classes + c)]);
    });
    auto message = builder.make();
    // Set only after the bytes are written, so they are not quantised again. Threshold 0.5 divided
    // by 1/255 is about 127.5 and truncates to raw 127: a byte of 128 takes a pixel, 127 does not.
    message->tensors.front().qpScale = 1.0f / 255.0f;
    const auto mask = compute(*message, 0.5f, 2);
    // The slice [::2, ::2] alone would give 6 x 5 samples for 11 x 9, one more each way than the
    // mask has, so a second slice cuts it to 5 x 4. The comparison with t is strict, and the
    // values are printed in hexadecimal for parseHexWords.
    std::ostringstream script;
    script << "import sys, numpy as np\n"
              "a = np.frombuffer(open(sys.argv[1], 'rb').read(), dtype=np.uint8).reshape("
           << rows << ", " << columns << ", " << classes
           << ")[::2, ::2][:" << rows / 2 << ", :" << columns / 2
           << "]\n"
              "t = int(np.float32(0.5) / np.float32(1.0 / 255.0))\n"
              "m = np.where(a.max(axis=2) > t, a.argmax(axis=2), 255)\n"
              "print(' '.join('%x' % v for v in m.flatten()))\n";
    const auto words = parseHexWords(runPython(script.str(), raw));
    ASSERT_EQ(words.size(), mask.size());
    for(std::size_t p = 0; p < mask.size(); ++p) EXPECT_EQ(mask[p], words[p]) << "pixel " << p;
}

TEST(SegmentationMask, StartValuesAndRawThresholdsByType) {
    struct Case {
        const char* reason;
        Type type;
        float scale;
        float threshold;
        std::vector<float> classValues;  // one pixel
        // The single mask byte: the index of the winning channel, or 255 when no value exceeds the
        // start value.
        std::uint8_t expected;
    };
    // A worked case: U16F with threshold 100 and scale 0.5 compares against raw 100 / 0.5 = 200,
    // so 200 fails and 201 in channel 1 wins. In the NaN case each comparison with NaN is false,
    // which leaves 0.5 in channel 1 as the one value to beat the start of 0.
    const std::vector<Case> cases = {
        {"FP32 without threshold starts at 0: all negative stays empty", Type::FP32, 1, -1, {-3, -2, -5}, 255},
        {"FP16 without threshold starts at -inf: all negative takes the arg-max", Type::FP16, 1, -1, {-3, -2, -5}, 1},
        {"any negative threshold behaves like -1", Type::FP16, 1, -7.5f, {-3, -2, -5}, 1},
        {"I8 without threshold starts at -128", Type::I8, 1, -1, {-128, -128, -128}, 255},
        {"I8 just above -128 takes the pixel", Type::I8, 1, -1, {-128, -127, -128}, 1},
        {"INT without threshold starts at 0", Type::INT, 1, -1, {0, -4, 0}, 255},
        {"U8F threshold 0.5 at scale 1/255 is raw 127: 127 stays empty", Type::U8F, 1.0f / 255.0f, 0.5f, {127, 127, 0}, 255},
        {"U8F 128 beats raw 127", Type::U8F, 1.0f / 255.0f, 0.5f, {127, 128, 0}, 1},
        {"a value equal to the threshold does not take the pixel", Type::FP32, 1, 0.25f, {0.25f, 0.25f, 0.25f}, 255},
        {"ties keep the lowest channel", Type::FP64, 1, -1, {0.5f, 0.75f, 0.75f}, 1},
        {"U16F threshold in raw units", Type::U16F, 0.5f, 100, {200, 201, 0}, 1},
        {"a NaN never takes a pixel", Type::FP32, 1, -1, {std::nanf(""), 0.5f, std::nanf("")}, 1},
    };
    for(const auto& row : cases) {
        SCOPED_TRACE(row.reason);
        MessageBuilder builder;
        builder.add({"scores", Order::CHW, row.type, {3, 1, 1}}, [&](int c, int, int) { return row.classValues[static_cast<std::size_t>(c)]; });
        auto message = builder.make();
        // The class values above are raw units. The scale goes in after the message is made, so it
        // affects how the threshold is converted and not the stored values.
        message->tensors.front().qpScale = row.scale;
        EXPECT_EQ(compute(*message, row.threshold), std::vector<std::uint8_t>{row.expected});
    }
}

TEST(SegmentationMask, ChannelsBackgroundAndSteps) {
    // 256 channels: channel 255 writes 255, the same byte as no class; channel 254 writes 254.
    for(const int winner : {254, 255}) {
        MessageBuilder builder;
        builder.add({"scores", Order::CHW, Type::FP32, {256, 1, 1}}, [&](int c, int, int) { return c == winner ? 2.0f : 1.0f; });
        EXPECT_EQ(compute(*builder.make(), -1), std::vector<std::uint8_t>{static_cast<std::uint8_t>(winner)});
    }
    // With a background channel that beats every class: no class, not 0.
    MessageBuilder background;
    // The left pixel is won by channel 0, the background, and the right one by channel 2. The
    // latter writes 2, so turning the background on does not shift the class indices.
    background.add({"scores", Order::CHW, Type::FP32, {3, 1, 2}}, [](int c, int, int x) { return x == 0 ? (c == 0 ? 0.9f : 0.5f) : (c == 2 ? 0.9f : 0.5f); });
    EXPECT_EQ(compute(*background.make(), -1, 1, true), (std::vector<std::uint8_t>{255, 2}));
    // Step 2 on 5 x 5: a 2 x 2 mask from the samples at (0, 0), (2, 0), (0, 2) and (2, 2).
    MessageBuilder stepped;
    // Each sampled position has a class of its own: row 2, column 0 gives 1 * 3 + 0 = 3. Positions
    // off the step grid are all zero and would show as 255. Row 4 and column 4 lie on the grid but
    // hold classes 2, 5, 6, 7 and 8, which a 2 x 2 mask must not contain.
    stepped.add({"scores", Order::CHW, Type::FP32, {9, 5, 5}}, [](int c, int r, int x) { return c == (r / 2) * 3 + x / 2 && r % 2 == 0 && x % 2 == 0 ? 1.0f : 0.0f; });
    EXPECT_EQ(compute(*stepped.make(), -1, 2), (std::vector<std::uint8_t>{0, 1, 3, 4}));
    // A step wider than the tensor: an empty mask, nothing read.
    EXPECT_TRUE(compute(*stepped.make(), -1, 6).empty());
}

TEST(SegmentationMask, ALargeThenASmallMaskOnOneThread) {
    const cv::Mat large = randomScores(6, 64, 64, 1);
    const cv::Mat small = randomScores(6, 5, 7, 2);
    auto messageOf = [](const cv::Mat& scores) {
        MessageBuilder builder;
        builder.add({"scores", Order::CHW, Type::FP32, {static_cast<std::uint32_t>(scores.size[0]), static_cast<std::uint32_t>(scores.size[1]), static_cast<std::uint32_t>(scores.size[2])}},
                    [&](int c, int r, int x) { return scores.at<float>(c, r, x); });
        return builder.make();
    };
    std::vector<std::uint8_t> fresh;
    // A new thread gives a reference that no earlier call on the same thread can have touched. The
    // join comes before fresh is read and keeps the captured references valid.
    std::thread([&] { fresh = compute(*messageOf(small), 0.5f, 1, true); }).join();
    // The order matters: the 64 x 64 scores go first on this thread, so anything left over from
    // them would show in the 5 x 7 mask computed next.
    compute(*messageOf(large), 0.5f, 1, true);
    EXPECT_EQ(compute(*messageOf(small), 0.5f, 1, true), fresh);
}

TEST(SegmentationMask, RefusesWhatItCannotSample) {
    MessageBuilder builder;
    builder.add({"scores", Order::CHW, Type::FP32, {2, 4, 4}}, [](int, int, int) { return 1.0f; });
    auto message = builder.make();
    // As signed 32-bit numbers the two large steps are -2 and the lowest value, -2147483648.
    for(const std::uint32_t step : {0U, 0xFFFFFFFEU, 0x80000000U}) {
        SCOPED_TRACE(step);
        EXPECT_THROW(compute(*message, -1, step), std::runtime_error);
    }
    // -1 as an unsigned step is a stride past any tensor: an empty mask.
    EXPECT_TRUE(compute(*message, -1, 0xFFFFFFFFU).empty());

    // A descriptor whose last row reaches past the payload is refused before the mask is prepared.
    message->tensors.front().dims = {2, 9, 4};
    // The strides still describe 4 x 4 planes, 64, 16 and 4 bytes. Channel 1, row 8, column 3
    // therefore starts at 64 + 128 + 12 = 204 and ends at 208, past the 128 bytes there are.
    zel::SegmentationMask mask;
    // A size the tensor could not produce. If the decoder resized the mask before checking the
    // extent, the width would no longer be 3.
    mask.prepareMask(3, 3);
    zel::SegmentationParserConfig config;
    CapturingLogger log;
    EXPECT_THROW(seg::computeSegmentationMask(mask, *message, message->tensors.front(), config, false, log.logger), std::runtime_error);
    EXPECT_EQ(mask.getWidth(), 3U);
    EXPECT_THROW(seg::copySingleLayerMaskData(mask, *message, message->tensors.front(), config, log.logger), std::runtime_error);

    // Rows and columns that overlap: every index stays inside, yet 16 x 16 pixels cannot lie in 128 bytes.
    message->tensors.front().dims = {2, 16, 16};
    // The last index, (1, 15, 15), starts at 4 * 31 = 124 and ends exactly at 128, so a check of
    // the furthest byte alone would let this descriptor through.
    message->tensors.front().strides = {4, 4, 4};
    EXPECT_THROW(seg::computeSegmentationMask(mask, *message, message->tensors.front(), config, false, log.logger), std::runtime_error);
    EXPECT_EQ(mask.getWidth(), 3U);
}

TEST(SegmentationMask, UnsupportedTypeAndSingleLayer) {
    MessageBuilder builder;
    builder.add({"scores", Order::CHW, Type::FP32, {2, 2, 2}}, [](int, int, int) { return 1.0f; });
    auto message = builder.make();
    // A type the decoder does not handle is no refusal: nothing is thrown, the mask still gets its
    // 2 x 2 size, and every pixel holds 255.
    message->tensors.front().dataType = static_cast<Type>(7);
    zel::SegmentationMask mask;
    zel::SegmentationParserConfig config;
    CapturingLogger log;
    seg::computeSegmentationMask(mask, *message, message->tensors.front(), config, false, log.logger);
    EXPECT_EQ(maskBytes(mask), std::vector<std::uint8_t>(4, 255));
    // One line for the whole tensor, not one per pixel or channel.
    EXPECT_EQ(log.count("Unsupported data type for segmentation parsing: 7"), 1U);

    MessageBuilder single;
    // Class indices are clamped to a byte: -1 becomes 0 and 300 becomes 255, while 7 and 0 pass
    // unchanged.
    const std::vector<float> classes = {-1, 300, 7, 0};
    single.add({"classes", Order::CHW, Type::INT, {1, 2, 2}}, [&](int, int r, int x) { return classes[static_cast<std::size_t>(r * 2 + x)]; });
    auto singleMessage = single.make();
    // The mask still holds four bytes of 255 from the call above, so a pixel the copy skipped
    // would show.
    seg::copySingleLayerMaskData(mask, *singleMessage, singleMessage->tensors.front(), config, log.logger);
    EXPECT_EQ(maskBytes(mask), (std::vector<std::uint8_t>{0, 255, 7, 0}));
}

}  // namespace
