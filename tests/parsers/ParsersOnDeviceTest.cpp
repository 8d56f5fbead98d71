// The parsers placed on the emulated device: network output goes over the link, the device decodes with
// the shared engines and the results come back; the results must equal the host decoders' on the same
// messages. On a QEL2 device segmentation work moves to the host at build time.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "parsers/ParserFixtures.hpp"
#include "pipeline/node/host/detection/DetectionParserUtils.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/DetectionParserConfig.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"
#include "zelvio/pipeline/node/DetectionParser.hpp"
#include "zelvio/pipeline/node/SegmentationParser.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zel::test;

template <typename T>
std::shared_ptr<T> next(const std::shared_ptr<zel::MessageQueue>& queue) {
    bool timedOut = false;
    auto message = queue->get<T>(10s, timedOut);
    if(!message) throw std::runtime_error(timedOut ? "nothing arrived before the deadline" : "a message of another type arrived");
    return message;
}

// Two objects on a 4 x 4 TLBR grid at stride 8 (a 32 x 32 input), FP16 with padded rows.
std::shared_ptr<zel::NNData> tlbrOutput(std::int64_t sequence) {
    MessageBuilder builder(12);
    builder.add({"output_yolo", Order::CHW, Type::FP16, {7, 4, 4}, 6}, [](int c, int r, int x) {
        if(r == 1 && x == 2) {
            const float values[] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.75f};
            return values[c];
        }
        if(r == 3 && x == 0) {
            const float values[] = {0.5f, 0.5f, 0.25f, 0.25f, 1.0f, 0.875f, 0.0f};
            return values[c];
        }
        return c == 4 ? 0.0f : 0.1f;
    });
    auto message = builder.make(std::make_pair(32U, 32U));
    message->setSequenceNum(sequence);
    return message;
}

std::shared_ptr<zel::NNData> scores(std::int64_t sequence) {
    MessageBuilder builder;
    builder.add({"scores", Order::CHW, Type::FP32, {3, 6, 8}}, [](int c, int r, int x) { return c == (r + x) % 3 ? 0.9f : 0.1f * static_cast<float>(c); });
    auto message = builder.make(std::make_pair(8U, 6U));
    message->setSequenceNum(sequence);
    return message;
}

void configure(zel::node::DetectionParser& parser) {
    parser.setNumClasses(2);
    parser.setCoordinateSize(4);
    parser.setStrides({8});
    parser.setConfidenceThreshold(0.5f);
    parser.setIouThreshold(0.5f);
    parser.setClasses({"cat", "dog"});
}

