// The XFeat mono and stereo parsers on the emulated device: the device's networks send fixture
// tensors for every camera frame, the parser is built from the archive's head and runs there (QEL4)
// or on the host after the move at build time (QEL2). The parser's run decoder on the same tensors is
// the reference. The device receives a parser's properties alone: the tensor names, the sizes from
// the head and the model input, and the keypoint limit reach it; the mono trigger, a flag on the
// host, does not, so on the device the mono parser never takes a reference.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <random>

#include "beta/decoding/XFeatDecoding.hpp"
#include "betanodes/BetaFixtures.hpp"
#include "support/Emulator.hpp"
#include "support/SyntheticBlob.hpp"
#include "zelvio/beta/node/XFeatMonoParser.hpp"
#include "zelvio/beta/node/XFeatStereoParser.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/TrackedFeatures.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/NeuralNetwork.hpp"

namespace zel {
namespace {

using nlohmann::json;
using beta::node::XFeatMonoParser;
using beta::node::XFeatStereoParser;

constexpr std::uint32_t Side = 32;  // the archives' model input: 1 x 3 x 32 x 32
// The head's settings: positions in a 64 x 48 image (scale 2 by 1.5) and at most 6 keypoints of the
// 16 each fixture frame has.
const json HeadMetadata = {{"original_size", {64, 48}}, {"max_keypoints", 6}};
const char* const TriggerWarning = "the trigger takes effect only on the host";

// XFeat outputs at 32 x 32: 8 feature channels and 65 keypoint logits on the 4 x 4 grid, one peak per
// cell at pixel (cell * step) % 64 of it, a flat heat map. The feature seed and the step make the
// frames of the two networks differ.
std::vector<test::Tensor> xfeatOutputs(unsigned featureSeed, std::uint64_t step, float noise) {
    std::vector<float> feats(8 * 16), logits(65 * 16, 0.0f), heat(Side * Side, 1.0f);
    std::mt19937 base(3), jitter(featureSeed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for(float& v : feats) v = uniform(base) + noise * uniform(jitter);
    for(std::uint64_t cell = 0; cell < 16; ++cell) logits[((cell * step) % 64) * 16 + cell] = 8.0f;
    return {{"net_feats", {1, 8, 4, 4}, feats}, {"net_keypoints", {1, 65, 4, 4}, logits}, {"net_heatmaps", {1, 1, Side, Side}, heat}};
}

json fixtureJson(const test::Tensor& tensor) {
    return {{"name", tensor.name}, {"dims", tensor.dims}, {"dataType", "FP32"}, {"order", "NCHW"}, {"content", "values"}, {"values", tensor.values}};
}

struct Placement {
    const char* platform;
    bool onHost;
};

void PrintTo(const Placement& placement, std::ostream* out) {
    *out << placement.platform;
}

/// One network of the device: its model bytes and the fixture tensors it sends.
struct Network {
    std::vector<std::uint8_t> model;
    std::vector<test::Tensor> outputs;
};

/// An emulated device of the placement's platform whose networks send the fixtures, and the archive
/// of each network with one head of `parser`.
class Rig {
   public:
    Rig(const Placement& placement, const std::vector<std::vector<test::Tensor>>& fixtures, const char* parser) {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        qel2_ = std::string(placement.platform) == "QEL2";
        json models = json::array();
        for(std::size_t i = 0; i < fixtures.size(); ++i) {
            Network network{model(static_cast<std::uint8_t>(i), fixtures[i]), fixtures[i]};
            json outputs = json::array();
            for(const auto& tensor : network.outputs) outputs.push_back(fixtureJson(tensor));
            models.push_back({{"sha256", test::sha256Hex(network.model)}, {"outputs", outputs}});
            networks_.push_back(std::move(network));
        }
        test::EmulatorOptions options;
        options.description = {{"platform", placement.platform}, {"nnModels", models}};
        emulator_ = std::make_unique<test::Emulator>(options);
        for(std::size_t i = 0; i < networks_.size(); ++i) archives_.push_back(writeArchive(i, parser));
    }

    std::shared_ptr<Device> device() {
        return std::make_shared<Device>(emulator_->deviceInfo());
    }
    const std::filesystem::path& archive(std::size_t i) const {
        return archives_.at(i);
    }
    std::string log() const {
        return emulator_->log();
    }

   private:
    // A blob for QEL2 (its network reads the outputs from it), plain bytes for QEL4; each network's
    // model differs so that the device tells them apart by digest.
    std::vector<std::uint8_t> model(std::uint8_t index, const std::vector<test::Tensor>& outputs) const {
        if(!qel2_) return {'d', 'l', 'c', 1, 2, static_cast<std::uint8_t>(3 + index)};
        test::SyntheticBlob blob;
        blob.inputs = {{"image", {1, 3, Side, Side}, TensorInfo::DataType::U8F}};
        for(const auto& tensor : outputs) blob.outputs.push_back({tensor.name, tensor.dims});
        blob.body = {4, static_cast<std::uint8_t>(0x52 + index)};
        return blob.build();
    }

    std::filesystem::path writeArchive(std::size_t index, const char* parser) {
        const std::string modelName = qel2_ ? "net.blob" : "net.dlc";
        const auto folder = dir_.path() / ("net" + std::to_string(index));
        test::writeFile(folder / "src" / modelName, networks_[index].model);
        json outputs = json::array(), names = json::array();
        for(const auto& tensor : networks_[index].outputs) {
            outputs.push_back({{"name", tensor.name}, {"dtype", "float32"}});
            names.push_back(tensor.name);
        }
        test::writeText(folder / "src" / "config.json",
                        json{{"config_version", "1.0"},
                             {"model",
                              {{"metadata", {{"name", "net"}, {"path", modelName}}},
                               {"inputs", {{{"name", "image"}, {"dtype", "uint8"}, {"input_type", "image"}, {"layout", "NCHW"}, {"shape", {1, 3, Side, Side}}, {"preprocessing", {{"resize_mode", "STRETCH"}}}}}},
                               {"outputs", outputs},
                               {"heads", json::array({{{"parser", parser}, {"outputs", names}, {"metadata", HeadMetadata}}})}}}}
                            .dump());
        const auto path = folder / "net.tar";
        test::pack(test::Packer::GnuTar, folder / "src", {"config.json", modelName}, path);
        return path;
    }

    bool qel2_ = false;
    std::vector<Network> networks_;
    std::unique_ptr<test::Emulator> emulator_;
    test::TempDir dir_;
    std::vector<std::filesystem::path> archives_;
};

std::shared_ptr<node::NeuralNetwork> network(Pipeline& pipeline, Node::Output& frames, const std::filesystem::path& archive) {
    auto nn = pipeline.create<node::NeuralNetwork>();
    nn->setModelPath(archive);
    frames.link(nn->input);
    return nn;
}

/// The same entries in the same order: identifier, age and position in original-image pixels.
void expectSameFeatures(const TrackedFeatures& got, const TrackedFeatures& expected) {
    ASSERT_EQ(got.trackedFeatures.size(), expected.trackedFeatures.size());
    for(std::size_t i = 0; i < got.trackedFeatures.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& g = got.trackedFeatures[i];
        const auto& e = expected.trackedFeatures[i];
        EXPECT_EQ(g.id, e.id);
        EXPECT_EQ(g.age, e.age);
        EXPECT_NEAR(g.position.x, e.position.x, 1e-4);
        EXPECT_NEAR(g.position.y, e.position.y, 1e-4);
    }
}

class XFeatOnDevice : public ::testing::TestWithParam<Placement> {};

// The trigger is set before the start. On the host the first frame becomes the reference (its own
// message is empty) and the next frames, the same tensors, match it; on the device the trigger never
// arrives, every frame gets its empty message, and the build warns about it.
TEST_P(XFeatOnDevice, MonoParserTracksAgainstTheTriggeredFrameOnlyOnTheHost) {
    const Placement& placement = GetParam();
    const auto fixture = xfeatOutputs(3, 5, 0.0f);
    Rig rig(placement, {fixture}, "XFeatMonoParser");
    Pipeline pipeline(rig.device());
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto* frames = camera->requestOutput({Side, Side}, ImgFrame::Type::BGR888p, ImgResizeMode::STRETCH, 10.0f);
    auto nn = network(pipeline, *frames, rig.archive(0));
    auto parser = pipeline.create<test::Probed<XFeatMonoParser>>();
    parser->probe();
    parser->build(nn->out, NNArchive(rig.archive(0)));
    parser->setTrigger();
    // Blocking, so that no message of the run is dropped before the test takes it.
    auto out = parser->out.createOutputQueue(4, true);
    pipeline.start();
    EXPECT_EQ(parser->runOnHost(), placement.onHost);
    EXPECT_EQ(parser->getInputSize(), std::make_pair(Side, Side)) << "from the archive's model input";

    const auto& properties = parser->getProperties();
    beta::decoding::XFeatMonoDecoding decoder(properties);
    std::atomic<bool> trigger{true};
    std::int64_t lastSequence = -1;
    std::size_t matchedFrames = 0;
    for(int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        auto reference = test::message(fixture);
        auto step = decoder.decode(*reference, properties.initialConfig, properties);
        ASSERT_TRUE(step.current) << "every fixture frame has keypoints";
        const auto got = test::nextMessage<TrackedFeatures>(*out, 2 * test::patience());
        ASSERT_TRUE(got) << rig.log();
        EXPECT_GT(got->getSequenceNum(), lastSequence) << "the camera frames' sequence numbers";
        lastSequence = got->getSequenceNum();
        if(placement.onHost) {
            expectSameFeatures(*got, *step.message);
            decoder.consumeTrigger(step, trigger);
        } else {
            EXPECT_TRUE(got->trackedFeatures.empty()) << "no reference on the device";
        }
        if(!got->trackedFeatures.empty()) ++matchedFrames;
        if(HasFatalFailure()) break;
    }
    if(placement.onHost) {
        EXPECT_EQ(matchedFrames, 2U) << "the triggered first frame is the reference of the two after it";
        EXPECT_EQ(parser->count(TriggerWarning), 0U);
    } else {
        EXPECT_TRUE(parser->waitFor(TriggerWarning)) << "a trigger that cannot reach the device is reported";
    }
    pipeline.stop();
}

// Two networks on the same camera frames, one per input: the n-th reference message pairs with the
// n-th target message, on the device as on the host.
TEST_P(XFeatOnDevice, StereoParserMatchesTheTwoNetworksFrames) {
    const Placement& placement = GetParam();
    const auto left = xfeatOutputs(3, 5, 0.0f);
    const auto right = xfeatOutputs(11, 7, 0.2f);
    Rig rig(placement, {left, right}, "XFeatStereoParser");
    Pipeline pipeline(rig.device());
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto* frames = camera->requestOutput({Side, Side}, ImgFrame::Type::BGR888p, ImgResizeMode::STRETCH, 10.0f);
    auto reference = network(pipeline, *frames, rig.archive(0));
    auto target = network(pipeline, *frames, rig.archive(1));
    auto parser = pipeline.create<XFeatStereoParser>()->build(reference->out, target->out, NNArchive(rig.archive(0)));
    auto out = parser->out.createOutputQueue(4, true);
    pipeline.start();
    EXPECT_EQ(parser->runOnHost(), placement.onHost);

    const auto& properties = parser->getProperties();
    beta::decoding::XFeatStereoDecoding decoder(properties);
    const auto expected = decoder.decode(*test::message(left), *test::message(right), properties.initialConfig, properties);
    ASSERT_EQ(expected.outcome, beta::decoding::XFeatStereoDecoding::Outcome::Matched);
    const auto& features = expected.message->trackedFeatures;
    ASSERT_FALSE(features.empty()) << "the fixtures must match somewhere";
    EXPECT_LE(features.size(), 2U * 6U) << "the head's keypoint limit";
    bool beyondTheInput = false;
    for(const auto& f : features) beyondTheInput = beyondTheInput || f.position.x > Side;
    EXPECT_TRUE(beyondTheInput) << "positions in the 64 x 48 original image";
    for(int pair = 0; pair < 2; ++pair) {
        SCOPED_TRACE(pair);
        const auto got = test::nextMessage<TrackedFeatures>(*out, 2 * test::patience());
        ASSERT_TRUE(got) << rig.log();
        expectSameFeatures(*got, *expected.message);
        if(HasFatalFailure()) break;
    }
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Platforms,
                         XFeatOnDevice,
                         ::testing::Values(Placement{"QEL4", false}, Placement{"QEL2", true}),
                         [](const auto& info) { return std::string(info.param.platform); });

}  // namespace
}  // namespace zel
