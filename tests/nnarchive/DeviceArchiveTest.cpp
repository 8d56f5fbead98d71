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
#include "zelvio/pipeline/node/ReplayVideo.hpp"
#include "zelvio/properties/ImgFrameCapability.hpp"
#include "zelvio/utility/HttpClient.hpp"

namespace zel {
namespace {

// Input width and height of the detector. The config.json text in SetUp repeats it as 300, so the
// two have to change together.
constexpr int Side = 300;

// The bytes must be the same on every run, since the device matches them by hash; changing a field
// here changes that hash. The output shape 1 x 1 x 10 x 7 gives the 70 values that
// expectDetectorRows counts.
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
        // A last argument of 0 keeps a value already set in the environment, so a run can choose
        // its own; 1 replaces it, as for autocalibration. The variables are set before the Device
        // is created.
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        setenv("ZELVIO_SEARCH_TIMEOUT", test::scaledMs(3000).c_str(), 0);
        setenv("ZELVIO_ZOO_INTERNET_CHECK_TIMEOUT", test::scaledMs(10000).c_str(), 0);
        blob = detectorBlob();
        // Ties the blob's hash to the output the emulated device should produce. The label 3 and
        // the output name given here are what the tests look for later.
        const nlohmann::json model = {{"sha256", test::sha256Hex(blob)},
                                      {"outputs", nlohmann::json::array({{{"name", "detection_out"}, {"dims", {1, 1, 10, 7}}, {"dataType", "FP16"}, {"content", "cardBox"}, {"label", 3}}})}};
        test::EmulatorOptions options;
        options.description = {{"nnModels", nlohmann::json::array({model})}};
        emulator = std::make_unique<test::Emulator>(options);
        // The emulator has to exist first, because the device is reached through the info it hands
        // out.
        device = std::make_shared<Device>(emulator->deviceInfo());

        test::writeFile(dir.path() / "src" / "detector.blob", blob);
        test::writeText(dir.path() / "src" / "config.json", R"({"config_version": "1.0", "model": {"metadata": {"name": "detector", "path": "detector.blob"},
            "inputs": [{"name": "image", "dtype": "uint8", "input_type": "image", "layout": "NCHW", "shape": [1, 3, 300, 300], "preprocessing": {"resize_mode": "STRETCH"}}],
            "outputs": [{"name": "detection_out", "dtype": "float16"}], "heads": [{"parser": "SSD", "metadata": {"conf_threshold": 0.5}}]}})");
        archive = dir.path() / "detector.tar.xz";
        // The archive is the one thing the tests pass on; the loose files under src serve just to
        // pack it.
        test::pack(test::Packer::GnuTarXz, dir.path() / "src", {"config.json", "detector.blob"}, archive);
    }
    void TearDown() override {
        // The device is released before the emulator it is connected to, so it can close its side
        // while the other end still exists.
        device.reset();
        emulator.reset();
    }

    // Runs the network on the camera and returns the first result's detection rows.
    std::vector<float> firstResult(const std::shared_ptr<node::NeuralNetwork>& network, Pipeline& pipeline) {
        auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        // Size and fit are read from the archive the network holds, so that archive must be set
        // before this is called. value() throws when the archive does not state them.
        const auto size = network->getNNArchive()->get().getInputSize(0).value();
        const auto mode = network->getNNArchive()->get().getInputResizeMode(0).value();
        camera->requestOutput({size.first, size.second}, ImgFrame::Type::BGR888p, mode, 10.0f)->link(network->input);
        // The queue is created before the start, so the first result cannot slip past it.
        auto results = network->out.createOutputQueue(4, true);
        pipeline.start();
        bool timedOut = false;
        // The wait is bounded: when nothing arrives in time the pointer is empty, which is tested
        // after the stop.
        const auto result = results->get<NNData>(2 * test::patience(), timedOut);
        pipeline.stop();
        // Stopping comes first, so the pipeline is not left running when this throws. An exception
        // is used because the fatal test macros need a function that returns void.
        if(!result) throw std::runtime_error("no result");
        const auto tensor = result->getTensor<float>("detection_out");
        return {tensor.begin(), tensor.end()};
    }

    // Declared first and so destroyed last, after the device and the emulator; the files stay in
    // place while anything might use them.
    test::TempDir dir;
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
    std::vector<std::uint8_t> blob;
    std::filesystem::path archive;
};

