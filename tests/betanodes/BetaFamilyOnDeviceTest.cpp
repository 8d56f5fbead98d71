// The regression and SCRFD parsers beside a network on the emulated device: the device's network node
// sends fixture tensors for each camera frame, the parsers decode them there (QEL4) or on the host
// after the move at build time (QEL2); the run decoders on the same tensors are the reference.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "beta/decoding/ScrfdDecoding.hpp"
#include "betanodes/BetaFixtures.hpp"
#include "support/Emulator.hpp"
#include "support/SyntheticBlob.hpp"
#include "zelvio/beta/node/RegressionParser.hpp"
#include "zelvio/beta/node/SCRFDParser.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/Predictions.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/NeuralNetwork.hpp"

namespace zel {
namespace {

using nlohmann::json;

// The platform string goes into the emulator's description and also names the test case; `onHost`
// is the answer both parsers must give to runOnHost() on that platform.
struct Placement {
    const char* platform;
    bool onHost;
};

class BetaFamilyOnDevice : public ::testing::TestWithParam<Placement> {};

// Frames only trigger the output here: the emulated network answers with fixed tensors, so every
// expected number follows from the vectors below and not from the picture.
TEST_P(BetaFamilyOnDevice, FixtureTensorsThroughTheParsers) {
    // The last argument decides who wins: 0 keeps a value already set in the environment, 1 forces
    // autocalibration off whatever the caller exported.
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
    const bool qel2 = std::string(GetParam().platform) == "QEL2";
    test::SyntheticBlob blob;
    blob.inputs = {{"image", {1, 3, 32, 32}, TensorInfo::DataType::U8F}};
    blob.outputs = {{"value", {1, 4}}, {"score_8", {1, 4, 1}}, {"bbox_8", {1, 4, 4}}, {"kps_8", {1, 4, 10}}};
    blob.body = {4, 0x52};
    // These same bytes are hashed for the emulator and written into the archive. The hash ties the
    // model to its fixture outputs, so both uses must share this one vector.
    const auto model = qel2 ? blob.build() : std::vector<std::uint8_t>{'d', 'l', 'c', 1, 2, 3};
    const std::string modelName = qel2 ? "net.blob" : "net.dlc";
    const std::vector<float> value{1.5f, -2.0f, 3.25f, 4.0f};
    // One score per anchor. A 16 x 8 input at stride 8 has 2 x 1 cells, and two anchors per cell
    // make four; the reference decoder must keep exactly one detection from them.
    const std::vector<float> scores{0.1f, 0.2f, 0.9f, 0.3f};
    // Sized for the same four anchors: 4 x 4 box values and 4 x 10 keypoint values, that is five
    // x, y pairs per anchor.
    const std::vector<float> boxes(16, 0.5f), points(40, 0.25f);
    const auto fp32 = [](const char* name, const std::vector<std::uint32_t>& dims, const std::vector<float>& values) {
        return json{{"name", name}, {"dims", dims}, {"dataType", "FP32"}, {"order", "NCHW"}, {"content", "values"}, {"values", values}};
    };
    const json outputs = json::array({fp32("value", {1, 4}, value), fp32("score_8", {1, 4, 1}, scores), fp32("bbox_8", {1, 4, 4}, boxes), fp32("kps_8", {1, 4, 10}, points)});
    test::EmulatorOptions options;
    // The emulator finds the outputs by the model's SHA-256, so a change to the model bytes needs
    // no edit here.
    options.description = {{"platform", GetParam().platform}, {"nnModels", json::array({{{"sha256", test::sha256Hex(model)}, {"outputs", outputs}}})}};
    test::Emulator emulator(options);
    auto device = std::make_shared<Device>(emulator.deviceInfo());

    test::TempDir dir;
    test::writeFile(dir.path() / "src" / modelName, model);
    // The "path" entry must equal the packed model's file name. Each head names the tensors its
    // parser reads, and "classes" supplies the label checked at the end.
    test::writeText(dir.path() / "src" / "config.json",
                    json{{"config_version", "1.0"},
                         {"model",
                          {{"metadata", {{"name", "net"}, {"path", modelName}}},
                           {"inputs", {{{"name", "image"}, {"dtype", "uint8"}, {"input_type", "image"}, {"layout", "NCHW"}, {"shape", {1, 3, 32, 32}}, {"preprocessing", {{"resize_mode", "STRETCH"}}}}}},
                           {"outputs", {{{"name", "value"}, {"dtype", "float32"}}}},
                           {"heads", json::array({{{"parser", "RegressionParser"}, {"outputs", {"value"}}, {"metadata", json::object()}},
                                                  {{"parser", "SCRFDParser"}, {"outputs", {"score_8", "bbox_8", "kps_8"}}, {"metadata", {{"feat_stride_fpn", {8}}, {"num_anchors", 2}, {"classes", {"face"}}}}}})}}}}
                        .dump());
    const auto archivePath = dir.path() / "net.tar";
    test::pack(test::Packer::GnuTar, dir.path() / "src", {"config.json", modelName}, archivePath);

    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto network = pipeline.create<node::NeuralNetwork>();
    network->setModelPath(archivePath);
    // Size and planar layout match the model's 1 x 3 x 32 x 32 input.
    camera->requestOutput({32, 32}, ImgFrame::Type::BGR888p, ImgResizeMode::STRETCH, 10.0f)->link(network->input);
    const NNArchive archive(archivePath);
    auto regression = pipeline.create<beta::node::RegressionParser>()->build(network->out, archive);
    auto scrfd = pipeline.create<beta::node::SCRFDParser>()->build(network->out, archive);
    // The archive gives 32 x 32; these tensors are those of a 16 x 8 input (four anchors at stride 8).
    scrfd->setInputSize(16, 8);
    auto predictions = regression->out.createOutputQueue(4, false);
    auto faces = scrfd->out.createOutputQueue(4, false);
    pipeline.start();
    // Asked only after start(), because the move to the host happens when the pipeline is built.
    EXPECT_EQ(regression->runOnHost(), GetParam().onHost);
    EXPECT_EQ(scrfd->runOnHost(), GetParam().onHost);

    auto reference = test::message({{"score_8", {1, 4, 1}, scores}, {"bbox_8", {1, 4, 4}, boxes}, {"kps_8", {1, 4, 10}, points}});
    beta::decoding::ScrfdDecoding decoder({});
    // Takes the node's own config and properties, so the reference shares its strides, anchors and
    // the 16 x 8 input size; it must therefore run after build() and setInputSize().
    const auto expected = decoder.decode(*reference, scrfd->getProperties().initialConfig, scrfd->getProperties());
    // Guards the accesses to element 0 in the loop below.
    ASSERT_EQ(expected->detections.size(), 1U);
    // Every frame yields the same tensors, so it does not matter which frames the two messages
    // come from, or whether the two queues are in step.
    for(int i = 0; i < 2; ++i) {
        const auto values = test::nextMessage<beta::Predictions>(*predictions, 2 * test::patience());
        ASSERT_TRUE(values) << emulator.log();
        ASSERT_EQ(values->predictions.size(), value.size());
        // Exact comparison works because 1.5, -2, 3.25 and 4 have exact binary forms; values such
        // as 0.1 would need a tolerance.
        for(std::size_t v = 0; v < value.size(); ++v) EXPECT_EQ(values->predictions[v].prediction, value[v]);
        const auto detections = test::nextMessage<ImgDetections>(*faces, 2 * test::patience());
        ASSERT_TRUE(detections) << emulator.log();
        ASSERT_EQ(detections->detections.size(), 1U);
        const auto& got = detections->detections[0];
        EXPECT_NEAR(got.confidence, expected->detections[0].confidence, 1e-6);
        EXPECT_EQ(got.labelName, "face");
        const auto keypoints = got.getKeypoints();
        ASSERT_EQ(keypoints.size(), 5U);
        const auto expectedKeypoints = expected->detections[0].getKeypoints();
        for(std::size_t k = 0; k < keypoints.size(); ++k) {
            EXPECT_NEAR(keypoints[k].imageCoordinates.x, expectedKeypoints[k].imageCoordinates.x, 1e-6);
            // The ten values per anchor are used up by five x, y pairs, leaving no keypoint score;
            // -1 marks it as absent.
            EXPECT_EQ(keypoints[k].confidence, -1.0f);
        }
        EXPECT_TRUE(detections->transformation.has_value()) << "the camera frame's transformation";
    }
    pipeline.stop();
}

// The platform becomes the test name suffix, so it must be unique and hold only characters
// GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(Platforms, BetaFamilyOnDevice, ::testing::Values(Placement{"QEL4", false}, Placement{"QEL2", true}), [](const auto& info) {
    return std::string(info.param.platform);
});

}  // namespace
}  // namespace zel
