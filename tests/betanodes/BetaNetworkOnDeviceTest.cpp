// A network and its beta parser both on the emulated device: the device's neural-network node sends
// fixture tensors (FP16, quantised U8, NHWC) for each camera frame, the parser built from the same
// archive (GNU tar, heads and model input) decodes them there (QEL4) or on the host after the move
// at build time (QEL2); the host loop on the same tensors is the reference.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "beta/engine/ParserEngines.hpp"
#include "betanodes/BetaFixtures.hpp"
#include "support/Emulator.hpp"
#include "support/SyntheticBlob.hpp"
#include "zelvio/beta/node/HRNetParser.hpp"
#include "zelvio/beta/node/ImageOutputParser.hpp"
#include "zelvio/beta/node/MapOutputParser.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/Keypoints.hpp"
#include "zelvio/pipeline/datatype/Map2D.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/NeuralNetwork.hpp"

namespace zel {
namespace {

using nlohmann::json;

// One platform and where its parsers are expected to run once the pipeline has started.
struct Placement {
    const char* platform;
    bool onHost;
};

class BetaNetworkOnDevice : public ::testing::TestWithParam<Placement> {
   protected:
    // The steps depend on each other. The model bytes come first, because the emulator is told
    // their hash; the emulator must exist before the device connects to it; and the archive is
    // packed from the same bytes, so that the hash of the model that is loaded matches the one
    // announced.
    void SetUp() override {
        // The last argument decides who wins: 0 keeps a value that the environment already has, 1
        // replaces it. Autocalibration is therefore forced off, while the other two can be
        // overridden from outside.
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        test::SyntheticBlob blob;
        blob.inputs = {{"image", {1, 3, 32, 32}, TensorInfo::DataType::U8F}};
        blob.outputs = {{"heat", {1, 4, 4, 3}}, {"depth", {1, 1, 2, 3}}};
        blob.body = {4, 0x51};
        // QEL2 runs compiled blobs; the newer generation takes a DLC model (any bytes: nothing reads them).
        qel2 = std::string(GetParam().platform) == "QEL2";
        model = qel2 ? blob.build() : std::vector<std::uint8_t>{'d', 'l', 'c', 1, 2, 3};
        modelName = qel2 ? "net.blob" : "net.dlc";
        // Heatmaps (N, H, W, K) = (1, 4, 4, 3) in NHWC; a U8 depth map with scale and zero point.
        heat.assign(48, 0.0f);
        // The index in NHWC order is (row * width + column) * channels + keypoint. The three
        // entries land at 18, 37 and 11, and all the others stay zero.
        heat[(1 * 4 + 2) * 3 + 0] = 0.9f;  // keypoint 0 at row 1, column 2
        heat[(3 * 4 + 0) * 3 + 1] = 0.7f;  // keypoint 1 at row 3, column 0
        heat[(0 * 4 + 3) * 3 + 2] = 0.2f;  // keypoint 2 below the threshold
        // With scale 0.5 and zero point 4 these values fit U8 exactly: 1 is stored as 6 and 10 as
        // 24. No rounding enters the comparison of the maps.
        depth = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 10.0f};
        const json outputs = json::array({{{"name", "heat"}, {"dims", {1, 4, 4, 3}}, {"dataType", "FP16"}, {"order", "NHWC"}, {"content", "values"}, {"values", heat}},
                                          {{"name", "depth"},
                                           {"dims", {1, 1, 2, 3}},
                                           {"dataType", "U8F"},
                                           {"order", "NCHW"},
                                           {"content", "values"},
                                           {"values", depth},
                                           {"quantization", {{"scale", 0.5}, {"zeroPoint", 4}}}}});
        test::EmulatorOptions options;
        // The output tensors are attached to the SHA-256 of the model, so the bytes hashed here
        // must be the same ones that go into the archive below.
        options.description = {{"platform", GetParam().platform}, {"nnModels", json::array({{{"sha256", test::sha256Hex(model)}, {"outputs", outputs}}})}};
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());

