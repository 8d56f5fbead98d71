// The parser nodes: settings records and their encodings, setters, and the host loops end to end
// (network output in, detections or masks out), including the size kept for messages without a
// transformation and configurations that arrive as messages staying untouched.
#include <gtest/gtest.h>

#include "nodes/NodeFixtures.hpp"
#include "nodes/TestPipeline.hpp"
#include "parsers/ParserFixtures.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"
#include "zelvio/pipeline/node/DetectionParser.hpp"
#include "zelvio/pipeline/node/SegmentationParser.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zel::test;

std::string text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(DetectionParserSettings, DefaultsAndEncodings) {
    zel::DetectionParserProperties properties;
    std::vector<std::uint8_t> json;
    properties.serialize(json, zel::SerializationType::JSON);
    EXPECT_EQ(text(json),
              R"({"networkInputs":{},"numFramesPool":8,"parser":{"anchorMasks":{},"anchors":[],"anchorsV2":[],"classNames":null,"classes":0,)"
              R"("confidenceThreshold":0.0,"coordinates":0,"decodeKeypoints":false,"decodeSegmentation":false,"decodingFamily":0,"iouThreshold":0.0,)"
              R"("keypointEdges":[],"keypointLabelNames":[],"nKeypoints":null,"nnFamily":0,"outputNamesToUse":[],"strides":[8,16,32],"subtype":""}})");

    // An empty list of names is not an absent one; edges are pairs of unsigned numbers.
    properties.parser.classNames = std::vector<std::string>{};
    properties.parser.keypointEdges = {{0, 1}, {1, 2}};
    properties.serialize(json, zel::SerializationType::JSON);
    EXPECT_NE(text(json).find(R"("classNames":[])"), std::string::npos);
    EXPECT_NE(text(json).find(R"("keypointEdges":[[0,1],[1,2]])"), std::string::npos);

    // libnop: a structure of 3, then numFramesPool 8, an empty map and a structure of 18.
    std::vector<std::uint8_t> nop{0xAA};
    zel::DetectionParserProperties().serialize(nop, zel::SerializationType::LIBNOP);
    ASSERT_GE(nop.size(), 8U);
    EXPECT_EQ(std::vector<std::uint8_t>(nop.begin(), nop.begin() + 6), (std::vector<std::uint8_t>{0xAA, 0xB9, 0x03, 0x08, 0xBB, 0x00}));
    EXPECT_EQ(nop[6], 0xB9);
    EXPECT_EQ(nop[7], 18);

    std::vector<std::uint8_t> untouched{1, 2};
    EXPECT_THROW(properties.serialize(untouched, static_cast<zel::SerializationType>(3)), std::invalid_argument);
    EXPECT_EQ(untouched, (std::vector<std::uint8_t>{1, 2}));
}

TEST(DetectionParserSettings, ResetKeepsFamilyCoordinatesAndIou) {
    zel::DetectionParserOptions options;
    options.nnFamily = DetectionNetworkType::MOBILENET;
    options.coordinates = 4;
    options.iouThreshold = 0.5f;
    options.confidenceThreshold = 0.7f;
    options.strides = {32};
    options.classNames = std::vector<std::string>{"a"};
    options.nKeypoints = 17;
    zel::node::resetParser(options);
    EXPECT_EQ(options.nnFamily, DetectionNetworkType::MOBILENET);
    EXPECT_EQ(options.coordinates, 4);
    EXPECT_EQ(options.iouThreshold, 0.5f);
    EXPECT_EQ(options.confidenceThreshold, 0.0f);
    EXPECT_EQ(options.strides, (std::vector<std::int32_t>{8, 16, 32}));
    EXPECT_FALSE(options.classNames.has_value());
    EXPECT_FALSE(options.nKeypoints.has_value());
}

