// The YOLO decoding families and SSD rows. Each family's tensors are built by inverting its formulas
// from known boxes, in several data types and layouts with padded strides; the decoded boxes must come
// back. A small numpy decoder, written from the published formulas and reading the raw payload through
// its own strides, checks the decoder on the same bytes (python3-numpy).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "betautil/NumpyOracle.hpp"
#include "parsers/ParserFixtures.hpp"
#include "pipeline/node/host/detection/DetectionParserUtils.hpp"

namespace {

using namespace zel::test;
namespace utils = zel::utilities::DetectionParserUtils;
using zel::YoloDecodingFamily;

// The image is square and both strides divide it, so the grids come out whole: 128 / 8 = 16 cells
// and 128 / 16 = 8 cells per side. The checks multiply normalised corners by this value to get
// back to pixels.
constexpr unsigned Image = 128;
constexpr int Classes = 3;

// Corners are pixels of the 128 x 128 image, and the label must stay below Classes because
// encode() uses it as an index into the class channels.
struct Box {
    float left, top, right, bottom;
    float score;
    int label;
};

// An object placed in one cell (or anchor) of one layer.
struct Placed {
    // Index into the strides {8, 16} set by build(), so layer 0 has 16 x 16 cells and layer 1 has
    // 8 x 8.
    int layer;
    // The cell must contain the box centre: v3AB takes the logit of the centre's offset within the
    // cell, which is finite only strictly between 0 and 1.
    int row;
    int column;
    // Families without anchors ignore this index. For the others it picks both the channel block
    // and the anchor size the box is divided by.
    int anchor;
    Box box;
};

// Inverse of the sigmoid, for p strictly between 0 and 1; at either end the result is infinite.
// For example p = 0.75 gives ln 3, about 1.0986, and the sigmoid of that is 0.75 again.
float logit(float p) {
    return std::log(p / (1.0f - p));
}

// The raw channel values of one cell or anchor that decode to `box` under the family's formulas.
std::vector<float> encode(YoloDecodingFamily family, const Placed& p, float stride, const std::vector<float>& anchor) {
    // Centre and size serve the families that store them; TLBR and YOLO26 work from the corners.
    // The first object gives cx = 38, cy = 29, w = 16 and h = 14, the numbers used in the examples
    // below.
    const float cx = (p.box.left + p.box.right) / 2.0f;
    const float cy = (p.box.top + p.box.bottom) / 2.0f;
    const float w = p.box.right - p.box.left;
    const float h = p.box.bottom - p.box.top;
    const auto x = static_cast<float>(p.column);
    const auto y = static_cast<float>(p.row);
    std::vector<float> v(5 + Classes, 0.0f);
    switch(family) {
        case YoloDecodingFamily::TLBR:
            // Distances from the cell's middle to the four edges, in cells. The first object sits
            // in column 4, row 3 at stride 8: left is 4.5 - 30/8 = 0.75, top 3.5 - 22/8 = 0.75,
            // right 46/8 - 4.5 = 1.25 and bottom 36/8 - 3.5 = 1.0.
            v = {x + 0.5f - p.box.left / stride, y + 0.5f - p.box.top / stride, p.box.right / stride - x - 0.5f, p.box.bottom / stride - y - 0.5f, 1.0f};
            break;
        case YoloDecodingFamily::R1AF:
            // The centre is an offset from the cell's corner and the size a logarithm in cells.
            // The first object gives 38/8 - 4 = 0.75, 29/8 - 3 = 0.625, ln(16/8) and ln(14/8); the
            // two logarithms have no exact binary form.
            v = {cx / stride - x, cy / stride - y, std::log(w / stride), std::log(h / stride), 1.0f};
            break;
        case YoloDecodingFamily::v5AB:
            // Inverts centre = (2v - 0.5 + cell) * stride and size = 4 * v^2 * anchor. The first
            // object gives (0.75 + 0.5) / 2 = 0.625 and (0.625 + 0.5) / 2 = 0.5625. Since each
            // object is exactly as large as its anchor, both roots are sqrt(1/4) = 0.5, which is
            // why this family can count as exact despite the square root.
            v = {(cx / stride - x + 0.5f) / 2.0f, (cy / stride - y + 0.5f) / 2.0f, std::sqrt(w / (4.0f * anchor[0])), std::sqrt(h / (4.0f * anchor[1])), 1.0f};
            break;
        case YoloDecodingFamily::v3AB:
            // The sizes become ln(1) = 0 because the objects match their anchors, so the rounding
            // here comes from the logits of the centre. An objectness of 6 is a logit too: its
            // sigmoid is about 0.9975, not 1, and the class score has to make up for that.
            v = {logit(cx / stride - x), logit(cy / stride - y), std::log(w / anchor[0]), std::log(h / anchor[1]), 6.0f};
            break;
        case YoloDecodingFamily::YOLO26:
            // The corners are stored in pixels as they are, so neither the stride nor the anchor
            // is read and callers may pass any value for them.
            v = {p.box.left, p.box.top, p.box.right, p.box.bottom, 1.0f};
            break;
    }
    // The assignments above replaced the vector with one of five values. Growing it back to eight
    // adds the zeroed class channels; without this the class write below would land past the end.
    v.resize(5 + Classes, 0.0f);
    // v3AB scores sigma(class logit) x sigma(objectness); the others take the class value as it is.
    v[5 + p.box.label] = family == YoloDecodingFamily::v3AB ? logit(p.box.score / (1.0f / (1.0f + std::exp(-6.0f)))) : p.box.score;
    return v;
}

struct Layout {
    const char* name;
    Order order;
    Type type;
    // A stored value q stands for (q - zeroPoint) * scale. With 1/16 and 128 the offset 0.75 is
    // stored as 140, and a byte covers -8 to 7.9375, wide enough for the objectness logits of -6
    // and 6.
    float scale;
    float zeroPoint;
    // Nonzero padding separates the strides from the packed sizes, so a reader that works out
    // positions from the dimensions alone would pick up wrong values.
    std::uint32_t padding;
    /// Largest error of a decoded corner in pixels.
    float tolerance;
};

// Arranges one layer's sizes in the order the layout names; the four-dimensional forms get a
// leading batch of 1. For 8 channels on a 16 x 16 grid, HWC gives {16, 16, 8} and NCHW gives {1,
// 8, 16, 16}.
std::vector<std::uint32_t> dimsOf(Order order, std::uint32_t c, std::uint32_t h, std::uint32_t w) {
    switch(order) {
        case Order::CHW:
            return {c, h, w};
        case Order::HWC:
            return {h, w, c};
        case Order::NCHW:
            return {1, c, h, w};
        case Order::NHWC:
            return {1, h, w, c};
        // Orders not named above are treated as CHW. The layouts in this file use just the four
        // named ones.
        default:
            return {c, h, w};
    }
}

struct Family {
    YoloDecodingFamily family;
    const char* name;
    // Decides whether a layer holds two blocks of eight channels, one per anchor, or a single
    // block, and whether anchor sizes are put into the properties.
    bool anchors;
    /// Whether the formulas pass through exp/log, so the stored values are rounded.
    bool logarithmic;
};

// Objects chosen so that every offset is a multiple of 1/16 of a cell: exact in half precision and in
// bytes of scale 1/16, so the linear families come back exactly.
const std::vector<Placed> Objects = {
    {0, 3, 4, 0, {30.0f, 22.0f, 46.0f, 36.0f, 0.875f, 1}},
    {0, 10, 12, 1, {90.0f, 78.0f, 108.0f, 92.0f, 0.75f, 2}},
    {1, 2, 6, 0, {88.0f, 28.0f, 120.0f, 52.0f, 0.625f, 0}},
};

// Keeps together what one decoding run needs. The tensor descriptors are in layer order, so
// layers[k] belongs to strides[k]; numpyDecode() relies on that pairing.
struct Built {
    std::shared_ptr<zel::NNData> message;
    zel::DetectionParserProperties properties;
    std::vector<zel::TensorInfo> layers;
};

// Makes a two-layer message holding the known objects and the settings that decode it. Tests that
// need a failure change the result afterwards, so what is built here has to stay valid.
Built build(const Family& family, const Layout& layout) {
    Built built;
    auto& options = built.properties.parser;
    options.classes = Classes;
    options.coordinates = 4;
    options.confidenceThreshold = 0.5f;
    options.iouThreshold = 0.5f;
    options.strides = {8, 16};
    // The sizes equal those of the objects placed on them: 16 x 14 and 18 x 14 on the first layer,
    // 32 x 24 on the second. The same numbers stand as text in the script of numpyDecode(), so a
    // change here must be made there as well.
    const std::vector<std::vector<std::vector<float>>> anchors = {{{16.0f, 14.0f}, {18.0f, 14.0f}}, {{32.0f, 24.0f}, {40.0f, 30.0f}}};
    if(family.anchors) options.anchorsV2 = anchors;
    const int anchorCount = family.anchors ? 2 : 1;
    // Both layers go through one builder and so share one payload; where each starts is known from
    // the descriptor that add() returns.
    MessageBuilder builder(5);
    for(int layer = 0; layer < 2; ++layer) {
        const auto stride = static_cast<float>(options.strides[static_cast<std::size_t>(layer)]);
        const auto grid = static_cast<std::uint32_t>(Image / options.strides[static_cast<std::size_t>(layer)]);
        // Four box values, the objectness and three classes make 8 channels, or 16 with two
        // anchors.
        const auto channels = static_cast<std::uint32_t>((5 + Classes) * anchorCount);
        // The names come out as output1_yolo and output2_yolo. The test of a rejected layer
        // expects the second one in its log line.
        const std::string name = "output" + std::to_string(layer + 1) + "_yolo";
        // Gives the real value for a channel, row and column; the builder stores it in the
        // layout's type. Cells without an object get 0.25 for box and class values, and for v3AB
        // an objectness of -6, whose sigmoid is about 0.0025.
        auto values = [&](int c, int r, int x) {
            // The anchor blocks follow one another along the channel axis: channel 12 is 12 / 8 =
            // 1, the second anchor, and 12 % 8 = 4, its objectness.
            const int anchor = c / (5 + Classes);
            for(const auto& p : Objects) {
                // Without anchors the block index is 0 throughout, yet the second object carries
                // anchor 1. The last condition lets it match anyway; otherwise these families
                // would lose that object.
                if(p.layer == layer && p.row == r && p.column == x && (p.anchor == anchor || !family.anchors)) {
                    // The empty vector is allowed because encode() indexes the anchor for v5AB and
                    // v3AB alone.
                    const std::vector<float> a = family.anchors ? anchors[static_cast<std::size_t>(layer)][static_cast<std::size_t>(anchor)] : std::vector<float>{};
                    return encode(family.family, p, stride, a)[static_cast<std::size_t>(c % (5 + Classes))];
                }
            }
            // Everywhere else the objectness fails the threshold.
            return c % (5 + Classes) == 4 ? (family.family == YoloDecodingFamily::v3AB ? -6.0f : 0.0f) : 0.25f;
        };
        built.layers.push_back(builder.add({name, layout.order, layout.type, dimsOf(layout.order, channels, grid, grid), layout.padding, layout.scale, layout.zeroPoint}, values));
    }
    built.message = builder.make(std::make_pair(Image, Image));
    return built;
}

// Tests pick families by position (0 is TLBR, 1 R1AF, 2 v5AB, 3 v3AB), so reordering this list
// changes what they check. YOLO26 is left out because its tensor is a list of columns, not a grid.
const std::vector<Family> GridFamilies = {
    {YoloDecodingFamily::TLBR, "TLBR", false, false},
    {YoloDecodingFamily::R1AF, "R1AF", false, true},
    {YoloDecodingFamily::v5AB, "v5AB", true, false},
    {YoloDecodingFamily::v3AB, "v3AB", true, true},
};

// Also picked by position. Entry 0 is the plain one, packed floats, which the failure tests start
// from so that nothing but their own change can upset the decoder.
const std::vector<Layout> Layouts = {
    {"FP32 CHW", Order::CHW, Type::FP32, 1.0f, 0.0f, 0, 1e-3f},
    {"FP16 HWC padded", Order::HWC, Type::FP16, 1.0f, 0.0f, 6, 0.05f},
    {"U8F NCHW scale 1/16 zero point 128, padded", Order::NCHW, Type::U8F, 1.0f / 16.0f, 128.0f, 3, 0.6f},
    {"FP16 NHWC padded", Order::NHWC, Type::FP16, 1.0f, 0.0f, 10, 0.05f},
};

// Compares a result with the full object list. When exact is set, the tolerance is ignored and a
// fixed slack of 1e-5 pixels applies.
void expectBoxes(const zel::ImgDetections& detections, float tolerance, bool exact) {
    // The loop indexes both lists together, so a wrong count has to stop here. The assertion
    // leaves this helper, not the test that called it.
    ASSERT_EQ(detections.detections.size(), Objects.size());
    // Suppression leaves them by descending confidence, which is the order of the objects.
    for(std::size_t i = 0; i < Objects.size(); ++i) {
        const auto& d = detections.detections[i];
        const auto& b = Objects[i].box;
        EXPECT_EQ(d.label, static_cast<std::uint32_t>(b.label));
        const float slack = exact ? 1e-5f : tolerance;
        // The decoder returns corners as fractions of the image: a left edge of 30 pixels is 30 /
        // 128 = 0.234375.
        EXPECT_NEAR(d.xmin * Image, b.left, slack);
        EXPECT_NEAR(d.ymin * Image, b.top, slack);
        EXPECT_NEAR(d.xmax * Image, b.right, slack);
        EXPECT_NEAR(d.ymax * Image, b.bottom, slack);
        // The score of v3AB is stored as a logit. In bytes of 1/16 it can be off by half a step,
        // 1/32, and as the sigmoid's slope is at most 1/4 that moves the score by less than 0.008,
        // well inside this limit.
        EXPECT_NEAR(d.confidence, b.score, 0.02f);
    }
}

// Runs all sixteen pairs of family and layout, so a failure tells by its trace whether the formula
// or the memory layout is to blame.
TEST(YoloDecoding, InvertedTensorsComeBackInEveryLayout) {
    for(const auto& family : GridFamilies) {
        for(const auto& layout : Layouts) {
            SCOPED_TRACE(std::string(family.name) + ", " + layout.name);
            auto built = build(family, layout);
            zel::ImgDetections detections;
            CapturingLogger log;
            utils::decodeYolo(family.family, *built.message, detections, built.properties, {Image, Image}, log.logger);
            // In the end a linear family is held to the exact slack in all four layouts, while one
            // with logarithms gets four times the layout's tolerance, for example 0.05 * 4 = 0.2
            // pixels for R1AF in half precision.
            const bool exact = !family.logarithmic && layout.type != Type::U8F;
            // Quantised bytes keep multiples of 1/16 of a cell exactly too; exp/log results only nearly.
            expectBoxes(detections, family.logarithmic ? layout.tolerance * 4.0f : layout.tolerance, exact || (!family.logarithmic && layout.type == Type::U8F));
        }
    }
}

TEST(YoloDecoding, EndToEndColumnsComeBack) {
    for(const auto& layout : Layouts) {
        SCOPED_TRACE(layout.name);
        MessageBuilder builder;
        // Three object columns plus two that must be dropped.
        const auto columns = static_cast<std::uint32_t>(Objects.size() + 2);
        builder.add({"output_yolo", layout.order, layout.type, dimsOf(layout.order, 5 + Classes, 1, columns), layout.padding, layout.scale, layout.zeroPoint},
                    [&](int c, int, int x) {
                        // In the extra columns all values are 1 except channel 4. Their class
                        // scores would pass the threshold, so the zero confidence alone has to
                        // keep them out.
                        if(static_cast<std::size_t>(x) >= Objects.size()) return c == 4 ? 0.0f : 1.0f;
                        // Stride and anchor are placeholders, as this family reads neither.
                        return encode(YoloDecodingFamily::YOLO26, Objects[static_cast<std::size_t>(x)], 1.0f, {})[static_cast<std::size_t>(c)];
                    });
        zel::DetectionParserProperties properties;
        properties.parser.classes = Classes;
        properties.parser.coordinates = 4;
        properties.parser.confidenceThreshold = 0.5f;
        // The first object has label 1, so the name expected at the end of the test is the second
        // entry.
        properties.parser.classNames = std::vector<std::string>{"zero", "one", "two"};
        zel::ImgDetections detections;
        CapturingLogger log;
        // Half precision and 1/16 steps hold these corners exactly; bytes of 1/16 only reach 7.9.
        if(layout.type == Type::U8F) continue;
        utils::decodeYolo(YoloDecodingFamily::YOLO26, *builder.make(std::make_pair(Image, Image)), detections, properties, {Image, Image}, log.logger);
        // The tolerance of 0 has no effect because exact is set.
        expectBoxes(detections, 0.0f, true);
        EXPECT_EQ(detections.detections[0].labelName, "one");
    }
}

// One layer whose shape no channel count fits is skipped with one error line; the other layer still
// decodes. The end-to-end family has one layer, so there nothing is decoded.
TEST(YoloDecoding, ARejectedLayerSkipsOnlyItself) {
    auto built = build(GridFamilies[0], Layouts[0]);
    // Taken by reference so that the message itself changes; the payload and the first layer stay
    // as built.
    auto& second = built.message->tensors[1];
    second.dims = {7, 7, 7};  // no dimension holds the 8 channels
    zel::ImgDetections detections;
    CapturingLogger log;
    utils::decodeTLBR(*built.message, detections, built.properties, {Image, Image}, log.logger);
    // The line must name the second layer, which shows that the broken one was skipped and not its
    // neighbour.
    EXPECT_EQ(log.count("Tensor order for layer output2_yolo is invalid, skipping this layer"), 1U);
    // Two of the three objects lie on the first layer; the third goes with the skipped one.
    EXPECT_EQ(detections.detections.size(), 2U);

    MessageBuilder builder;
    // Seven channels where three classes need eight. Being all ones, the values would pass a score
    // threshold if they were read, so an empty result shows that they were not.
    builder.add({"output_yolo", Order::CHW, Type::FP32, {7, 1, 4}}, [](int, int, int) { return 1.0f; });
    zel::DetectionParserProperties properties;
    properties.parser.classes = Classes;
    properties.parser.coordinates = 4;
    zel::ImgDetections none;
    // A second logger keeps the lines of the two halves apart, so both can be counted as exactly
    // one.
    CapturingLogger endToEnd;
    utils::decodeEndToEnd(*builder.make(std::make_pair(Image, Image)), none, properties, {Image, Image}, endToEnd.logger);
    EXPECT_EQ(endToEnd.count("is invalid, skipping this layer"), 1U);
    EXPECT_TRUE(none.detections.empty());
}

// With a coordinate size of 0 the order check expects classes + 1 channels; a layer of that many
// channels would be read past its end by the class channels, so it is skipped instead.
TEST(YoloDecoding, ALayerWithFewerChannelsThanItsReadsIsSkipped) {
    MessageBuilder builder;
    // Four channels satisfy the check with a coordinate size of 0 (0 + 1 + 3), but decoding reads
    // four box values, the objectness and three classes, eight in all.
    builder.add({"output_yolo", Order::CHW, Type::FP32, {Classes + 1, 2, 2}}, [](int, int, int) { return 1.0f; });
    zel::DetectionParserProperties properties;
    properties.parser.classes = Classes;
    properties.parser.coordinates = 0;
    // With a 16 x 16 image a stride of 8 matches the 2 x 2 grid, so the channel count is the one
    // thing wrong with this layer.
    properties.parser.strides = {8};
    zel::ImgDetections detections;
    CapturingLogger log;
    utils::decodeTLBR(*builder.make(std::make_pair(16U, 16U)), detections, properties, {16, 16}, log.logger);
    EXPECT_EQ(log.count("skipping this layer"), 1U);
    EXPECT_TRUE(detections.detections.empty());
}

// Class and coordinate counts from an archive's head near the int range match no layer: each layer
// is skipped with its error line and nothing is read. Before, the channel count each layer was
// checked against was summed and multiplied in int, which overflowed (undefined behaviour).
TEST(YoloDecoding, CountsNearTheIntRangeMatchNoLayer) {
    constexpr int Max = std::numeric_limits<int>::max();
    struct Case {
        const char* reason;
        // Position in GridFamilies; the first two have one block of channels per layer, the last
        // two have two.
        std::size_t family;
        int classes;
        int coordinates;
    };
    // The counts sit just past a limit in different steps of the sum. Max - 4 plus the five other
    // channels is Max + 1, while Max / 2 + 5 still fits and passes the maximum only when doubled
    // for two anchors: 1073741828 * 2 = 2147483656.
    const std::vector<Case> cases = {
        {"classes at the int maximum", 0, Max, 4},
        {"classes whose sum with the box values passes the maximum", 1, Max - 4, 4},
        {"coordinates at the int maximum", 0, Classes, Max},
        {"classes times two anchors past the maximum", 2, Max / 2, 4},
        {"coordinates at the int minimum, two anchors", 3, Classes, std::numeric_limits<int>::min()},
    };
    for(const auto& row : cases) {
        SCOPED_TRACE(row.reason);
        // The tensors are built for three classes, and just the settings are then replaced, so the
        // layers themselves stay well formed.
        auto built = build(GridFamilies[row.family], Layouts[0]);
        built.properties.parser.classes = row.classes;
        built.properties.parser.coordinates = row.coordinates;
        zel::ImgDetections detections;
        CapturingLogger log;
        utils::decodeYolo(GridFamilies[row.family].family, *built.message, detections, built.properties, {Image, Image}, log.logger);
        // One line for each of the two layers: the first rejection must not end the loop over the
        // layers.
        EXPECT_EQ(log.count("is invalid, skipping this layer"), 2U);
        EXPECT_TRUE(detections.detections.empty());
    }
    for(const int classes : {Max, Max - 4}) {
        SCOPED_TRACE(classes);
        MessageBuilder builder;
        // Eight channels are right for three classes, so it is the huge class count that makes the
        // layer unfit.
        builder.add({"output_yolo", Order::CHW, Type::FP32, {Classes + 5, 1, 4}}, [](int, int, int) { return 1.0f; });
        zel::DetectionParserProperties properties;
        properties.parser.classes = classes;
        properties.parser.coordinates = 4;
        zel::ImgDetections none;
        CapturingLogger log;
        utils::decodeEndToEnd(*builder.make(std::make_pair(Image, Image)), none, properties, {Image, Image}, log.logger);
        EXPECT_EQ(log.count("is invalid, skipping this layer"), 1U);
        EXPECT_TRUE(none.detections.empty());
    }
}

// Unlike a bad layer, which is logged and skipped, a wrong setting stops the whole call with an
// exception.
TEST(YoloDecoding, SettingFailures) {
    struct Case {
        const char* reason;
        std::function<void(zel::DetectionParserProperties&)> change;
        YoloDecodingFamily family;
        utils::ImageSize image;
        // A part of the exception's text is enough, since the comparison searches for it.
        const char* message;
    };
    const std::vector<Case> cases = {
        {"strides and layers disagree", [](auto& p) { p.parser.strides = {8, 16, 32}; }, YoloDecodingFamily::TLBR, {Image, Image},
         "Number of strides does not match number of output layers. Strides size: 3, output layers size: 2"},
        {"no image size", [](auto&) {}, YoloDecodingFamily::TLBR, {0, Image}, "Invalid input dimensions retrieved from NNData transformation. Width: 0, Height: 128"},
        {"no image size, R1AF text", [](auto&) {}, YoloDecodingFamily::R1AF, {Image, 0}, "Invalid input dimensions: width=128, height=0"},
        {"anchor sets and layers disagree", [](auto& p) { p.parser.anchorsV2 = {{{1, 1}}}; }, YoloDecodingFamily::v5AB, {Image, Image},
         "Number of anchor sets does not match number of output layers. Anchor sets size: 1, output layers size: 2"},
        {"an anchor without a height", [](auto& p) { p.parser.anchorsV2 = {{{1}}, {{1, 1}}}; }, YoloDecodingFamily::v3AB, {Image, Image}, "needs a width and a height"},
        {"two layers for the end-to-end family", [](auto&) {}, YoloDecodingFamily::YOLO26, {Image, Image}, "End-to-end models support only one yolo output layer"},
        {"a family past the list", [](auto&) {}, static_cast<YoloDecodingFamily>(5), {Image, Image}, "Unknown Yolo decoding family"},
    };
    for(const auto& row : cases) {
        SCOPED_TRACE(row.reason);
        // All rows start from the same two-layer TLBR message, including those that decode it as
        // another family. Their settings have to be refused before the shape of the tensors
        // matters.
        auto built = build(GridFamilies[0], Layouts[0]);
        row.change(built.properties);
        zel::ImgDetections detections;
        CapturingLogger log;
        try {
            utils::decodeYolo(row.family, *built.message, detections, built.properties, row.image, log.logger);
            // Without this a call that returns normally would let the row pass.
            ADD_FAILURE() << "no exception";
        } catch(const std::runtime_error& e) {
            // Finding the text tells this refusal from another error of the same type, which would
            // otherwise count as success.
            EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
        }
        // An exception must not leave half a result behind.
        EXPECT_TRUE(detections.detections.empty());
    }
}

// The numpy decoder reads the payload bytes through the descriptor's own offset and strides and
// applies the published formulas; our decoder must give the same boxes on the same bytes.
std::string numpyDecode(const Family& family, const Built& built) {
    std::ostringstream script;
    // The script gets the payload as a file named by its first argument. The keys of the type
    // table are the numeric values of the tensor's data type, which are written into the script
    // further down, so the two must agree. Results of all layers collect in one list.
    script << "import sys, numpy as np\n"
              "raw = open(sys.argv[1], 'rb').read()\n"
              "types = {0: np.float16, 1: np.uint8, 3: np.float32}\n"
              "def sig(z): return 1.0 / (1.0 + np.exp(-z))\n"
              "out = []\n";
    for(std::size_t k = 0; k < built.layers.size(); ++k) {
        const auto& t = built.layers[k];
        script << "dims = [" << t.dims[0];
        for(std::size_t i = 1; i < t.dims.size(); ++i) script << ", " << t.dims[i];
        script << "]\nstrides = [" << t.strides[0];
        for(std::size_t i = 1; i < t.strides.size(); ++i) script << ", " << t.strides[i];
        // Padded strides need not be multiples of the value size, so the view is made over single
        // bytes with an extra last axis of one value's length. Copying it to contiguous memory
        // allows reading each group of bytes as one number. Scale and zero point are then applied,
        // and the batch axis and the interleaved order are removed, so that the formulas below
        // always index channel, row, column.
        script << "]\n"
               << "dt = np.dtype(types[" << static_cast<int>(t.dataType) << "])\n"
               << "buf = np.frombuffer(raw, dtype=np.uint8)\n"
               << "a = np.lib.stride_tricks.as_strided(buf[" << t.offset << ":].view(np.uint8), shape=dims + [dt.itemsize], strides=strides + [1])\n"
               << "a = np.ascontiguousarray(a).view(dt)[..., 0].astype(np.float64)\n"
               << "a = (a - " << t.qpZp << ") * " << t.qpScale << "\n"
               << "order = '" << (t.order == Order::CHW || t.order == Order::NCHW ? "chw" : "hwc") << "'\n"
               << "a = a.reshape(a.shape[-3:]) if a.ndim == 4 else a\n"
               << "a = a if order == 'chw' else np.transpose(a, (2, 0, 1))\n"
               << "s = " << built.properties.parser.strides[k] << "\n"
               << "anchors = " << (family.anchors ? "[[16, 14], [18, 14]]" : "[[0, 0]]") << " if " << k << " == 0 else "
               << (family.anchors ? "[[32, 24], [40, 30]]" : "[[0, 0]]") << "\n"
               << "nc = " << Classes << "\n"
               << "for ai, (aw, ah) in enumerate(anchors):\n"
               << "  b = a[ai * (nc + 5):(ai + 1) * (nc + 5)]\n"
               << "  H, W = b.shape[1], b.shape[2]\n"
               << "  for y in range(H):\n"
               << "    for x in range(W):\n"
               << "      v = b[:, y, x]\n"
               << "      fam = '" << family.name << "'\n"
               << "      obj = sig(v[4]) if fam == 'v3AB' else v[4]\n"
               << "      if obj < 0.5: continue\n"
               << "      cls = v[5:5 + nc]\n"
               << "      lab = int(np.argmax(cls)) if cls.max() > 0 else 0\n"
               << "      m = max(cls.max(), 0.0)\n"
               << "      conf = {'v3AB': sig(m) * obj, 'v5AB': m * obj}.get(fam, m)\n"
               << "      if conf < 0.5: continue\n"
               << "      if fam == 'TLBR':\n"
               << "        l, t, r, bt = (x - v[0] + 0.5) * s, (y - v[1] + 0.5) * s, (x + v[2] + 0.5) * s, (y + v[3] + 0.5) * s\n"
               << "      else:\n"
               << "        if fam == 'R1AF': cx, cy, w, h = (x + v[0]) * s, (y + v[1]) * s, np.exp(v[2]) * s, np.exp(v[3]) * s\n"
               << "        if fam == 'v5AB': cx, cy, w, h = (2 * v[0] - 0.5 + x) * s, (2 * v[1] - 0.5 + y) * s, 4 * v[2] ** 2 * aw, 4 * v[3] ** 2 * ah\n"
               << "        if fam == 'v3AB': cx, cy, w, h = (sig(v[0]) + x) * s, (sig(v[1]) + y) * s, np.exp(v[2]) * aw, np.exp(v[3]) * ah\n"
               << "        l, t, r, bt = cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2\n"
               << "      out.append((conf, l, t, r, bt, lab))\n";
    }
    // Highest confidence first, the order in which the decoder returns its boxes. No suppression
    // is needed in the script because the three objects do not overlap.
    script << "for o in sorted(out, key=lambda o: -o[0]):\n"
              "  print('%.6f %.6f %.6f %.6f %.6f %d' % o)\n";
    // The bytes are copied unchanged, padding included, so both decoders start from the same
    // stored values.
    return runPython(script.str(), built.message->data->getData().size() == 0 ? std::vector<std::uint8_t>{}
                                                                              : std::vector<std::uint8_t>(built.message->data->getData().begin(), built.message->data->getData().end()));
}

TEST(YoloDecoding, AgreesWithANumpyDecoderOnTheSameBytes) {
    // Each family and each layout appears once, which covers all eight with four runs of Python.
    const std::vector<std::pair<Family, Layout>> cases = {
        {GridFamilies[0], Layouts[1]},
        {GridFamilies[1], Layouts[0]},
        {GridFamilies[2], Layouts[3]},
        {GridFamilies[3], Layouts[2]},
    };
    for(const auto& [family, layout] : cases) {
        SCOPED_TRACE(std::string(family.name) + ", " + layout.name);
        auto built = build(family, layout);
        // The numpy decoder reads three-dimensional planes and interleaved layouts the same way.
        const auto text = numpyDecode(family, built);
        std::istringstream lines(text);
        zel::ImgDetections detections;
        CapturingLogger log;
        utils::decodeYolo(family.family, *built.message, detections, built.properties, {Image, Image}, log.logger);
        // The script's output is added to the message, so a difference in count can be read
        // directly from the failure.
        ASSERT_EQ(detections.detections.size(), Objects.size()) << text;
        for(const auto& d : detections.detections) {
            double conf, l, t, r, b;
            int label;
            // One printed line is consumed per detection, in the order confidence, four edges,
            // label; a missing or broken line stops the test.
            ASSERT_TRUE(lines >> conf >> l >> t >> r >> b >> label) << text;
            // Much tighter than in expectBoxes(): both sides read the same rounded bytes, so the
            // rounding cancels out and just the arithmetic can differ.
            EXPECT_NEAR(d.confidence, conf, 1e-4);
            EXPECT_NEAR(d.xmin * Image, l, 2e-3);
            EXPECT_NEAR(d.ymin * Image, t, 2e-3);
            EXPECT_NEAR(d.xmax * Image, r, 2e-3);
            EXPECT_NEAR(d.ymax * Image, b, 2e-3);
            EXPECT_EQ(d.label, static_cast<std::uint32_t>(label));
        }
    }
}

TEST(SsdRows, DecodedAsTheyStand) {
    struct Case {
        const char* reason;
        // Rows of seven values: image id, label, confidence and the four edges.
        std::vector<float> values;
        float threshold;
        std::vector<std::array<float, 6>> expected;  // label, confidence, four edges
    };
    // The second case also shows that a label of 2.9 is cut to 2 and that an edge of -0.05 is kept
    // without clipping. The third has 20 values, two whole rows and six left over, and those six
    // would otherwise pass the threshold.
    const std::vector<Case> cases = {
        {"an image id of -1 ends the list", {-1, 1, 0.9f, 0, 0, 1, 1, 0, 2, 0.9f, 0, 0, 1, 1}, 0.5f, {}},
        {"equal to the threshold is kept, below is skipped, later rows still read",
         {0, 1, 0.5f, 0.1f, 0.2f, 0.3f, 0.4f, 0, 2, 0.49f, 0, 0, 1, 1, 0, 2.9f, 0.7f, -0.05f, 0, 1, 1},
         0.5f,
         {{1, 0.5f, 0.1f, 0.2f, 0.3f, 0.4f}, {2, 0.7f, -0.05f, 0, 1, 1}}},
        {"values after the last whole row are ignored", {0, 3, 0.9f, 0, 0, 1, 1, 0, 4, 0.9f, 0, 0, 1, 1, 0, 5, 0.9f, 0, 0, 1}, 0.5f,
         {{3, 0.9f, 0, 0, 1, 1}, {4, 0.9f, 0, 0, 1, 1}}},
        {"a NaN confidence is never kept", {0, 1, std::nanf(""), 0, 0, 1, 1}, 0.0f, {}},
    };
    for(const auto& row : cases) {
        SCOPED_TRACE(row.reason);
        MessageBuilder builder;
        // The last dimension is the number of values, not of rows, so a list that does not divide
        // by seven can be built.
        builder.add({"detection_out", Order::CHW, Type::FP32, {1, 1, static_cast<std::uint32_t>(row.values.size())}},
                    [&](int, int, int x) { return row.values[static_cast<std::size_t>(x)]; });
        auto message = builder.make();
        zel::ImgDetections detections;
        utils::decodeMobilenet(*message, detections, row.threshold);
        ASSERT_EQ(detections.detections.size(), row.expected.size());
        for(std::size_t i = 0; i < row.expected.size(); ++i) {
            const auto& d = detections.detections[i];
            const auto& e = row.expected[i];
            EXPECT_EQ(d.label, static_cast<std::uint32_t>(e[0]));
            // Compared for equality, as the values are passed on without arithmetic.
            EXPECT_EQ(d.confidence, e[1]);
            EXPECT_EQ(d.xmin, e[2]);
            EXPECT_EQ(d.ymin, e[3]);
            EXPECT_EQ(d.xmax, e[4]);
            EXPECT_EQ(d.ymax, e[5]);
            // This decoder is given no class names.
            EXPECT_TRUE(d.labelName.empty());
        }
    }
    // The last tensor at offset 0 is decoded; none at offset 0 is an error.
    MessageBuilder shifted(16);
    // Seven ones form a complete row above the threshold, so the exception can come only from
    // where the tensor lies.
    shifted.add({"detection_out", Order::CHW, Type::FP32, {1, 1, 7}}, [](int, int, int) { return 1.0f; });
    zel::ImgDetections detections;
    EXPECT_THROW(utils::decodeMobilenet(*shifted.make(), detections, 0.5f), std::runtime_error);
}

}  // namespace
