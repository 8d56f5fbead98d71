// A segmentation network as a user builds it from an NN archive: the network on the camera, its
// SegmentationParser from the same archive's head (labels, background class, threshold), on a QEL4
// device where the parser runs on the device and beside a QEL2 one where it moves to the host; then
// a step size sent at run time. The oracle is a numpy arg-max over the network's own output (the
// raw half-precision payload read through its strides), with the threshold and the background
// channel as the mask rules state them; the output grid is a quarter of the input's size, and each
// mask pixel must map back to the input pixel its sample was taken at.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nnarchive/ArchiveFixtures.hpp"
#include "support/EmulatedDeviceTest.hpp"
#include "support/ExpectMessage.hpp"
#include "support/Oracle.hpp"
#include "support/SyntheticBlob.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"
#include "zelvio/pipeline/datatype/SegmentationParserConfig.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/NeuralNetwork.hpp"
#include "zelvio/pipeline/node/SegmentationParser.hpp"

namespace zel {
namespace {

constexpr int NetWidth = 64, NetHeight = 48;
// The output grid: a background channel and three classes.
constexpr int Channels = 4, GridWidth = 16, GridHeight = 12;
constexpr float Threshold = 0.3f;

// Scores that cover every rule: a class beats the others, ties (the lower class wins), a class at
// the threshold (no class), the background above every class (no class).
std::vector<float> scores() {
    std::vector<float> values(static_cast<std::size_t>(Channels * GridWidth * GridHeight));
    for(int c = 0; c < Channels; ++c) {
        for(int y = 0; y < GridHeight; ++y) {
            for(int x = 0; x < GridWidth; ++x) {
                const int i = (x * 7 + y * 5 + c * 11) % 13;
                float v = static_cast<float>(i) / 16.0f;
                if(x == 3 && c > 0) v = 0.5f;                  // a three-way tie
                if(x == 5 && c > 0) v = c == 2 ? Threshold : 0.125f;  // at the threshold only
                if(x == 7) v = c == 0 ? 0.875f : 0.5f;         // the background wins
                values[static_cast<std::size_t>((c * GridHeight + y) * GridWidth + x)] = v;
            }
        }
    }
    return values;
}

// numpy's mask of the tensor: the raw payload read through the descriptor's strides, every
// `step`-th sample, the arg-max over classes 1.. where it beats both the threshold and channel 0.
std::vector<std::uint8_t> numpyMask(const NNData& output, int step) {
    const auto info = output.getTensorInfo("segmentation");
    if(!info) throw std::runtime_error("no tensor segmentation");
    const auto payload = output.getData();
    const std::string script = R"(
import sys, numpy as np
offset, cs, hs, ws, C, H, W, step, t = sys.argv[1:10]
offset, cs, hs, ws, C, H, W, step = map(int, (offset, cs, hs, ws, C, H, W, step))
t = np.float32(t)
raw = np.frombuffer(sys.stdin.buffer.read(), dtype=np.uint8)
v = np.lib.stride_tricks.as_strided(raw[offset:].view(np.float16), shape=(C, H, W), strides=(cs, hs, ws)).astype(np.float32)
v = v[:, ::step, ::step][:, :H // step, :W // step]
best = np.maximum(v[0], t)
classes = v[1:]
top = classes.max(axis=0)
label = classes.argmax(axis=0) + 1
mask = np.where(top > best, label, 255).astype(np.uint8)
sys.stdout.write(' '.join(str(int(m)) for m in mask.ravel()))
)";
    const std::string arguments = std::to_string(info->offset) + " " + std::to_string(info->getChannelStride()) + " " + std::to_string(info->getHeightStride())
                                  + " " + std::to_string(info->getWidthStride()) + " " + std::to_string(info->getChannels()) + " "
                                  + std::to_string(info->getHeight()) + " " + std::to_string(info->getWidth()) + " " + std::to_string(step) + " "
                                  + std::to_string(Threshold);
    const auto text = test::runPythonScript(script, std::string(payload.begin(), payload.end()), arguments);
    std::vector<std::uint8_t> mask;
    std::size_t at = 0;
    while(at < text.size()) {
        std::size_t used = 0;
        mask.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(at), &used)));
        at += used;
        while(at < text.size() && text[at] == ' ') ++at;
    }
    return mask;
}

struct Placement {
    const char* name;
    const char* platform;
    bool parserOnHost;  // where the parser must end up
};

// One emulated device per placement, each knowing the network by its model's digest.
class SegmentationJourney : public test::OnEmulatedDevices {
   protected:
    void open(const Placement& placement) {
        qel4 = std::string(placement.platform) == "QEL4";
        test::SyntheticBlob network;
        network.inputs = {{"image", {1, 3, NetHeight, NetWidth}, TensorInfo::DataType::U8F}};
        network.outputs = {{"segmentation", {1, Channels, GridHeight, GridWidth}}};
        network.body = {5, 4, 3};
        model = qel4 ? std::vector<std::uint8_t>{'d', 'l', 'c', 5, 4, 3} : network.build();
        const nlohmann::json entry = {{"sha256", test::sha256Hex(model)},
                                      {"outputs",
                                       {{{"name", "segmentation"}, {"dims", {1, Channels, GridHeight, GridWidth}}, {"dataType", "FP16"}, {"content", "values"}, {"values", scores()}}}}};
        use(placement.platform, {{"nnModels", nlohmann::json::array({entry})}, {"platform", placement.platform}});
    }
    NNArchive archive() {
        const auto source = dir.path() / "segmenter";
        const std::string file = qel4 ? "segmenter.dlc" : "segmenter.blob";
        test::writeFile(source / file, model);
        test::writeText(source / "config.json", R"({"config_version": "1.0", "model": {"metadata": {"name": "segmenter", "path": ")" + file + R"("},
            "inputs": [{"name": "image", "dtype": "uint8", "input_type": "image", "layout": "NCHW", "shape": [1, 3, )"
                                                    + std::to_string(NetHeight) + ", " + std::to_string(NetWidth) + R"(], "preprocessing": {"resize_mode": "STRETCH"}}],
            "outputs": [{"name": "segmentation", "dtype": "float16"}],
            "heads": [{"parser": "SSD", "metadata": {}}, {"parser": "SegmentationParser", "outputs": ["segmentation"],
                       "metadata": {"classes": ["background", "road", "car", "person"], "background_class": true, "conf_threshold": 0.3}}]}})");
        const auto packed = dir.path() / "segmenter.tar.gz";
        test::pack(test::Packer::GnuTarGz, source, {"config.json", file}, packed);
        return NNArchive(packed);
    }