TEST(DetectionParserSettings, Setters) {
    auto parser = std::make_shared<zel::node::DetectionParser>();
    const struct {
        const char* subtype;
        zel::YoloDecodingFamily family;
    } subtypes[] = {
        {"YOLOv8", zel::YoloDecodingFamily::TLBR}, {"YoloV6", zel::YoloDecodingFamily::R1AF}, {"yolov3-tiny", zel::YoloDecodingFamily::v3AB},
        {"yolo-p", zel::YoloDecodingFamily::v5AB}, {"yolo26", zel::YoloDecodingFamily::YOLO26}, {"", zel::YoloDecodingFamily::TLBR},
        {"yolov9", zel::YoloDecodingFamily::TLBR},
    };
    for(const auto& row : subtypes) {
        parser->setSubtype(row.subtype);
        EXPECT_EQ(parser->getSubtype(), row.subtype);
        EXPECT_EQ(parser->properties.parser.decodingFamily, row.family) << row.subtype;
    }
    EXPECT_THROW(parser->setDecodeKeypoints(true), std::runtime_error);
    parser->setNumKeypoints(17);
    parser->setDecodeKeypoints(false);
    EXPECT_EQ(parser->getNKeypoints(), 17);
    EXPECT_FALSE(parser->getDecodeKeypoints());
    EXPECT_FALSE(parser->getClasses().has_value());
    parser->setClasses({"a", "b", "c"});
    EXPECT_EQ(parser->getNumClasses(), 3);

    parser->setConfidenceThreshold(0.4f);
    EXPECT_EQ(parser->getConfidenceThreshold(), 0.4f);
    parser->initialConfig->setIouThreshold(0.3f);
    EXPECT_EQ(parser->getProperties().parser.iouThreshold, 0.3f);
    EXPECT_EQ(parser->getProperties().parser.confidenceThreshold, 0.4f);

    EXPECT_TRUE(zel::node::DetectionParser::decodeSegmentationResolver({"a", "output1_masks"}));
    EXPECT_FALSE(zel::node::DetectionParser::decodeSegmentationResolver({"output1_yolo"}));

    parser->setInputImageSize(416, 320);
    parser->setInputImageSize(std::make_tuple(1, 2));  // logged, the first stays
    ASSERT_EQ(parser->properties.networkInputs.size(), 1U);
    EXPECT_EQ(parser->properties.networkInputs.at("input").dims, (std::vector<std::uint32_t>{416, 320}));
}

// A TLBR network of one 4 x 4 layer at stride 8 (a 32 x 32 input) with one object of class 1 at cell
// (1, 2) covering pixels 12..28 x 4..20, score 0.8.
std::shared_ptr<zel::NNData> tlbrOutput(std::int64_t sequence, bool withTransformation, float score = 0.8f) {
    MessageBuilder builder;
    builder.add({"output_yolo", Order::CHW, Type::FP32, {7, 4, 4}}, [&](int c, int r, int x) {
        if(r != 1 || x != 2) return c == 4 ? 0.0f : 0.1f;
        const float values[] = {2.5f - 12.0f / 8, 1.5f - 4.0f / 8, 28.0f / 8 - 2.5f, 20.0f / 8 - 1.5f, 1.0f, 0.0f, score};
        return values[c];
    });
    auto message = builder.make(withTransformation ? std::optional<std::pair<unsigned, unsigned>>(std::make_pair(32U, 32U)) : std::nullopt);
    message->setSequenceNum(sequence);
    return message;
}

struct DetectionHost : ::testing::Test {
    void SetUp() override {
        pipeline = std::make_shared<TestPipeline>();
        parser = std::make_shared<zel::node::DetectionParser>();
        sink = std::make_shared<SinkNode>();
        pipeline->add(parser);
        pipeline->add(sink);
        parser->setRunOnHost(true);
        parser->setNumClasses(2);
        parser->setCoordinateSize(4);
        parser->setStrides({8});
        parser->setConfidenceThreshold(0.5f);
        parser->setIouThreshold(0.5f);
        parser->out.link(sink->in);
    }
    void TearDown() override {
        pipeline->stop();
        parser->wait();
    }
    std::shared_ptr<zel::ImgDetections> next() {
        bool timedOut = false;
        auto message = sink->in.get<zel::ImgDetections>(10s, timedOut);
        if(!message) throw std::runtime_error("no detections arrived");
        return message;
    }
    std::shared_ptr<TestPipeline> pipeline;
    std::shared_ptr<zel::node::DetectionParser> parser;
    std::shared_ptr<SinkNode> sink;
};