TEST(ParsersOnDevice, DecodeOnTheDeviceAsTheHostWould) {
    EmulatorOptions options;
    options.description = {{"platform", "QEL4"}};
    Emulator emulator(options);
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    auto detection = pipeline.create<zel::node::DetectionParser>();
    configure(*detection);
    auto segmentation = pipeline.create<zel::node::SegmentationParser>();
    segmentation->setLabels({"a", "b", "c"});
    auto detectionIn = detection->input.createInputQueue();
    auto detectionOut = detection->out.createOutputQueue();
    auto segmentationIn = segmentation->input.createInputQueue();
    auto segmentationConfig = segmentation->inputConfig.createInputQueue();
    auto segmentationOut = segmentation->out.createOutputQueue();
    pipeline.start();
    EXPECT_FALSE(detection->runOnHost());
    EXPECT_FALSE(segmentation->runOnHost());

    // The host decoders on the same message are the reference.
    const auto sent = tlbrOutput(5);
    zel::ImgDetections reference;
    CapturingLogger log;
    detectionIn->send(sent);
    auto detections = next<zel::ImgDetections>(detectionOut);
    zel::DetectionParserProperties settings = detection->getProperties();
    zel::utilities::DetectionParserUtils::decodeTLBR(*sent, reference, settings, {32, 32}, log.logger);
    ASSERT_EQ(reference.detections.size(), 2U);
    ASSERT_EQ(detections->detections.size(), reference.detections.size());
    EXPECT_EQ(detections->getSequenceNum(), 5);
    for(std::size_t i = 0; i < reference.detections.size(); ++i) {
        EXPECT_EQ(detections->detections[i].label, reference.detections[i].label);
        EXPECT_EQ(detections->detections[i].labelName, reference.detections[i].labelName);
        EXPECT_EQ(detections->detections[i].confidence, reference.detections[i].confidence);
        EXPECT_EQ(detections->detections[i].getOuterBoundingBox(), reference.detections[i].getOuterBoundingBox());
    }
    EXPECT_EQ(detections->detections[0].labelName, "cat");

    segmentationIn->send(scores(9));
    auto mask = next<zel::SegmentationMask>(segmentationOut);
    EXPECT_EQ(mask->getSequenceNum(), 9);
    ASSERT_EQ(mask->getWidth(), 8U);
    ASSERT_EQ(mask->getHeight(), 6U);
    const auto bytes = mask->getData();
    for(int r = 0; r < 6; ++r) {
        for(int x = 0; x < 8; ++x) EXPECT_EQ(bytes[static_cast<std::size_t>(r * 8 + x)], (r + x) % 3);
    }
    EXPECT_EQ(mask->getLabels(), (std::vector<std::string>{"a", "b", "c"}));

    // A step of 2 sent at run time halves the mask; a step of 0 is refused and the 2 stays.
    auto config = std::make_shared<zel::SegmentationParserConfig>();
    config->setStepSize(2);
    segmentationConfig->send(config);
    auto broken = std::make_shared<zel::SegmentationParserConfig>();
    broken->setStepSize(0);
    segmentationConfig->send(broken);
    std::shared_ptr<zel::SegmentationMask> halved;
    for(int i = 0; i < 50 && (!halved || halved->getWidth() != 4); ++i) {
        segmentationIn->send(scores(10 + i));
        halved = next<zel::SegmentationMask>(segmentationOut);
    }
    ASSERT_TRUE(halved);
    EXPECT_EQ(halved->getWidth(), 4U);
    ASSERT_TRUE(halved->transformation.has_value());
    EXPECT_EQ(halved->transformation->getSize(), (std::pair<std::size_t, std::size_t>(4, 3)));
    segmentationIn->send(scores(99));
    EXPECT_EQ(next<zel::SegmentationMask>(segmentationOut)->getWidth(), 4U);
}

// A segmentation parser told to wait for its configuration takes one for every network message: steps
// sent ahead of the messages, one each, give each mask its own size, in order.
TEST(ParsersOnDevice, WaitingSegmentationTakesAConfigurationPerMessage) {
    EmulatorOptions options;
    options.description = {{"platform", "QEL4"}};
    Emulator emulator(options);
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    auto segmentation = pipeline.create<zel::node::SegmentationParser>();
    segmentation->inputConfig.setWaitForMessage(true);
    auto segmentationIn = segmentation->input.createInputQueue();
    auto segmentationConfig = segmentation->inputConfig.createInputQueue();
    auto segmentationOut = segmentation->out.createOutputQueue(8, false);
    pipeline.start();
    ASSERT_FALSE(segmentation->runOnHost());

    struct Step {
        std::uint32_t step;
        std::uint32_t width;
    };
    const Step steps[] = {{2, 4}, {1, 8}, {3, 2}, {2, 4}};
    for(const auto& s : steps) {
        auto config = std::make_shared<zel::SegmentationParserConfig>();
        config->stepSize = s.step;
        segmentationConfig->send(config);
    }
    for(std::int64_t i = 0; i < 4; ++i) segmentationIn->send(scores(20 + i));
    for(std::int64_t i = 0; i < 4; ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        const auto mask = next<zel::SegmentationMask>(segmentationOut);
        EXPECT_EQ(mask->getSequenceNum(), 20 + i);
        EXPECT_EQ(mask->getWidth(), steps[i].width);
    }
}