        test::writeFile(dir.path() / "src" / modelName, model);
        // The threshold 0.5 lies between the peaks 0.7 and 0.2, which is what drops the third
        // keypoint. One archive holds both heads, and each parser picks its own by name.
        const json heads = json::array({{{"parser", "HRNetParser"}, {"outputs", {"heat"}}, {"metadata", {{"score_threshold", 0.5}, {"keypoint_labels", {"a", "b", "c"}}}}},
                                         {{"parser", "MapOutputParser"}, {"outputs", {"depth"}}, {"metadata", {{"min_max_scaling", true}}}}});
        test::writeText(dir.path() / "src" / "config.json",
                        json{{"config_version", "1.0"},
                             {"model",
                              {{"metadata", {{"name", "net"}, {"path", modelName}}},
                               {"inputs", {{{"name", "image"}, {"dtype", "uint8"}, {"input_type", "image"}, {"layout", "NCHW"}, {"shape", {1, 3, 32, 32}}, {"preprocessing", {{"resize_mode", "STRETCH"}}}}}},
                               {"outputs", {{{"name", "heat"}, {"dtype", "float16"}}, {{"name", "depth"}, {"dtype", "uint8"}}}},
                               {"heads", heads}}}}
                            .dump());
        archivePath = dir.path() / "net.tar";
        test::pack(test::Packer::GnuTar, dir.path() / "src", {"config.json", modelName}, archivePath);
    }
    void TearDown() override {
        // The device is closed first, while the emulator at the other end of its connection still
        // exists.
        device.reset();
        emulator.reset();
    }

    test::TempDir dir;
    bool qel2 = true;
    std::string modelName;
    std::vector<std::uint8_t> model;
    std::vector<float> heat;
    std::vector<float> depth;
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
    std::filesystem::path archivePath;
};