TEST_F(DetectionHost, DecodesAndKeepsTheSizeForMessagesWithoutATransformation) {
    parser->buildStage1();
    parser->start();
    // Before any size is known, a message without a transformation gives empty detections.
    parser->input.send(tlbrOutput(1, false));
    auto first = next();
    EXPECT_TRUE(first->detections.empty());
    EXPECT_EQ(first->getSequenceNum(), 1);

    parser->input.send(tlbrOutput(2, true));
    auto second = next();
    ASSERT_EQ(second->detections.size(), 1U);
    EXPECT_FLOAT_EQ(second->detections[0].xmin, 12.0f / 32);
    EXPECT_FLOAT_EQ(second->detections[0].ymax, 20.0f / 32);
    EXPECT_EQ(second->detections[0].label, 1U);
    EXPECT_TRUE(second->transformation.has_value());

    // Once the size is known, a message without a transformation decodes against it.
    parser->input.send(tlbrOutput(3, false));
    auto third = next();
    ASSERT_EQ(third->detections.size(), 1U);
    EXPECT_FLOAT_EQ(third->detections[0].xmax, 28.0f / 32);
    EXPECT_FALSE(third->transformation.has_value());
}

TEST_F(DetectionHost, ThresholdsFromMessagesApplyFromTheirPass) {
    parser->setInputImageSize(32, 32);
    parser->buildStage1();
    parser->start();
    parser->input.send(tlbrOutput(1, true, 0.55f));
    EXPECT_EQ(next()->detections.size(), 1U);
    auto config = std::make_shared<zel::DetectionParserConfig>();
    config->setConfidenceThreshold(0.6f);
    config->setIouThreshold(0.5f);
    parser->inputConfig.send(config);
    // The loop takes configurations at the start of a pass: the pass already waiting for the next
    // message may still use the old threshold, the one after it uses the new one.
    parser->input.send(tlbrOutput(2, true, 0.55f));
    parser->input.send(tlbrOutput(3, true, 0.55f));
    next();
    EXPECT_TRUE(next()->detections.empty());
    EXPECT_EQ(parser->getConfidenceThreshold(), 0.5f);
    EXPECT_EQ(config->getConfidenceThreshold(), 0.6f);
}

// The node's own logger, which is protected: reached through a member pointer taken in a derived class.
struct LoggerAccess : zel::node::DetectionParser {
    using zel::ThreadedNode::logger;
};
spdlog::async_logger& nodeLogger(zel::node::DetectionParser& parser) {
    return *(parser.*(&LoggerAccess::logger));
}

// A host parser that starts with a confidence threshold of 0 says once, at info level, that every cell
// becomes a candidate; with a positive threshold it says nothing of the kind.
TEST_F(DetectionHost, AStartingThresholdOfZeroIsReportedOnce) {
    const std::string warning = "starts with a confidence threshold of 0: every output cell is a candidate";
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink->set_pattern("%l %v");
    nodeLogger(*parser).sinks().push_back(sink);
    nodeLogger(*parser).set_level(spdlog::level::info);
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for(const auto& line : sink->last_formatted()) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    };
    parser->setConfidenceThreshold(0.0f);
    parser->setInputImageSize(32, 32);
    parser->buildStage1();
    parser->start();
    parser->input.send(tlbrOutput(1, true));
    parser->input.send(tlbrOutput(2, true));
    next();
    next();
    ASSERT_TRUE(zel::test::waitUntil([&] { return count(warning) > 0; }));
    EXPECT_EQ(count("info DetectionParser " + warning), 1U);
}

TEST_F(DetectionHost, APositiveStartingThresholdIsNotReported) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink->set_pattern("%v");
    nodeLogger(*parser).sinks().push_back(sink);
    nodeLogger(*parser).set_level(spdlog::level::info);
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for(const auto& line : sink->last_formatted()) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    };
    parser->setInputImageSize(32, 32);
    parser->buildStage1();
    parser->start();
    parser->input.send(tlbrOutput(1, true));
    next();
    // The start line is logged just before the threshold check, so once it is in, so would the other be.
    ASSERT_TRUE(zel::test::waitUntil([&] { return count("running on host") > 0; }));
    EXPECT_EQ(count("starts with a confidence threshold"), 0U);
}

struct SegmentationHost : ::testing::Test {
    void SetUp() override {
        pipeline = std::make_shared<TestPipeline>();
        parser = std::make_shared<zel::node::SegmentationParser>();
        sink = std::make_shared<SinkNode>();
        pipeline->add(parser);
        pipeline->add(sink);
        parser->setRunOnHost(true);
        parser->out.link(sink->in);
    }
    void TearDown() override {
        pipeline->stop();
        parser->wait();
    }
    std::shared_ptr<zel::SegmentationMask> next() {
        bool timedOut = false;
        auto message = sink->in.get<zel::SegmentationMask>(10s, timedOut);
        if(!message) throw std::runtime_error("no mask arrived");
        return message;
    }
    std::shared_ptr<TestPipeline> pipeline;
    std::shared_ptr<zel::node::SegmentationParser> parser;
    std::shared_ptr<SinkNode> sink;
};