// A camera that keeps what the builds ask of it; the requests still reach the real camera.
class RecordingCamera : public node::Camera {
   public:
    using node::Camera::requestOutput;
    // Overriding one overload hides the others of that name in the base class, which is why the
    // using declaration above is needed.
    Output* requestOutput(const Capability& capability, bool onHost) override {
        // Casting to a reference throws std::bad_cast for any other kind of capability, so an
        // unexpected request fails the test. The capability is stored by value and stays valid
        // after the call.
        requested.push_back(dynamic_cast<const ImgFrameCapability&>(capability));
        onHostFlags.push_back(onHost);
        return node::Camera::requestOutput(capability, onHost);
    }
    std::vector<ImgFrameCapability> requested;
    std::vector<bool> onHostFlags;
};

using Size = std::pair<std::uint32_t, std::uint32_t>;

Size sizeOf(const ImgFrameCapability& capability) {
    // Expects one exact size. A capability without a size, or with another form of it such as a
    // range, throws here instead of giving a misleading number.
    return std::get<Size>(capability.size.value.value());
}

std::optional<float> fpsOf(const ImgFrameCapability& capability) {
    // An empty result tells "no rate was asked for" apart from any number, which the build tests
    // rely on.
    if(!capability.fps.value) return std::nullopt;
    return std::get<float>(*capability.fps.value);
}

// An archive of one model file and a configuration with the given inputs, packed by GNU tar.
std::filesystem::path packArchive(const std::filesystem::path& folder,
                                  const std::string& name,
                                  const std::string& modelFile,
                                  const std::vector<std::uint8_t>& model,
                                  const std::string& inputs) {
    // The folder carries the archive's name, so cases sharing one temporary folder keep their
    // config.json files apart. `inputs` is pasted in as raw JSON, for example "[]".
    const auto source = folder / (name + "-src");
    test::writeFile(source / modelFile, model);
    test::writeText(source / "config.json",
                    R"({"config_version": "1.0", "model": {"metadata": {"name": ")" + name + R"(", "path": ")" + modelFile + R"("}, "inputs": )" + inputs
                        + R"(, "outputs": [{"name": "detection_out", "dtype": "float16"}], "heads": [{"parser": "SSD", "metadata": {"conf_threshold": 0.5}}]}})");
    const auto archive = folder / (name + ".tar");
    test::pack(test::Packer::GnuTar, source, {"config.json", modelFile}, archive);
    return archive;
}

std::string imageInput(const std::string& layout, const std::string& shape, const std::string& preprocessing = "{}") {
    std::string input = R"({"name": "image", "dtype": "uint8", "input_type": "image", )";
    // An empty layout leaves the key out altogether, which is how a test describes an input whose
    // shape cannot be interpreted.
    if(!layout.empty()) input += R"("layout": ")" + layout + R"(", )";
    return input + R"("shape": )" + shape + R"(, "preprocessing": )" + preprocessing + "}";
}

// A result is either the card (label 3 from the device's table) or the empty list.
void expectDetectorRows(const std::vector<float>& rows) {
    // Ten rows of seven values. A fatal failure leaves this helper but not the calling test; it
    // protects the indexing below.
    ASSERT_EQ(rows.size(), 70u);
    // A first value of -1 marks an empty list, which is valid because the camera frame need not
    // show the card.
    if(rows[0] == -1.0f) return;
    EXPECT_EQ(rows[1], 3.0f);
    // The device sends FP16, where 0.9 is not exact and neighbouring values are about 0.0005
    // apart; the tolerance covers that rounding.
    EXPECT_NEAR(rows[2], 0.9f, 1e-3);
}

TEST_F(DeviceArchive, ArchivePathRunsOnTheDevice) {
    Pipeline pipeline(device);
    auto network = pipeline.create<node::NeuralNetwork>();
    network->setModelPath(archive);
    ASSERT_TRUE(network->getNNArchive());
    EXPECT_EQ(network->getNNArchive()->get().getModelType(), model::ModelType::BLOB);
    // The model asset must equal the original bytes after unpacking the xz archive, since one
    // changed byte would give a hash the device does not know.
    EXPECT_EQ(network->getAssetManager().get("__blob")->getData(), blob);
    expectDetectorRows(firstResult(network, pipeline));
}

