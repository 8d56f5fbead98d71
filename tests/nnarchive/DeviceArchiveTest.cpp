// An NN archive and a zoo model reaching the neural-network node on the emulated device: the device
// knows the detector only by its SHA-256, so results arrive only when the exact blob bytes packed by
// GNU tar (or served by the stand-in hub) reached it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "nnarchive/ArchiveFixtures.hpp"
#include "nnarchive/HubStandIn.hpp"
#include "support/Emulator.hpp"
#include "support/SyntheticBlob.hpp"
#include "support/TestUtil.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/modelzoo/ModelZooSettings.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/DetectionNetwork.hpp"
#include "zelvio/pipeline/node/NeuralNetwork.hpp"
#include "zelvio/properties/ImgFrameCapability.hpp"
#include "zelvio/utility/HttpClient.hpp"

namespace zel {
namespace {

constexpr int Side = 300;

std::vector<std::uint8_t> detectorBlob() {
    test::SyntheticBlob blob;
    blob.inputs = {{"image", {1, 3, Side, Side}, TensorInfo::DataType::U8F}};
    blob.outputs = {{"detection_out", {1, 1, 10, 7}}};
    blob.body = {9, 0x5A, 0xA5};
    return blob.build();
}

class DeviceArchive : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        setenv("ZELVIO_SEARCH_TIMEOUT", test::scaledMs(3000).c_str(), 0);
        setenv("ZELVIO_ZOO_INTERNET_CHECK_TIMEOUT", test::scaledMs(10000).c_str(), 0);
        blob = detectorBlob();
        const nlohmann::json model = {{"sha256", test::sha256Hex(blob)},
                                      {"outputs", nlohmann::json::array({{{"name", "detection_out"}, {"dims", {1, 1, 10, 7}}, {"dataType", "FP16"}, {"content", "cardBox"}, {"label", 3}}})}};
        test::EmulatorOptions options;
        options.description = {{"nnModels", nlohmann::json::array({model})}};
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());

        test::writeFile(dir.path() / "src" / "detector.blob", blob);
        test::writeText(dir.path() / "src" / "config.json", R"({"config_version": "1.0", "model": {"metadata": {"name": "detector", "path": "detector.blob"},
            "inputs": [{"name": "image", "dtype": "uint8", "input_type": "image", "layout": "NCHW", "shape": [1, 3, 300, 300], "preprocessing": {"resize_mode": "STRETCH"}}],
            "outputs": [{"name": "detection_out", "dtype": "float16"}], "heads": [{"parser": "SSD", "metadata": {"conf_threshold": 0.5}}]}})");
        archive = dir.path() / "detector.tar.xz";
        test::pack(test::Packer::GnuTarXz, dir.path() / "src", {"config.json", "detector.blob"}, archive);
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }

    // Runs the network on the camera and returns the first result's detection rows.
    std::vector<float> firstResult(const std::shared_ptr<node::NeuralNetwork>& network, Pipeline& pipeline) {
        auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        const auto size = network->getNNArchive()->get().getInputSize(0).value();
        const auto mode = network->getNNArchive()->get().getInputResizeMode(0).value();
        camera->requestOutput({size.first, size.second}, ImgFrame::Type::BGR888p, mode, 10.0f)->link(network->input);
        auto results = network->out.createOutputQueue(4, true);
        pipeline.start();
        bool timedOut = false;
        const auto result = results->get<NNData>(2 * test::patience(), timedOut);
        pipeline.stop();
        if(!result) throw std::runtime_error("no result");
        const auto tensor = result->getTensor<float>("detection_out");
        return {tensor.begin(), tensor.end()};
    }

    test::TempDir dir;
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
    std::vector<std::uint8_t> blob;
    std::filesystem::path archive;
};

// A result is either the card (label 3 from the device's table) or the empty list.
void expectDetectorRows(const std::vector<float>& rows) {
    ASSERT_EQ(rows.size(), 70u);
    if(rows[0] == -1.0f) return;
    EXPECT_EQ(rows[1], 3.0f);
    EXPECT_NEAR(rows[2], 0.9f, 1e-3);
}

TEST_F(DeviceArchive, ArchivePathRunsOnTheDevice) {
    Pipeline pipeline(device);
    auto network = pipeline.create<node::NeuralNetwork>();
    network->setModelPath(archive);
    ASSERT_TRUE(network->getNNArchive());
    EXPECT_EQ(network->getNNArchive()->get().getModelType(), model::ModelType::BLOB);
    EXPECT_EQ(network->getAssetManager().get("__blob")->getData(), blob);
    expectDetectorRows(firstResult(network, pipeline));
}

TEST_F(DeviceArchive, ZooModelRunsOnTheDevice) {
    const test::TestCertificate certificate(dir.path() / "tls");
    test::HubStandIn hub(certificate);
    hub.serveFile("detector.tar.xz", test::readText(archive));
    hub.setDownloadLinks({200, nlohmann::json{{"hash", "d1"}, {"download_links", {hub.fileUrl("detector.tar.xz")}}}.dump()});
    modelzoo::setHealthEndpoint(hub.healthEndpoint());
    modelzoo::setDownloadEndpoint(hub.downloadEndpoint());
    http::setCaBundle(certificate.certificate.string());
    setenv("ZELVIO_ZOO_CACHE_PATH", (dir.path() / "cache").c_str(), 1);

    Pipeline pipeline(device);
    auto network = pipeline.create<node::NeuralNetwork>();
    NNModelDescription description;
    description.model = "team/detector";
    const auto opened = network->createNNArchive(description);
    EXPECT_EQ(description.platform, device->getPlatformAsString()) << "the device's platform is filled in";
    const auto requests = hub.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[1].parameters, (std::vector<std::pair<std::string, std::string>>{{"slug", "team/detector"}, {"platform", description.platform}}));
    EXPECT_EQ(opened.getBlob()->data, blob);
    expectDetectorRows(firstResult(network, pipeline));
}