// Parsers whose configuration input does not wait take at most one configuration per network message,
// as on the host: configurations sent together apply to the next messages one each, in order, and the
// last stays. The configurations travel apart from the messages, so messages are sent one at a time
// until the first configuration shows; the others came on its stream right behind it.
TEST(ParsersOnDevice, ConfigurationsSentTogetherApplyOnePerMessage) {
    EmulatorOptions options;
    options.description = {{"platform", "QEL4"}};
    Emulator emulator(options);
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    auto detection = pipeline.create<zel::node::DetectionParser>();
    configure(*detection);
    auto segmentation = pipeline.create<zel::node::SegmentationParser>();
    auto detectionIn = detection->input.createInputQueue();
    auto detectionConfig = detection->inputConfig.createInputQueue();
    auto detectionOut = detection->out.createOutputQueue(8, false);
    auto segmentationIn = segmentation->input.createInputQueue();
    auto segmentationConfig = segmentation->inputConfig.createInputQueue();
    auto segmentationOut = segmentation->out.createOutputQueue(8, false);
    pipeline.start();
    ASSERT_FALSE(detection->runOnHost());
    ASSERT_FALSE(segmentation->runOnHost());

    // What one message gives under each configuration sent; the first and the last differ from what the
    // initial configuration gives, so the old habit of taking every configuration at once shows.
    struct Parser {
        const char* name;
        std::shared_ptr<zel::InputQueue> configInput;
        std::vector<std::shared_ptr<zel::ADatatype>> configs;
        std::vector<std::size_t> results;
        std::function<std::size_t(std::int64_t)> run;
    };
    auto threshold = [](float confidence) {
        auto config = std::make_shared<zel::DetectionParserConfig>();
        config->setConfidenceThreshold(confidence);
        config->setIouThreshold(0.5f);
        return config;
    };
    auto step = [](std::uint32_t size) {
        auto config = std::make_shared<zel::SegmentationParserConfig>();
        config->stepSize = size;
        return config;
    };
    const Parser parsers[] = {
        // The fixture's two objects score 0.75 and 0.875; the initial threshold 0.5 keeps both.
        {"detection",
         detectionConfig,
         {threshold(0.8f), threshold(0.5f), threshold(0.9f)},
         {1, 2, 0},
         [&](std::int64_t sequence) {
             detectionIn->send(tlbrOutput(sequence));
             return next<zel::ImgDetections>(detectionOut)->detections.size();
         }},
        // The mask of an 8 wide message is 8 / step wide; the initial step is 1.
        {"segmentation",
         segmentationConfig,
         {step(2), step(1), step(3)},
         {4, 8, 2},
         [&](std::int64_t sequence) {
             segmentationIn->send(scores(sequence));
             return static_cast<std::size_t>(next<zel::SegmentationMask>(segmentationOut)->getWidth());
         }},
    };
    for(const auto& parser : parsers) {
        for(const auto& config : parser.configs) parser.configInput->send(config);
    }
    for(const auto& parser : parsers) {
        SCOPED_TRACE(parser.name);
        std::int64_t sequence = 30;
        std::size_t result = 0;
        for(int i = 0; i < 50 && (result = parser.run(sequence++)) != parser.results.front(); ++i) {
        }
        ASSERT_EQ(result, parser.results.front()) << "the first configuration never took effect";
        for(std::size_t i = 1; i < parser.results.size(); ++i) EXPECT_EQ(parser.run(sequence++), parser.results[i]) << "message under configuration " << i;
        EXPECT_EQ(parser.run(sequence++), parser.results.back()) << "the last configuration stays";
    }
}

TEST(ParsersOnDevice, SegmentationWorkMovesToTheHostOnQel2) {
    Emulator emulator;
    auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
    zel::Pipeline pipeline(device);
    auto withMasks = pipeline.create<zel::node::DetectionParser>();
    configure(*withMasks);
    withMasks->setDecodeSegmentation(true);
    auto kept = pipeline.create<zel::node::DetectionParser>();
    configure(*kept);
    kept->setDecodeSegmentation(true);
    kept->setRunOnHost(false);
    auto plain = pipeline.create<zel::node::DetectionParser>();
    configure(*plain);
    auto segmentation = pipeline.create<zel::node::SegmentationParser>();
    auto in = plain->input.createInputQueue();
    auto out = plain->out.createOutputQueue();
    auto segmentationIn = segmentation->input.createInputQueue();
    auto segmentationOut = segmentation->out.createOutputQueue();
    pipeline.start();
    EXPECT_TRUE(withMasks->runOnHost());
    EXPECT_FALSE(kept->runOnHost());
    EXPECT_FALSE(plain->runOnHost());
    EXPECT_TRUE(segmentation->runOnHost());

    // The plain parser decodes on the device, the segmentation parser on the host.
    in->send(tlbrOutput(1));
    EXPECT_EQ(next<zel::ImgDetections>(out)->detections.size(), 2U);
    segmentationIn->send(scores(2));
    EXPECT_EQ(next<zel::SegmentationMask>(segmentationOut)->getWidth(), 8U);
}

}  // namespace