TEST_F(DeviceArchive, ZooModelRunsOnTheDevice) {
    const test::TestCertificate certificate(dir.path() / "tls");
    // The hub uses the certificate made above, which the HTTP client accepts after setCaBundle.
    // That call and both endpoints must come before createNNArchive, which sends the requests.
    test::HubStandIn hub(certificate);
    hub.serveFile("detector.tar.xz", test::readText(archive));
    // The answer to the model query points back to the hub's own copy of the archive, so the
    // download stays local as well.
    hub.setDownloadLinks({200, nlohmann::json{{"hash", "d1"}, {"download_links", {hub.fileUrl("detector.tar.xz")}}}.dump()});
    modelzoo::setHealthEndpoint(hub.healthEndpoint());
    modelzoo::setDownloadEndpoint(hub.downloadEndpoint());
    http::setCaBundle(certificate.certificate.string());
    // A cache inside this test's folder starts empty, so the model really has to be fetched. The 1
    // replaces any cache path left by an earlier test.
    setenv("ZELVIO_ZOO_CACHE_PATH", (dir.path() / "cache").c_str(), 1);

    Pipeline pipeline(device);
    auto network = pipeline.create<node::NeuralNetwork>();
    NNModelDescription description;
    description.model = "team/detector";
    const auto opened = network->createNNArchive(description);
    EXPECT_EQ(description.platform, device->getPlatformAsString()) << "the device's platform is filled in";
    const auto requests = hub.requests();
    ASSERT_FALSE(requests.empty());
    // The model query is the second request the hub records. Names, values and order of its
    // parameters are compared.
    EXPECT_EQ(requests[1].parameters, (std::vector<std::pair<std::string, std::string>>{{"slug", "team/detector"}, {"platform", description.platform}}));
    EXPECT_EQ(opened.getBlob()->data, blob);
    // firstResult reads the archive from the node, and nothing was set by hand here:
    // createNNArchive on this node also applies what it returns.
    expectDetectorRows(firstResult(network, pipeline));
}

// The group: the network runs the archive's blob, the parser decodes it as the archive's SSD head says.
TEST_F(DeviceArchive, DetectionNetworkFromArchive) {
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto detector = pipeline.create<node::DetectionNetwork>(device);
    const NNArchive opened(archive);
    // A single call on the group configures both inner nodes; the checks below look at the parser,
    // and the results show that the network was set too.
    detector->setNNArchive(opened);
    EXPECT_EQ(detector->detectionParser->getNNFamily(), DetectionNetworkType::MOBILENET);
    EXPECT_FLOAT_EQ(detector->getConfidenceThreshold(), 0.5f);
    EXPECT_EQ(detector->detectionParser->getNNArchiveVersionedConfig().getConfig<nn_archive::v1::Config>().model.metadata.name, "detector");
    camera->requestOutput({Side, Side}, ImgFrame::Type::BGR888p, ImgResizeMode::STRETCH, 10.0f)->link(detector->input);
    auto detections = detector->out.createOutputQueue(4, true);
    pipeline.start();
    // Counts detections over four results. One card gives at most one detection per frame, so 4 is
    // the upper limit; zero is accepted because the card may be out of view.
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
    // The group reads the input size from its parser's config, so asking before one is set gives
    // the parser's own error.
    EXPECT_EQ(test::errorOf([&] { detector->getRequiredInputs(); }), "NNArchiveVersionedConfig is not set. Use setNNArchive(...) first.");
    struct Case {
        const char* why;
        std::string inputs;
        std::pair<std::uint32_t, std::uint32_t> size;
        std::string error;
    };
    // Shape entries are matched to the layout letters one by one: NCHW with [1, 3, 240, 320] has H
    // = 240 and W = 320, so the size is (320, 240). A shape of three entries does not fit four
    // letters, and a zero is refused like a missing size.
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
        // The config goes straight to the parser, which needs no archive or model file. The one
        // detector is reused, so each case replaces the config of the case before.
        detector->detectionParser->setConfig(NNArchiveVersionedConfig(std::vector<std::uint8_t>(text.begin(), text.end()), NNArchiveEntry::Compression::RAW_FS));
        if(!c.error.empty()) {
            EXPECT_EQ(test::errorOf([&] { detector->getRequiredInputs(); }), c.error);
            continue;
        }
        const auto required = detector->getRequiredInputs();
        ASSERT_EQ(required.size(), 1u);
        // Addresses are compared: the requirement must name the group's own input and not that of
        // a node inside it.
        EXPECT_EQ(&required.front().first, &detector->input);
        // The requirement is held as a general capability, so the cast gives null for another
        // kind; the fatal check protects the access that follows.
        const auto* frames = dynamic_cast<const ImgFrameCapability*>(required.front().second.get());
        ASSERT_NE(frames, nullptr);
        ASSERT_TRUE(frames->size.value);
        using Size = std::pair<std::uint32_t, std::uint32_t>;
        EXPECT_EQ(std::get<Size>(*frames->size.value), c.size) << "(width, height)";
    }
}

