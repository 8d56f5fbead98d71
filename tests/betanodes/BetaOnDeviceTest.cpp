// Beta parsers placed on the emulated device: on QEL4 the device decodes from the properties the host
// serialized (the library's own decoding step, results back over the link as datatype 55); on QEL2
// the parser moves to the host at build time. Both must give what the host loop gives.
#include <gtest/gtest.h>

#include "betanodes/BetaFixtures.hpp"
#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/beta/node/ClassificationParser.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/Classifications.hpp"

namespace zel {
namespace {

struct Placement {
    const char* platform;
    bool onHost;
};

class BetaOnDevice : public ::testing::TestWithParam<Placement> {};

TEST_P(BetaOnDevice, ClassificationFromFixtureTensors) {
    test::EmulatorOptions options;
    options.description = {{"platform", GetParam().platform}};
    test::Emulator emulator(options);
    auto device = std::make_shared<Device>(emulator.deviceInfo());
    Pipeline pipeline(device);
    auto parser = pipeline.create<test::Probed<beta::node::ClassificationParser>>();
    parser->probe();
    parser->setClasses({"a", "b", "c"});
    parser->setOutputLayerName("scores");
    auto in = parser->input.createInputQueue();
    auto out = parser->out.createOutputQueue();
    pipeline.start();
    EXPECT_EQ(parser->runOnHost(), GetParam().onHost);
    for(std::int64_t i = 0; i < 3; ++i) {
        in->send(test::message({{"scores", {1, 3}, {0.2f, 0.5f, 0.3f}, TensorInfo::DataType::FP16, TensorInfo::StorageOrder::NC},
                                {"other", {1}, {1.0f}}},
                               40 + i));
        const auto result = test::nextMessage<beta::Classifications>(*out);
        ASSERT_TRUE(result) << emulator.log();
        EXPECT_EQ(result->getSequenceNum(), 40 + i);
        EXPECT_EQ(result->classes, (std::vector<std::string>{"b", "c", "a"}));
        // softmax of the FP16 values, as numpy computes it: exp(x - max) / sum.
        EXPECT_NEAR(result->scores[0], 0.390693f, 1e-5f);
        ASSERT_TRUE(result->transformation.has_value());
    }
    if(GetParam().onHost) {
        EXPECT_TRUE(parser->waitFor("Beta node 'ClassificationParser' cannot run on-device on QEL2. Running on host."));
        EXPECT_TRUE(parser->waitFor("ClassificationParser running on host."));
    }
    pipeline.stop();
}

// A message the parser cannot decode (its named layer is missing) ends the parser wherever it runs,
// with the decoding error in the log: on the host the node runtime stops the pipeline; the device
// reports the node's end on its own log.
TEST_P(BetaOnDevice, ADecodingErrorEndsTheParserInEitherPlacement) {
    test::EmulatorOptions options;
    options.description = {{"platform", GetParam().platform}};
    test::Emulator emulator(options);
    auto device = std::make_shared<Device>(emulator.deviceInfo());
    Pipeline pipeline(device);
    auto parser = pipeline.create<test::Probed<beta::node::ClassificationParser>>();
    parser->probe();
    parser->setClasses({"a", "b", "c"});
    parser->setOutputLayerName("scores");
    auto in = parser->input.createInputQueue();
    auto out = parser->out.createOutputQueue();
    pipeline.start();
    const auto good = [](std::int64_t sequence) {
        return test::message({{"scores", {1, 3}, {0.2f, 0.5f, 0.3f}, TensorInfo::DataType::FP16, TensorInfo::StorageOrder::NC}}, sequence);
    };
    in->send(good(1));
    ASSERT_TRUE(test::nextMessage<beta::Classifications>(*out)) << emulator.log();
    in->send(test::message({{"other", {1}, {1.0f}}}, 2));
    const std::string error = "Tensor 'scores' does not exist in NNData.";
    if(GetParam().onHost) {
        EXPECT_TRUE(parser->waitFor("error Node threw exception, stopping the node. Exception message: " + error));
        EXPECT_TRUE(test::waitUntil([&] { return !pipeline.isRunning(); }));
    } else {
        const std::string line = "ClassificationParser (id " + std::to_string(parser->id) + ") stopped: " + error;
        EXPECT_TRUE(test::waitUntil([&] { return emulator.log().find(line) != std::string::npos; })) << emulator.log();
    }
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Platforms, BetaOnDevice, ::testing::Values(Placement{"QEL4", false}, Placement{"QEL2", true}), [](const auto& info) {
    return std::string(info.param.platform);
});

}  // namespace
}  // namespace zel
