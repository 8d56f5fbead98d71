// The text, RF-DETR (with and without masks), SuperAnimal, YuNet and palm parsers on the emulated
// device, one case per parser and form: the device's network node sends that parser's fixture
// tensors for each camera frame, the parser is built from the archive's head of it and decodes them
// there (QEL4) or on the host after the move at build time (QEL2). The parser's run decoder on the
// same tensors is the reference.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "beta/decoding/PalmDecoding.hpp"
#include "beta/decoding/RfDetrDecoding.hpp"
#include "beta/decoding/SingleLayerDecoding.hpp"
#include "beta/decoding/YuNetDecoding.hpp"
#include "betanodes/BetaFixtures.hpp"
#include "support/Emulator.hpp"
#include "support/SyntheticBlob.hpp"
#include "zelvio/beta/node/MPPalmDetectionParser.hpp"
#include "zelvio/beta/node/PPTextDetectionParser.hpp"
#include "zelvio/beta/node/RFDETRParser.hpp"
#include "zelvio/beta/node/SuperAnimalParser.hpp"
#include "zelvio/beta/node/YuNetParser.hpp"
#include "zelvio/beta/utilities/YuNetUtils.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/Keypoints.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/NeuralNetwork.hpp"

namespace zel {
namespace {

using nlohmann::json;
namespace decoding = beta::decoding;

// The blob's input, the archive's shape, the camera output, the YuNet anchors and the expected
// mask size all use this value and have to agree.
constexpr std::uint32_t Side = 32;  // the archive's model input: 1 x 3 x 32 x 32

/// A parser attached to the network: where its loop runs, and a check of the next message it sends
/// against its run decoder on `reference` (the fixture tensors as a host message).
struct Attached {
    // This is a function and not a stored flag, because the test asks for the place only once the
    // pipeline has started.
    std::function<bool()> onHost;
    // The log is passed as a function so that it is fetched only when a message is missing. The
    // reference is not const because the decoders take it by plain reference.
    std::function<void(NNData& reference, const std::function<std::string()>& log)> checkNext;
};

// A row of the table. The parser name, tensors and metadata become the archive's head, and the
// same tensors serve as the network's output and as the decoder's reference input, so the two
// sides cannot drift apart.
struct ParserCase {
    const char* parser;
    std::vector<test::Tensor> outputs;
    json metadata;
    // Called while the pipeline is being put together, before it starts. It creates the parser and
    // hides its type behind the two functions of Attached.
    std::function<Attached(Pipeline&, Node::Output&, const NNArchive&)> attach;
    /// Tells apart the cases of one parser in the test names.
    const char* form = "";
};

// Message has to be named by the caller, as nothing in the arguments reveals it; Parser and Check
// are deduced. The result no longer depends on either type, so one test body can serve every
// parser.
template <typename Message, typename Parser, typename Check>
Attached attached(const std::shared_ptr<Parser>& parser, Check check) {
    // The queue is made here, ahead of the pipeline's start, so the parser's first message already
    // has somewhere to go.
    auto queue = parser->out.createOutputQueue(4, false);
    // Both functions hold the parser by shared pointer, and the second also holds the queue,
    // because they are called long after this function has returned.
    return {[parser] { return parser->runOnHost(); },
            [parser, queue, check](NNData& reference, const std::function<std::string()>& log) {
                const auto got = test::nextMessage<Message>(*queue, 2 * test::patience());
                // A failed ASSERT leaves only this lambda, not the test, which is why the test
                // body looks at HasFatalFailure after each call. The log is streamed, and so
                // fetched, only on failure.
                ASSERT_TRUE(got) << log();
                check(*parser, *got, reference);
            }};
}

/// The same detections in the same order: label, name, confidence, rotated box and keypoints.
void expectSameDetections(const ImgDetections& got, const ImgDetections& expected) {
    // Two empty lists would agree with each other, so a fixture that the decoder finds nothing in
    // must fail here.
    ASSERT_FALSE(expected.detections.empty()) << "the fixture must give the decoder something to find";
    // A failure here returns from this helper but not from its caller. The callers therefore check
    // the size again before they touch the first detection.
    ASSERT_EQ(got.detections.size(), expected.detections.size());
    for(std::size_t i = 0; i < got.detections.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& g = got.detections[i];
        const auto& e = expected.detections[i];
        EXPECT_EQ(g.label, e.label);
        EXPECT_EQ(g.labelName, e.labelName);
        // The tolerances allow for float differences between the two places where a parser can
        // run, with more room for boxes and most for the angle.
        EXPECT_NEAR(g.confidence, e.confidence, 1e-6);
        const auto gb = g.getBoundingBox(), eb = e.getBoundingBox();
        EXPECT_NEAR(gb.center.x, eb.center.x, 1e-5);
        EXPECT_NEAR(gb.center.y, eb.center.y, 1e-5);
        EXPECT_NEAR(gb.size.width, eb.size.width, 1e-5);
        EXPECT_NEAR(gb.size.height, eb.size.height, 1e-5);
        EXPECT_NEAR(gb.angle, eb.angle, 1e-4);
        const auto gk = g.getKeypoints(), ek = e.getKeypoints();
        ASSERT_EQ(gk.size(), ek.size());
        for(std::size_t k = 0; k < gk.size(); ++k) {
            EXPECT_NEAR(gk[k].imageCoordinates.x, ek[k].imageCoordinates.x, 1e-5);
            EXPECT_NEAR(gk[k].imageCoordinates.y, ek[k].imageCoordinates.y, 1e-5);
        }
    }
    // Only the parser's message is checked for this. The reference is decoded from bare tensors
    // that never belonged to a camera frame.
    EXPECT_TRUE(got.transformation.has_value()) << "the camera frame's transformation";
}

// A 20 x 32 probability map with one 20 x 10 text line of 0.9 on a 0.05 background (the decoder
// drops boxes with a side under 8 cells).
std::vector<float> textMap() {
    // The line covers rows 5 to 14 and columns 4 to 23, so its short side of 10 cells clears the
    // decoder's minimum. The background of 0.05 lies below the mask threshold of 0.3 and the
    // line's 0.9 above both thresholds in the case's metadata.
    std::vector<float> map(20 * 32, 0.05f);
    for(int y = 5; y < 15; ++y) {
        for(int x = 4; x < 24; ++x) map[y * 32 + x] = 0.9f;
    }
    return map;
}

// Mask logits of three RF-DETR queries on an 8 x 8 grid: -5 everywhere but a block of +5 in query 1's map.
std::vector<float> rfdetrMaskLogits() {
    // Each query owns 64 consecutive values, so query 1 starts at 64 and its block runs from 64 +
    // 2 * 8 = 80 to 64 + 5 * 8 + 3 = 107. Scaled to the image the block spans x 0 to 0.5 and y
    // 0.25 to 0.75, which contains query 1's box of x 0.1 to 0.4 and y 0.3 to 0.7.
    std::vector<float> logits(3 * 64, -5.0f);
    for(int y = 2; y < 6; ++y) {
        for(int x = 0; x < 4; ++x) logits[64 + y * 8 + x] = 5.0f;
    }
    return logits;
}

// An 8 x 6 grid of three heat-map channels (channels last), each with its own peak.
std::vector<float> heatMaps() {
    // The index is (row * 6 + column) * 3 + channel, so the peak of channel 0 at row 1, column 2
    // lands at 24. The peaks of 0.9, 0.8 and 0.7 all clear the case's threshold of 0.5, while the
    // background of 0.1 does not.
    std::vector<float> heat(8 * 6 * 3, 0.1f);
    heat[(1 * 6 + 2) * 3 + 0] = 0.9f;
    heat[(5 * 6 + 4) * 3 + 1] = 0.8f;
    heat[(7 * 6 + 0) * 3 + 2] = 0.7f;
    return heat;
}

// YuNet at the archive's size: one face at prior 5 (score sqrt(1 * 0.81) = 0.9) with small offsets.
std::vector<test::Tensor> yunetFaces() {
    // The number of priors comes from the library's own anchor generator, so the tensor sizes fit
    // the model input even if Side changes.
    const auto n = static_cast<std::uint32_t>(beta::utilities::YuNetUtils::generateAnchors(Side, Side).size());
    // Each prior has 14 location values (four for the box and two for each of five keypoints), two
    // class values and one IoU value. Priors left at zero score 0 and yield no face.
    std::vector<float> loc(14 * n, 0.0f), conf(2 * n, 0.0f), iou(n, 0.0f);
    loc[14 * 5 + 0] = 0.1f;
    loc[14 * 5 + 4] = -0.2f;
    conf[2 * 5 + 1] = 0.81f;
    iou[5] = 1.0f;
    return {{"loc", {1, 14 * n}, loc}, {"conf", {1, 2 * n}, conf}, {"iou", {1, n}, iou}};
}

// A palm at anchor 300 of the 896 at scale 128: raw score 5, a 40-pixel box, keypoint 2 above keypoint 0.
std::vector<test::Tensor> palm() {
    constexpr std::uint32_t anchors = 896;
    // A raw score of -10 is about 0.00005 after the sigmoid, so the other 895 anchors stay out of
    // the result.
    std::vector<float> boxes(anchors * 18, 0.0f), scores(anchors, -10.0f);
    scores[300] = 5.0f;
    // The pointer leads to the 18 values of anchor 300 and stays valid because the vector is not
    // resized before it is returned.
    float* b = boxes.data() + 300 * 18;
    // Width and height are in pixels at scale 128, so 40 is 0.3125 of the side. The keypoints
    // follow from index 4 as x, y pairs: 4 + 1 is the y of keypoint 0 and 4 + 5 the y of keypoint
    // 2. As y grows downwards, -10 lies above 10.
    b[2] = 40.0f;
    b[3] = 40.0f;
    b[4 + 1] = 10.0f;
    b[4 + 5] = -10.0f;
    return {{"Identity", {1, anchors, 18}, boxes}, {"Identity_1", {1, anchors, 1}, scores}};
}

// The list is built at the first call and then shared by the parameter range, the test names and
// the test body. A case is known by its position in it, so the order ties each index to its
// parser.
const std::vector<ParserCase>& cases() {
    static const std::vector<ParserCase> all{
        {"PPTextDetectionParser",
         {{"map", {1, 1, 20, 32}, textMap()}},
         {{"mask_threshold", 0.3}, {"conf_threshold", 0.5}},
         [](Pipeline& pipeline, Node::Output& network, const NNArchive& archive) {
             auto parser = pipeline.create<beta::node::PPTextDetectionParser>()->build(network, archive);
             return attached<ImgDetections>(parser, [](beta::node::PPTextDetectionParser& p, const ImgDetections& got, NNData& reference) {
                 decoding::TextDecoding decoder(p.getOutputLayerName());
                 // The decoder gets the configuration the parser itself holds, so the thresholds
                 // from the archive act on both sides alike. A wrongly read setting could thus go
                 // unnoticed in the comparison, which is why literal expectations follow it.
                 const auto expected = decoder.decode(reference, p.getProperties().initialConfig);
                 expectSameDetections(got, *expected);
                 ASSERT_EQ(got.detections.size(), 1U);
                 EXPECT_NEAR(got.detections[0].confidence, 0.9f, 1e-4) << "the line's mean probability";
             });
         }},
        {"RFDETRParser",
         // Three queries over two classes: query 1 is a confident class-1 box, the others stay below 0.5.
         {{"dets", {1, 3, 4}, {0.5f, 0.5f, 0.2f, 0.2f, 0.25f, 0.5f, 0.3f, 0.4f, 0.9f, 0.9f, 0.1f, 0.1f}}, {"labels", {1, 3, 2}, {-5, -5, -5, 4, -5, -5}}},
         {{"classes", {"cat", "dog"}}},
         [](Pipeline& pipeline, Node::Output& network, const NNArchive& archive) {
             auto parser = pipeline.create<beta::node::RFDETRParser>()->build(network, archive);
             return attached<ImgDetections>(parser, [](beta::node::RFDETRParser& p, const ImgDetections& got, NNData& reference) {
                 const auto& properties = p.getProperties();
                 // The decoder's result is a temporary that lives until the end of this statement,
                 // long enough for the comparison that uses its detections. Query 1's class-1
                 // logit of 4 is about 0.98 after the sigmoid, while -5 gives about 0.007.
                 expectSameDetections(got, *decoding::decodeRfDetr(reference, properties.initialConfig, properties).detections);
                 ASSERT_EQ(got.detections.size(), 1U);
                 EXPECT_EQ(got.detections[0].labelName, "dog");
                 EXPECT_EQ(got.getSegmentationMaskWidth(), 0U) << "two outputs: no masks";
             });
         }},
        {"RFDETRParser",
         // The segmentation form: the same queries with 8 x 8 mask logits each, only query 1's map
         // positive (a block of rows 2 to 5, columns 0 to 3, which overlaps its box). The archive's
         // 32 x 32 input gives the mask size.
         {{"dets", {1, 3, 4}, {0.5f, 0.5f, 0.2f, 0.2f, 0.25f, 0.5f, 0.3f, 0.4f, 0.9f, 0.9f, 0.1f, 0.1f}},
          {"labels", {1, 3, 2}, {-5, -5, -5, 4, -5, -5}},
          {"masks", {1, 3, 8, 8}, rfdetrMaskLogits()}},
         {{"classes", {"cat", "dog"}}},
         [](Pipeline& pipeline, Node::Output& network, const NNArchive& archive) {
             auto parser = pipeline.create<beta::node::RFDETRParser>()->build(network, archive);
             return attached<ImgDetections>(parser, [](beta::node::RFDETRParser& p, const ImgDetections& got, NNData& reference) {
                 const auto& properties = p.getProperties();
                 // Unlike in the form without masks, the expected detections are kept in a
                 // variable, because their mask is needed again further down.
                 const auto expected = decoding::decodeRfDetr(reference, properties.initialConfig, properties).detections;
                 expectSameDetections(got, *expected);
                 ASSERT_EQ(got.detections.size(), 1U);
                 EXPECT_EQ(got.detections[0].labelName, "dog");
                 ASSERT_EQ(expected->getSegmentationMaskWidth(), Side) << "the mask takes the model's input size";
                 ASSERT_EQ(got.getSegmentationMaskWidth(), expected->getSegmentationMaskWidth());
                 ASSERT_EQ(got.getSegmentationMaskHeight(), expected->getSegmentationMaskHeight());
                 const auto gotMask = got.getSegmentationMask(), expectedMask = expected->getSegmentationMask();
                 ASSERT_TRUE(gotMask && expectedMask);
                 const auto g = gotMask->getData(), e = expectedMask->getData();
                 // The sizes have to match first: std::equal is given no end for the second range
                 // and would read past a shorter one.
                 ASSERT_EQ(g.size(), e.size());
                 EXPECT_TRUE(std::equal(g.begin(), g.end(), e.begin())) << "the same instance mask, pixel for pixel";
                 // In the mask a pixel holds the index of its detection, or 255 for background.
                 // With a single detection the two counts must add up to the whole mask, so any
                 // other value would be noticed.
                 const auto instance = std::count(e.begin(), e.end(), std::uint8_t{0});
                 EXPECT_GT(instance, 0) << "the detection's pixels carry its index 0";
                 EXPECT_EQ(instance + std::count(e.begin(), e.end(), std::uint8_t{255}), static_cast<std::ptrdiff_t>(e.size())) << "the rest is background";
             });
         },
         "Masks"},
        {"SuperAnimalParser",
         {{"heatmaps", {1, 8, 6, 3}, heatMaps()}},
         {{"keypoint_labels", {"nose", "tail", "paw"}}, {"score_threshold", 0.5}},
         [](Pipeline& pipeline, Node::Output& network, const NNArchive& archive) {
             auto parser = pipeline.create<beta::node::SuperAnimalParser>()->build(network, archive);
             return attached<beta::Keypoints>(parser, [](beta::node::SuperAnimalParser& p, const beta::Keypoints& got, NNData& reference) {
                 const auto& properties = p.getProperties();
                 decoding::SuperAnimalDecoding decoder(properties.outputLayerName);
                 const auto expected = decoder.decode(reference, properties.initialConfig, properties)->getKeypoints();
                 const auto keypoints = got.getKeypoints();
                 // All three peaks have to pass the threshold; otherwise the loop would compare
                 // fewer keypoints than the fixture contains.
                 ASSERT_EQ(expected.size(), 3U);
                 ASSERT_EQ(keypoints.size(), expected.size());
                 for(std::size_t k = 0; k < keypoints.size(); ++k) {
                     SCOPED_TRACE(k);
                     // Position and confidence are compared without any tolerance, unlike the
                     // detections of the other parsers.
                     EXPECT_EQ(keypoints[k].imageCoordinates.x, expected[k].imageCoordinates.x);
                     EXPECT_EQ(keypoints[k].imageCoordinates.y, expected[k].imageCoordinates.y);
                     EXPECT_EQ(keypoints[k].confidence, expected[k].confidence);
                     EXPECT_EQ(keypoints[k].labelName, expected[k].labelName);
                 }
                 // The peak is at column 2 of 6, and the half cell to its centre gives 2.5 / 6,
                 // about 0.417.
                 EXPECT_FLOAT_EQ(keypoints[0].imageCoordinates.x, 2.5f / 6) << "the first peak's column centre";
                 EXPECT_EQ(keypoints[2].labelName, "paw");
             });
         }},
        {"YuNetParser",
         yunetFaces(),
         {{"classes", {"face"}}},
         [](Pipeline& pipeline, Node::Output& network, const NNArchive& archive) {
             auto parser = pipeline.create<beta::node::YuNetParser>()->build(network, archive);
             return attached<ImgDetections>(parser, [](beta::node::YuNetParser& p, const ImgDetections& got, NNData& reference) {
                 const auto& properties = p.getProperties();
                 decoding::YuNetDecoding decoder(properties);
                 // The decoder takes the parser's properties both when it is built and for each
                 // decoding, so it works with the same label names and settings as the parser.
                 expectSameDetections(got, *decoder.decode(reference, properties.initialConfig, properties));
                 ASSERT_EQ(got.detections.size(), 1U);
                 EXPECT_NEAR(got.detections[0].confidence, 0.9f, 1e-6);
                 EXPECT_EQ(got.detections[0].getKeypoints().size(), 5U);
             });
         }},
        {"MPPalmDetectionParser",
         palm(),
         {{"scale", 128}, {"classes", {"palm"}}},
         [](Pipeline& pipeline, Node::Output& network, const NNArchive& archive) {
             auto parser = pipeline.create<beta::node::MPPalmDetectionParser>()->build(network, archive);
             return attached<ImgDetections>(parser, [](beta::node::MPPalmDetectionParser& p, const ImgDetections& got, NNData& reference) {
                 decoding::PalmDecoding decoder;
                 // This decoder is built without arguments, so the scale of 128 and the label
                 // names must be passed with each call, taken from the parser, which has them from
                 // the archive.
                 expectSameDetections(got, *decoder.decode(reference, p.getProperties().initialConfig, p.getScale(), p.getLabelNames()));
                 ASSERT_EQ(got.detections.size(), 1U);
                 EXPECT_EQ(got.detections[0].labelName, "palm");
                 EXPECT_NEAR(got.detections[0].confidence, 1.0 / (1.0 + std::exp(-5.0)), 1e-6) << "the raw score through the sigmoid";
             });
         }},
    };
    return all;
}

// Describes a tensor for the emulated network, with its values written out in full, so that the
// device sends exactly what the reference message contains.
json fixtureJson(const test::Tensor& tensor) {
    return {{"name", tensor.name}, {"dims", tensor.dims}, {"dataType", "FP32"}, {"order", "NCHW"}, {"content", "values"}, {"values", tensor.values}};
}

// Ties a platform to the place where the parser must run on it: on the device for QEL4, on the
// host for QEL2.
struct Placement {
    const char* platform;
    bool onHost;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Placement. Without it the parameter would be printed as raw bytes.
void PrintTo(const Placement& placement, std::ostream* out) {
    *out << placement.platform;
}

// The second parameter is an index into cases() and not the case itself, which keeps the tensors
// and functions out of the printed parameters.
class BetaDecodersOnDevice : public ::testing::TestWithParam<std::tuple<Placement, std::size_t>> {};

TEST_P(BetaDecodersOnDevice, FixtureTensorsThroughTheParser) {
    // The last argument of setenv decides who wins: with 0 a value already in the environment is
    // kept, with 1 the value given here replaces it. Automatic calibration is therefore off in any
    // case, while the first two can be set from outside.
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
    const auto& [placement, index] = GetParam();
    const ParserCase& c = cases()[index];
    const bool qel2 = std::string(placement.platform) == "QEL2";

    test::SyntheticBlob blob;
    blob.inputs = {{"image", {1, 3, Side, Side}, TensorInfo::DataType::U8F}};
    json outputs = json::array(), outputNames = json::array();
    // One pass fills the blob's outputs, the emulator's fixtures and the names for the archive, so
    // all three list the same tensors in the same order.
    for(const auto& tensor : c.outputs) {
        blob.outputs.push_back({tensor.name, tensor.dims});
        outputs.push_back(fixtureJson(tensor));
        outputNames.push_back(tensor.name);
    }
    blob.body = {4, 0x52};
    // QEL2 gets a built blob that declares the inputs and outputs, whereas QEL4 gets six fixed
    // bytes under a .dlc name.
    const auto model = qel2 ? blob.build() : std::vector<std::uint8_t>{'d', 'l', 'c', 1, 2, 3};
    const std::string modelName = qel2 ? "net.blob" : "net.dlc";
    test::EmulatorOptions options;
    // The fixture outputs are tied to the model by the SHA-256 of its bytes, so the hash must be
    // taken from the very bytes that go into the archive below.
    options.description = {{"platform", placement.platform}, {"nnModels", json::array({{{"sha256", test::sha256Hex(model)}, {"outputs", outputs}}})}};
    // The emulator is declared before the device and the pipeline, so it is destroyed after both
    // and stays there while they shut down.
    test::Emulator emulator(options);
    auto device = std::make_shared<Device>(emulator.deviceInfo());

    test::TempDir dir;
    test::writeFile(dir.path() / "src" / modelName, model);
    json archiveOutputs = json::array();
    for(const auto& name : outputNames) archiveOutputs.push_back({{"name", name}, {"dtype", "float32"}});
    // The single head names the parser and carries the case's metadata, from which the parser is
    // built. The input's name, shape and type repeat what the blob declares.
    test::writeText(dir.path() / "src" / "config.json",
                    json{{"config_version", "1.0"},
                         {"model",
                          {{"metadata", {{"name", "net"}, {"path", modelName}}},
                           {"inputs", {{{"name", "image"}, {"dtype", "uint8"}, {"input_type", "image"}, {"layout", "NCHW"}, {"shape", {1, 3, Side, Side}}, {"preprocessing", {{"resize_mode", "STRETCH"}}}}}},
                           {"outputs", archiveOutputs},
                           {"heads", json::array({{{"parser", c.parser}, {"outputs", outputNames}, {"metadata", c.metadata}}})}}}}
                        .dump());
    // The archive is written beside the src directory, not into it, so it stays apart from the
    // files that are packed.
    const auto archivePath = dir.path() / "net.tar";
    test::pack(test::Packer::GnuTar, dir.path() / "src", {"config.json", modelName}, archivePath);

    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto network = pipeline.create<node::NeuralNetwork>();
    network->setModelPath(archivePath);
    // The camera is asked for frames of the model's own size with planar colour, which matches the
    // NCHW input of the archive.
    camera->requestOutput({Side, Side}, ImgFrame::Type::BGR888p, ImgResizeMode::STRETCH, 10.0f)->link(network->input);
    // The network loads the archive by path and the parser is given this object; both come from
    // the same file.
    const NNArchive archive(archivePath);
    const Attached parser = c.attach(pipeline, network->out, archive);
    pipeline.start();
    // Asked only after the start, when the place is settled. EXPECT lets the decoding still be
    // checked if the place is wrong.
    EXPECT_EQ(parser.onHost(), placement.onHost);

    auto reference = test::message(c.outputs);
    // Two frames are checked so that a parser which fails, or changes its result, after its first
    // message is caught.
    for(int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        parser.checkNext(*reference, [&emulator] { return emulator.log(); });
        // After a missing message the next frame would most likely only add another long wait, so
        // the loop ends. It breaks instead of returning so that the pipeline is still stopped.
        if(HasFatalFailure()) break;
    }
    pipeline.stop();
}

// Two platforms times six cases give twelve tests. The range takes its end from the list, so a new
// case is included without a change here.
INSTANTIATE_TEST_SUITE_P(Parsers,
                         BetaDecodersOnDevice,
                         ::testing::Combine(::testing::Values(Placement{"QEL4", false}, Placement{"QEL2", true}), ::testing::Range(std::size_t{0}, cases().size())),
                         [](const auto& info) {
                             const ParserCase& c = cases()[std::get<1>(info.param)];
                             // Names must be unique within the suite. Without the form the two
                             // RFDETRParser cases would collide; with it they become, for QEL2,
                             // RFDETRParser_QEL2 and RFDETRParserMasks_QEL2.
                             return std::string(c.parser) + c.form + "_" + std::get<0>(info.param).platform;
                         });

}  // namespace
}  // namespace zel