// The frame format a model takes, read from its archive for the device's platform (here QEL2):
// size by the input's layout, frame type from "zel_type" or the platform's default; a base
// capability keeps every other field.
TEST_F(DeviceArchive, FrameCapabilityFromTheArchive) {
    Pipeline pipeline(device);
    auto network = pipeline.create<node::NeuralNetwork>();
    ImgFrameCapability base;
    // Chosen to differ from the model's 640 x 480, so the case with a base shows that the model's
    // size replaces the caller's.
    base.size.value = Size{1920, 1080};
    base.fps.value = 15.0f;
    base.resizeMode = ImgResizeMode::LETTERBOX;
    base.enableUndistortion = false;
    base.alphaScaling = 0.5f;
    struct Case {
        const char* why;
        std::string modelFile;
        std::string inputs;
        std::optional<ImgFrameCapability> base;
        Size size;
        ImgFrame::Type type;
        std::string error;
    };
    // 480 high and 640 wide. Listed twice in one array it also makes the case with two inputs.
    const std::string planar = imageInput("NCHW", "[1, 3, 480, 640]");
    const Case cases[] = {
        {"planar input, no frame type: the QEL2 default", "m.blob", "[" + planar + "]", std::nullopt, {640, 480}, ImgFrame::Type::BGR888p, ""},
        {"interleaved input: width and height by the layout", "m.blob", "[" + imageInput("NHWC", "[1, 480, 640, 3]") + "]", std::nullopt, {640, 480},
         ImgFrame::Type::BGR888p, ""},
        {"the archive names the frame type", "m.blob", "[" + imageInput("NCHW", "[1, 3, 480, 640]", R"({"zel_type": "NV12"})") + "]", std::nullopt, {640, 480},
         ImgFrame::Type::NV12, ""},
        {"frame type names match letter case", "m.blob", "[" + imageInput("NCHW", "[1, 3, 480, 640]", R"({"zel_type": "nv12"})") + "]", std::nullopt, {}, {},
         "Unsupported input type: nv12"},
        {"a base keeps its rate, fit, undistortion and alpha", "m.blob", "[" + planar + "]", base, {640, 480}, ImgFrame::Type::BGR888p, ""},
        {"two inputs", "m.blob", "[" + planar + ", " + planar + "]", std::nullopt, {}, {}, "Model has multiple inputs, it has to be linked manually"},
        {"no input", "m.blob", "[]", std::nullopt, {}, {}, "Model has multiple inputs, it has to be linked manually"},
        {"no layout to read the size by", "m.blob", "[" + imageInput("", "[1, 3, 480, 640]") + "]", std::nullopt, {}, {},
         "Input height and width not specified in the model"},
        {"a DLC model runs on QEL4 only", "m.dlc", "[" + planar + "]", std::nullopt, {}, {}, "Platform not supported by the neural network model"},
        {"another model format names no platform", "m.onnx", "[" + planar + "]", std::nullopt, {}, {}, "Platform not supported by the neural network model"},
    };
    int n = 0;
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case packs the same blob bytes, whatever the file name, so the extension decides
        // the model kind. The expected 640 x 480 differs from the blob's own 300 x 300 input and
        // can come only from config.json.
        const NNArchive opened(packArchive(dir.path(), "case" + std::to_string(n++), c.modelFile, blob, c.inputs));
        if(!c.error.empty()) {
            // Exactly one input is required, which is why an empty list gives the same message as
            // two inputs.
            EXPECT_EQ(test::errorOf([&] { network->getFrameCapability(opened, c.base); }), c.error);
            continue;
        }
        const auto capability = network->getFrameCapability(opened, c.base);
        EXPECT_EQ(sizeOf(capability), c.size) << "(width, height)";
        EXPECT_EQ(capability.type, c.type);
        // Without a base, the remaining fields must equal those of a default capability; with one,
        // they must equal the caller's. Size and type are left out, as the model decides them.
        const ImgFrameCapability expectedRest = c.base.value_or(ImgFrameCapability{});
        EXPECT_EQ(capability.fps, expectedRest.fps);
        EXPECT_EQ(capability.resizeMode, expectedRest.resizeMode);
        EXPECT_EQ(capability.enableUndistortion, expectedRest.enableUndistortion);
        EXPECT_EQ(capability.alphaScaling, expectedRest.alphaScaling);
        EXPECT_EQ(capability.ispOutput, expectedRest.ispOutput);
    }

    // Linking an output by hand takes any model the node can load, whatever the platform.
    const NNArchive dlc(packArchive(dir.path(), "dlc", "m.dlc", blob, "[" + planar + "]"));
    auto replay = pipeline.create<node::ReplayVideo>();
    // Linking a given output asks for no frame format, so the platform check does not apply and
    // the DLC is accepted on this device.
    EXPECT_EQ(network->build(replay->out, dlc), network);
    EXPECT_EQ(network->properties.modelSource, NeuralNetworkProperties::ModelSource::CUSTOM_MODEL);
    EXPECT_TRUE(network->input.isConnected());
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    // The same archive is refused through the camera, because that form has to work out a frame
    // format for the platform first.
    EXPECT_EQ(test::errorOf([&] { network->build(camera, dlc); }), "Platform not supported by the neural network model");

    // Without a device there is no platform to read the format for.
    auto unbound = std::make_shared<node::NeuralNetwork>();
    EXPECT_EQ(test::errorOf([&] { unbound->getFrameCapability(dlc); }),
              "NeuralNetwork: the frame format of a model needs the node's device, and the node has none");
}