// The group: the network runs the archive's blob, the parser decodes it as the archive's SSD head says.
TEST_F(DeviceArchive, DetectionNetworkFromArchive) {
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto detector = pipeline.create<node::DetectionNetwork>(device);
    const NNArchive opened(archive);
    detector->setNNArchive(opened);
    EXPECT_EQ(detector->detectionParser->getNNFamily(), DetectionNetworkType::MOBILENET);
    EXPECT_FLOAT_EQ(detector->getConfidenceThreshold(), 0.5f);
    EXPECT_EQ(detector->detectionParser->getNNArchiveVersionedConfig().getConfig<nn_archive::v1::Config>().model.metadata.name, "detector");
    camera->requestOutput({Side, Side}, ImgFrame::Type::BGR888p, ImgResizeMode::STRETCH, 10.0f)->link(detector->input);
    auto detections = detector->out.createOutputQueue(4, true);
    pipeline.start();
    int found = 0;
    for(int i = 0; i < 4; ++i) {
        bool timedOut = false;
        const auto result = detections->get<ImgDetections>(2 * test::patience(), timedOut);
        ASSERT_TRUE(result);
        for(const auto& detection : result->detections) {
            EXPECT_EQ(detection.label, 3u);
            EXPECT_NEAR(detection.confidence, 0.9f, 1e-3);
            ++found;
        }
    }
    pipeline.stop();
    EXPECT_LE(found, 4);
}

// What the group asks of a node linked to it as a whole: frames of its model's input size, width and
// height read by the input's layout; a model without a readable input size is a clear error.
TEST_F(DeviceArchive, DetectionGroupAsksForTheModelInputSize) {
    Pipeline pipeline(device);
    auto detector = pipeline.create<node::DetectionNetwork>(device);
    EXPECT_EQ(test::errorOf([&] { detector->getRequiredInputs(); }), "NNArchiveVersionedConfig is not set. Use setNNArchive(...) first.");
    struct Case {
        const char* why;
        std::string inputs;
        std::pair<std::uint32_t, std::uint32_t> size;
        std::string error;
    };
    const Case cases[] = {
        {"planar", R"([{"name": "image", "dtype": "uint8", "input_type": "image", "layout": "NCHW", "shape": [1, 3, 240, 320], "preprocessing": {}}])", {320, 240}, ""},
        {"interleaved", R"([{"name": "image", "dtype": "uint8", "input_type": "image", "layout": "NHWC", "shape": [1, 240, 320, 3], "preprocessing": {}}])", {320, 240}, ""},
        {"no input", "[]", {}, "DetectionNetwork: the model has no input to take the frame size from"},
        {"three entries", R"([{"name": "image", "dtype": "uint8", "input_type": "image", "layout": "NCHW", "shape": [3, 240, 320], "preprocessing": {}}])", {},
         "DetectionNetwork: the size of input 'image' cannot be read from its layout 'NCHW' and shape [3, 240, 320]"},
        {"no layout", R"([{"name": "image", "dtype": "uint8", "input_type": "image", "shape": [1, 3, 240, 320], "preprocessing": {}}])", {},
         "DetectionNetwork: the size of input 'image' cannot be read from its layout '' and shape [1, 3, 240, 320]"},
        {"zero width", R"([{"name": "image", "dtype": "uint8", "input_type": "image", "layout": "NCHW", "shape": [1, 3, 240, 0], "preprocessing": {}}])", {},
         "DetectionNetwork: the size of input 'image' cannot be read from its layout 'NCHW' and shape [1, 3, 240, 0]"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string text = R"({"config_version": "1.0", "model": {"metadata": {"name": "n", "path": "n.dlc"}, "inputs": )" + c.inputs
                                 + R"(, "outputs": [], "heads": [{"parser": "YOLO", "metadata": {"n_classes": 2}}]}})";
        detector->detectionParser->setConfig(NNArchiveVersionedConfig(std::vector<std::uint8_t>(text.begin(), text.end()), NNArchiveEntry::Compression::RAW_FS));
        if(!c.error.empty()) {
            EXPECT_EQ(test::errorOf([&] { detector->getRequiredInputs(); }), c.error);
            continue;
        }
        const auto required = detector->getRequiredInputs();
        ASSERT_EQ(required.size(), 1u);
        EXPECT_EQ(&required.front().first, &detector->input);
        const auto* frames = dynamic_cast<const ImgFrameCapability*>(required.front().second.get());
        ASSERT_NE(frames, nullptr);
        ASSERT_TRUE(frames->size.value);
        using Size = std::pair<std::uint32_t, std::uint32_t>;
        EXPECT_EQ(std::get<Size>(*frames->size.value), c.size) << "(width, height)";
    }
}

}  // namespace
}  // namespace zel