    // The journey on the open device: build, run, compare, then a step size sent while it runs.
    void journey(const Placement& placement) {
        Pipeline pipeline(device);

        auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        auto network = pipeline.create<node::NeuralNetwork>();
        const auto segmenter = archive();
        network->build(camera, segmenter, 10.0f);
        auto parser = pipeline.create<node::SegmentationParser>();
        ASSERT_EQ(parser->build(network->out, segmenter), parser);
        EXPECT_EQ(parser->getLabels(), (std::vector<std::string>{"background", "road", "car", "person"}));
        EXPECT_TRUE(parser->getBackgroundClass());
        auto configs = parser->inputConfig.createInputQueue();
        auto masks = parser->out.createOutputQueue(8, false);
        auto outputs = network->out.createOutputQueue(8, false);
        pipeline.start();
        EXPECT_EQ(parser->runOnHost(), placement.parserOnHost);

        // Each mask beside the network output of the same frame, against numpy's mask of that output.
        const auto check = [&](const std::shared_ptr<SegmentationMask>& mask, int step) {
            std::shared_ptr<NNData> output;
            do {
                output = test::expectMessage<NNData>(*outputs, "network output");
            } while(output->getSequenceNum() < mask->getSequenceNum());
            ASSERT_EQ(output->getSequenceNum(), mask->getSequenceNum());
            ASSERT_EQ(mask->getWidth(), static_cast<std::size_t>(GridWidth / step));
            ASSERT_EQ(mask->getHeight(), static_cast<std::size_t>(GridHeight / step));
            const auto expected = numpyMask(*output, step);
            ASSERT_NE(std::count(expected.begin(), expected.end(), 255), 0) << "some pixels without a class";
            ASSERT_NE(std::count(expected.begin(), expected.end(), 2), 0) << "some pixels of a class";
            EXPECT_EQ(mask->getMaskData(), expected);
            EXPECT_EQ(mask->getLabels(), (std::vector<std::string>{"background", "road", "car", "person"}));
            ASSERT_TRUE(mask->transformation.has_value()) << "the mask states where it lies on the network's input";
            EXPECT_EQ(mask->transformation->getSize(), (std::pair<std::size_t, std::size_t>(GridWidth / step, GridHeight / step)));
            // Mask pixel (x, y) is the sample at column x * step, row y * step of the output grid, which
            // spans the network's input: its transformation carries it to that point of the input.
            ASSERT_TRUE(output->transformation.has_value());
            for(const auto& [x, y] : {std::pair{0.0f, 0.0f}, std::pair{3.0f, 2.0f}, std::pair{float(GridWidth / step - 1), float(GridHeight / step - 1)}}) {
                const auto onInput = mask->transformation->remapPointTo(*output->transformation, Point2f(x, y));
                EXPECT_NEAR(onInput.x, x * step * NetWidth / GridWidth, 1e-3) << "mask pixel " << x << ", " << y;
                EXPECT_NEAR(onInput.y, y * step * NetHeight / GridHeight, 1e-3) << "mask pixel " << x << ", " << y;
            }
        };
        {
            SCOPED_TRACE("the head's settings");
            check(test::expectMessage<SegmentationMask>(*masks, "mask"), 1);
        }

        auto stepped = std::make_shared<SegmentationParserConfig>();
        stepped->setConfidenceThreshold(Threshold);
        stepped->setStepSize(2);
        configs->send(stepped);
        // Masks made before the configuration arrived may come first.
        std::shared_ptr<SegmentationMask> mask;
        for(int i = 0; i < 10; ++i) {
            mask = test::expectMessage<SegmentationMask>(*masks, "mask");
            if(mask->getWidth() != static_cast<std::size_t>(GridWidth)) break;
        }
        SCOPED_TRACE("a step size of 2 sent while it runs");
        check(mask, 2);
        pipeline.stop();
    }

    test::TempDir dir;
    bool qel4 = false;
    std::vector<std::uint8_t> model;
};

const Placement Placements[] = {
    {"QEL4: the parser on the device", "QEL4", false},
    {"QEL2: the parser moved to the host", "QEL2", true},
};

TEST_F(SegmentationJourney, MaskAsNumpyComputesItAndAStepSentAtRunTime) {
    for(const auto& placement : Placements) {
        SCOPED_TRACE(placement.name);
        open(placement);
        if(HasFatalFailure()) return;
        journey(placement);
        if(HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace zel