// The camera forms ask the camera for the model's format with the caller's rate and fit (the
// archive's resize mode when none is given), and the frames the emulated camera then delivers to the
// network are of that format.
TEST_F(DeviceArchive, NetworkBuildsOnTheCameraInTheModelFormat) {
    ImgFrameCapability wide;
    // A size the model does not take: the test expects 300 x 300 to be requested all the same,
    // while the rate and fit below are kept.
    wide.size.value = Size{1920, 1080};
    wide.fps.value = 15.0f;
    wide.resizeMode = ImgResizeMode::LETTERBOX;
    struct Case {
        const char* why;
        // Holds one of the build overloads as a call, so the loop can check them alike. The
        // generic lambdas take their argument types from this signature, and the one that captures
        // `wide` refers to the variable above.
        std::function<void(node::NeuralNetwork&, const std::shared_ptr<node::Camera>&, const NNArchive&)> build;
        std::optional<float> fps;
        ImgResizeMode resizeMode;
    };
    const Case cases[] = {
        {"neither rate nor fit: the archive's STRETCH and no rate", [](auto& n, auto& c, auto& a) { n.build(c, a); }, std::nullopt, ImgResizeMode::STRETCH},
        {"rate and fit given", [](auto& n, auto& c, auto& a) { n.build(c, a, 10.0f, ImgResizeMode::LETTERBOX); }, 10.0f, ImgResizeMode::LETTERBOX},
        {"a capability: the model's size, the caller's rate and fit", [&wide](auto& n, auto& c, auto& a) { n.build(c, a, wide); }, 15.0f,
         ImgResizeMode::LETTERBOX},
    };
    const NNArchive opened(archive);
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Pipeline pipeline(device);
        // A new camera per case starts with empty records. The variable keeps the type
        // RecordingCamera, whose lists are read below.
        auto camera = pipeline.create<RecordingCamera>();
        camera->build(CameraBoardSocket::CAM_A);
        auto network = pipeline.create<node::NeuralNetwork>();
        c.build(*network, camera, opened);
        // One build must lead to one request; the fatal check also makes the calls to front()
        // valid.
        ASSERT_EQ(camera->requested.size(), 1u);
        const auto& requested = camera->requested.front();
        EXPECT_FALSE(camera->onHostFlags.front());
        EXPECT_EQ(sizeOf(requested), (Size{Side, Side}));
        EXPECT_EQ(requested.type, ImgFrame::Type::BGR888p);
        // With no rate given, the request must carry none at all, not a zero or a default number.
        EXPECT_EQ(fpsOf(requested), c.fps);
        EXPECT_EQ(requested.resizeMode, c.resizeMode);
        ASSERT_TRUE(network->getNNArchive());
        EXPECT_EQ(network->getAssetManager().get("__blob")->getData(), blob);
        EXPECT_TRUE(network->input.isConnected());
    }

    // End to end: the camera's frames reach the network in the model's format.
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto network = pipeline.create<node::NeuralNetwork>()->build(camera, opened, 10.0f);
    // The passthrough output gives back the frame the network worked on, so its size and type show
    // what really arrived, not just what was requested.
    auto frames = network->passthrough.createOutputQueue(4, true);
    auto results = network->out.createOutputQueue(4, true);
    pipeline.start();
    // The flag is not examined; a timeout shows up as an empty pointer. Both pointers are checked
    // after the stop, so a fatal failure does not return with the pipeline running.
    bool timedOut = false;
    const auto frame = frames->get<ImgFrame>(2 * test::patience(), timedOut);
    const auto result = results->get<NNData>(2 * test::patience(), timedOut);
    pipeline.stop();
    ASSERT_TRUE(frame);
    // Side is an int while the frame reports unsigned numbers; the cast keeps the comparison
    // between like types.
    EXPECT_EQ(frame->getWidth(), static_cast<std::uint32_t>(Side));
    EXPECT_EQ(frame->getHeight(), static_cast<std::uint32_t>(Side));
    EXPECT_EQ(frame->getType(), ImgFrame::Type::BGR888p);
    ASSERT_TRUE(result);
    const auto tensor = result->getTensor<float>("detection_out");
    expectDetectorRows({tensor.begin(), tensor.end()});
}