TEST_P(BetaNetworkOnDevice, FixtureTensorsThroughTheParsers) {
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto network = pipeline.create<node::NeuralNetwork>();
    network->setModelPath(archivePath);
    // The requested frame has the 32 by 32 size and the planar colour layout that the model input
    // {1, 3, 32, 32} declares.
    camera->requestOutput({32, 32}, ImgFrame::Type::BGR888p, ImgResizeMode::STRETCH, 10.0f)->link(network->input);
    const NNArchive archive(archivePath);
    // Both parsers hang on the same network output and receive the same message with two layers.
    // The output name in its head tells each which layer to read.
    auto hrnet = pipeline.create<beta::node::HRNetParser>()->build(network->out, archive);
    auto map = pipeline.create<beta::node::MapOutputParser>()->build(network->out, archive);
    auto keypoints = hrnet->out.createOutputQueue(4, false);
    auto maps = map->out.createOutputQueue(4, false);
    pipeline.start();
    // Asked after the start, because the move to the host happens while the pipeline is built.
    // Before that, a parser on a QEL2 device still reports that it is not on the host.
    EXPECT_EQ(hrnet->runOnHost(), GetParam().onHost);
    EXPECT_EQ(map->runOnHost(), GetParam().onHost);

    // The reference: the host decoding of the same tensors.
    auto reference = test::message({{"heat", {1, 4, 4, 3}, heat, TensorInfo::DataType::FP16, TensorInfo::StorageOrder::NHWC},
                                    {"depth", {1, 1, 2, 3}, depth, TensorInfo::DataType::U8F, TensorInfo::StorageOrder::NCHW, 0.5f, 4.0f}});
    // The layer is named up front because the message holds two, and an empty name can be resolved
    // when there is just one.
    std::string layer = "heat";
    const auto expectedKeypoints = beta::engine::HRNetEngine::process(hrnet->getProperties(), hrnet->getProperties().initialConfig, reference, layer, {})->getKeypoints();
    // Checks the reference itself before it is used: the peaks 0.9 and 0.7 pass the threshold. The
    // coordinates are column / width and row / height, so 2 / 4 = 0.5 and 3 / 4 = 0.75.
    ASSERT_EQ(expectedKeypoints.size(), 2U);
    EXPECT_FLOAT_EQ(expectedKeypoints[0].imageCoordinates.x, 2.0f / 4.0f);
    EXPECT_FLOAT_EQ(expectedKeypoints[1].imageCoordinates.y, 3.0f / 4.0f);
    // Two rounds show that the parsers go on after their first message. The input tensors are the
    // same for each frame, so the same expectation serves both.
    for(int i = 0; i < 2; ++i) {
        const auto result = test::nextMessage<beta::Keypoints>(*keypoints, 2 * test::patience());
        ASSERT_TRUE(result) << emulator->log();
        const auto got = result->getKeypoints();
        ASSERT_EQ(got.size(), expectedKeypoints.size());
        for(std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].imageCoordinates.x, expectedKeypoints[k].imageCoordinates.x);
            EXPECT_EQ(got[k].imageCoordinates.y, expectedKeypoints[k].imageCoordinates.y);
            // The reference goes through FP16 like the device's tensor. A comparison with 0.9
            // would miss this tolerance, since the nearest FP16 value is 1843 / 2048, about
            // 0.8999.
            EXPECT_NEAR(got[k].confidence, expectedKeypoints[k].confidence, 1e-6);
            EXPECT_EQ(got[k].labelName, expectedKeypoints[k].labelName);
        }
        EXPECT_TRUE(result->transformation.has_value()) << "the camera frame's transformation";
        const auto depthMap = test::nextMessage<beta::Map2D>(*maps, 2 * test::patience());
        ASSERT_TRUE(depthMap);
        // The last two dimensions of {1, 1, 2, 3} are height and width, in that order.
        EXPECT_EQ(depthMap->getWidth(), 3U);
        EXPECT_EQ(depthMap->getHeight(), 2U);
        // Quantised with scale 0.5 and zero point 4, then min-max scaled: (v - 0) / 10.
        const std::vector<float> expectedMap{0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 1.0f};
        const auto values = depthMap->getMap();
        ASSERT_EQ(values.size(), expectedMap.size());
        for(std::size_t v = 0; v < values.size(); ++v) EXPECT_NEAR(values[v], expectedMap[v], 1e-6);
    }
    pipeline.stop();
}

// The platform name becomes the suffix of the test name, so a failure shows at once which
// placement broke.
INSTANTIATE_TEST_SUITE_P(Platforms, BetaNetworkOnDevice, ::testing::Values(Placement{"QEL4", false}, Placement{"QEL2", true}), [](const auto& info) {
    return std::string(info.param.platform);
});

// On a QEL2 device colour images are planar, on any other interleaved.
TEST(BetaImageOnDevice, PlanarOnQel2) {
    for(const std::string platform : {"QEL2", "QEL4"}) {
        test::EmulatorOptions options;
        options.description = {{"platform", platform}};
        test::Emulator emulator(options);
        auto device = std::make_shared<Device>(emulator.deviceInfo());
        Pipeline pipeline(device);
        auto parser = pipeline.create<beta::node::ImageOutputParser>();
        // The parser runs on the host for both platforms, so the colour layout can't depend on
        // where the decoding takes place, just on the platform of the pipeline's device.
        parser->setRunOnHost(true);
        auto in = parser->input.createInputQueue();
        auto out = parser->out.createOutputQueue();
        pipeline.start();
        in->send(test::message({{"img", {1, 3, 2, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}}));
        const auto frame = test::nextMessage<ImgFrame>(*out);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->getType(), platform == "QEL2" ? ImgFrame::Type::BGR888p : ImgFrame::Type::BGR888i) << platform;
        // The image is 2 pixels wide. A planar row holds one byte per pixel, which makes 2, and an
        // interleaved row holds three, which makes 6.
        EXPECT_EQ(frame->getStride(), platform == "QEL2" ? 2U : 6U) << platform;
        // Stopped inside the loop, before the device and the emulator of this round go out of
        // scope.
        pipeline.stop();
    }
}

}  // namespace
}  // namespace zel