// One channel of scores -0.5 and 0.5 over a 4 x 4 grid, with a transformation of that size.
std::shared_ptr<zel::NNData> oneChannel(std::int64_t sequence) {
    MessageBuilder builder;
    builder.add({"scores", Order::CHW, Type::FP16, {1, 4, 4}}, [](int, int r, int x) { return (r + x) % 2 == 0 ? 0.5f : -0.5f; });
    auto message = builder.make(std::make_pair(4U, 4U));
    message->setSequenceNum(sequence);
    return message;
}

TEST_F(SegmentationHost, OneChannelSettlesOnZeroWithoutTouchingSentConfigurations) {
    parser->start();
    parser->input.send(oneChannel(1));
    auto first = next();
    EXPECT_EQ(first->getSequenceNum(), 1);
    const auto bytes = first->getData();
    ASSERT_EQ(bytes.size(), 16U);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 255);
    // The node's own initial configuration shows the threshold it settled on.
    EXPECT_EQ(parser->initialConfig->getConfidenceThreshold(), 0.0f);

    // A configuration sent as a message is shared with its sender: it stays as sent. The loop takes it
    // at the start of a pass, so the second message after it is parsed with it for sure.
    auto sent = std::make_shared<zel::SegmentationParserConfig>();
    sent->setStepSize(2);
    parser->inputConfig.send(sent);
    parser->input.send(oneChannel(2));
    parser->input.send(oneChannel(3));
    next();
    auto third = next();
    EXPECT_EQ(third->getWidth(), 2U);
    EXPECT_EQ(sent->getConfidenceThreshold(), -1.0f);
    ASSERT_TRUE(third->transformation.has_value());
    EXPECT_EQ(third->transformation->getSize(), (std::pair<std::size_t, std::size_t>(2, 2)));

    // A step of 0 is refused where the node takes it: the previous configuration stays in force.
    auto broken = std::make_shared<zel::SegmentationParserConfig>();
    broken->setStepSize(0);
    parser->inputConfig.send(broken);
    parser->input.send(oneChannel(4));
    parser->input.send(oneChannel(5));
    EXPECT_EQ(next()->getWidth(), 2U);
    EXPECT_EQ(next()->getWidth(), 2U);
}

TEST(SegmentationParserSettings, TensorChecks) {
    zel::node::SegmentationParser parser;
    struct Case {
        const char* reason;
        std::vector<std::uint32_t> dims;
        std::vector<std::string> labels;
        bool background;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"labels and channels agree", {3, 2, 2}, {"a", "b", "c"}, false, nullptr},
        {"no labels", {3, 2, 2}, {}, false, nullptr},
        {"two labels for three channels", {3, 2, 2}, {"a", "b"}, false, "Number of provided labels (2) does not match number of channels (3)."},
        {"the background note", {3, 2, 2}, {"a", "b"}, true, "make sure to add a background label"},
        {"256 channels pass", {256, 1, 1}, {}, false, nullptr},
        {"257 channels fail", {257, 1, 1}, {}, false, "SegmentationParser supports a maximum of 256 channels."},
        {"no width", {3, 2, 0}, {}, false, "Invalid tensor dimensions retrieved for segmentation. Channels: 3, height: 2, width: 0."},
    };
    for(const auto& row : cases) {
        SCOPED_TRACE(row.reason);
        parser.setLabels(row.labels);
        parser.setBackgroundClass(row.background);
        zel::TensorInfo info;
        info.order = Order::CHW;
        info.dims = row.dims;
        std::optional<zel::TensorInfo> given = info;
        if(row.message == nullptr) {
            EXPECT_NO_THROW(parser.validateTensor(given));
            continue;
        }
        try {
            parser.validateTensor(given);
            ADD_FAILURE() << "no exception";
        } catch(const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
        }
    }
    std::optional<zel::TensorInfo> none;
    EXPECT_THROW(parser.validateTensor(none), std::runtime_error);
}

}  // namespace