// A replayed video is set to the model's size and frame type, and to the rate when one is given.
TEST_F(DeviceArchive, ReplayBuildSetsTheModelFormat) {
    const NNArchive opened(archive);
    // The empty optional stands for a caller who gives no rate. It expects the replay to report 0,
    // while 12 must come back unchanged.
    for(const std::optional<float> fps : {std::optional<float>(), std::optional<float>(12.0f)}) {
        SCOPED_TRACE(fps ? "with a rate" : "without a rate");
        Pipeline pipeline(device);
        auto replay = pipeline.create<node::ReplayVideo>();
        auto network = pipeline.create<node::NeuralNetwork>();
        EXPECT_EQ(network->build(replay, opened, fps), network);
        EXPECT_EQ(replay->getOutFrameType(), ImgFrame::Type::BGR888p);
        EXPECT_EQ(replay->getSize(), std::make_tuple(Side, Side));
        // value_or(0.0f) turns the missing rate into the number the replay node uses for "not
        // set".
        EXPECT_EQ(replay->getFps(), fps.value_or(0.0f)) << "an unset rate stays unset";
        EXPECT_TRUE(network->input.isConnected());
    }
}

// The group built on the camera: the network asks for the model's format, the parser is set from
// the archive the network then holds, and detections of the card arrive.
TEST_F(DeviceArchive, DetectionGroupBuildsOnTheCamera) {
    Pipeline pipeline(device);
    auto camera = pipeline.create<RecordingCamera>();
    camera->build(CameraBoardSocket::CAM_A);
    auto detector = pipeline.create<node::DetectionNetwork>(device);
    // Neither a fit nor a resize mode is passed, so the STRETCH checked below has to come from the
    // archive's preprocessing entry.
    EXPECT_EQ(detector->build(camera, NNArchive(archive), 10.0f), detector);
    ASSERT_EQ(camera->requested.size(), 1u);
    EXPECT_EQ(sizeOf(camera->requested.front()), (Size{Side, Side}));
    EXPECT_EQ(camera->requested.front().resizeMode, ImgResizeMode::STRETCH);
    EXPECT_EQ(detector->detectionParser->getNNFamily(), DetectionNetworkType::MOBILENET);
    EXPECT_EQ(detector->detectionParser->getNNArchiveVersionedConfig().getConfig<nn_archive::v1::Config>().model.metadata.name, "detector");
    auto detections = detector->out.createOutputQueue(4, true);
    pipeline.start();
    bool timedOut = false;
    const auto result = detections->get<ImgDetections>(2 * test::patience(), timedOut);
    pipeline.stop();
    ASSERT_TRUE(result);
    // An empty list passes, since the card need not be in the frame; any detection that does
    // arrive must carry the label from the device's table.
    for(const auto& detection : result->detections) EXPECT_EQ(detection.label, 3u);

    // By hand: an output and an archive.
    Pipeline second(device);
    // This part checks the wiring alone: the second pipeline is not started, and the replay node
    // merely supplies an output to link.
    auto replay = second.create<node::ReplayVideo>();
    auto manual = second.create<node::DetectionNetwork>(device);
    EXPECT_EQ(manual->build(replay->out, NNArchive(archive)), manual);
    EXPECT_TRUE(manual->input.isConnected());
    // Network and parser must both have been set by the one build call; the blob bytes show the
    // first, the family below the second.
    EXPECT_EQ(manual->neuralNetwork->getAssetManager().get("__blob")->getData(), blob);
    EXPECT_EQ(manual->detectionParser->getNNFamily(), DetectionNetworkType::MOBILENET);
}

// The zoo operations of the group and the network's model decoding, against the loopback hub.
TEST_F(DeviceArchive, ZooModelsForTheGroupAndByName) {
    const test::TestCertificate certificate(dir.path() / "tls");
    test::HubStandIn hub(certificate);
    hub.serveFile("detector.tar.xz", test::readText(archive));
    // The same answer serves all the zoo calls in this test: the group's createNNArchive, both
    // setFromModelZoo calls and decodeModel.
    hub.setDownloadLinks({200, nlohmann::json{{"hash", "d1"}, {"download_links", {hub.fileUrl("detector.tar.xz")}}}.dump()});
    modelzoo::setHealthEndpoint(hub.healthEndpoint());
    modelzoo::setDownloadEndpoint(hub.downloadEndpoint());
    http::setCaBundle(certificate.certificate.string());
    setenv("ZELVIO_ZOO_CACHE_PATH", (dir.path() / "cache").c_str(), 1);

    Pipeline pipeline(device);
    auto detector = pipeline.create<node::DetectionNetwork>(device);
    NNModelDescription description;
    description.model = "team/detector";
    const auto opened = detector->createNNArchive(description);
    EXPECT_EQ(description.platform, device->getPlatformAsString());
    EXPECT_EQ(opened.getBlob()->data, blob);
    EXPECT_FALSE(detector->neuralNetwork->getNNArchive()) << "the group returns the archive without applying it";
    EXPECT_EQ(test::errorOf([&] { detector->detectionParser->getNNArchiveVersionedConfig(); }), "NNArchiveVersionedConfig is not set. Use setNNArchive(...) first.");
    // The archive is found, but it holds a plain blob, so the requested 6 cores cannot be applied
    // and the call is refused.
    EXPECT_EQ(test::errorOf([&] { detector->setFromModelZoo(test::md({"team/detector"}), 6, true); }),
              "NNArchive type is not SUPERBLOB. Use setNNArchive(const NNArchive& nnArchive) instead.")
        << "only a super-blob archive takes a core count";
    // Without a core count the same model is accepted, and both inner nodes are set from it.
    detector->setFromModelZoo(test::md({"team/detector"}));
    EXPECT_TRUE(detector->neuralNetwork->getNNArchive());
    EXPECT_EQ(detector->detectionParser->getNNFamily(), DetectionNetworkType::MOBILENET);

    auto network = pipeline.create<node::NeuralNetwork>();
    // The hub's record grows through the whole test, so the requests made by decodeModel are found
    // by counting from here.
    const auto before = hub.requests().size();
    network->decodeModel(std::string("team/detector"));
    const auto requests = hub.requests();
    ASSERT_GT(requests.size(), before);
    // As in the other zoo test, the model query is the second request of its batch, hence before +
    // 1. The caller gave just a name, so the platform must come from the device.
    EXPECT_EQ(requests[before + 1].parameters, (std::vector<std::pair<std::string, std::string>>{{"slug", "team/detector"}, {"platform", device->getPlatformAsString()}}));
    ASSERT_TRUE(network->getNNArchive());
    EXPECT_EQ(network->getAssetManager().get("__blob")->getData(), blob);

    auto unbound = std::make_shared<node::DetectionNetwork>(nullptr);
    // The group is made without a pipeline and with a null device, so this set-up step is called
    // by hand before the group is used.
    unbound->buildInternal();
    // The assignment clears the platform filled in earlier and still yields the named variable,
    // which a non-const reference parameter can bind to.
    EXPECT_EQ(test::errorOf([&] { unbound->createNNArchive(description = NNModelDescription{}); }), "Device is not set.");
    EXPECT_EQ(test::errorOf([&] { unbound->setFromModelZoo(test::md({"team/detector"}), 6, true); }), "Device is not set. Use setDevice(...) first.");
}

}  // namespace
}  // namespace zel
