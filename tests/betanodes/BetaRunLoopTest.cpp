// The host run loop of the parsers with a runtime configuration: the last of several waiting
// configurations wins, an invalid last one keeps the working configuration with one warning; the
// embeddings parser forwards the very message it took.
#include <gtest/gtest.h>

#include <chrono>

#include "betanodes/BetaFixtures.hpp"
#include "zelvio/beta/node/EmbeddingsParser.hpp"
#include "zelvio/beta/node/HRNetParser.hpp"
#include "zelvio/beta/node/MapOutputParser.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/Keypoints.hpp"
#include "zelvio/pipeline/datatype/Map2D.hpp"

namespace zel {
namespace {

// Three 2 x 2 heatmaps whose peaks score 0.3, 0.5 and 0.85.
std::shared_ptr<NNData> heatmaps(std::int64_t sequence) {
    return test::message({{"heat", {1, 3, 2, 2}, {0.3f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0, 0.85f}}}, sequence);
}

std::shared_ptr<beta::HRNetParserConfig> threshold(float value) {
    auto config = std::make_shared<beta::HRNetParserConfig>();
    if(value >= 0.0f && value <= 1.0f) {
        config->setScoreThreshold(value);
    } else {
        // An out-of-range value reaches the loop only from a peer that skipped the setter: write it
        // through the link form the device would send.
        beta::HRNetParserConfig valid;
        auto bytes = utility::serializeNop(valid);
        const float raw = value;
        std::memcpy(bytes.data() + bytes.size() - sizeof raw, &raw, sizeof raw);
        utility::deserializeNop(bytes.data(), bytes.size(), *config);
    }
    return config;
}

TEST(BetaRunLoop, LastWaitingConfigurationWins) {
    Pipeline pipeline(false);
    auto parser = pipeline.create<test::Probed<beta::node::HRNetParser>>();
    parser->probe();
    parser->setScoreThreshold(0.1f);
    parser->setLabelNames({"a", "b", "c"});
    // The test thread sends straight into the parser's queues, so it knows what waits in them.
    auto& in = parser->input;
    auto& configs = parser->inputConfig;
    // One result fits: a second one holds the loop in its send, so configurations queue up meanwhile.
    auto out = parser->out.createOutputQueue(1, true);
    pipeline.start();
    std::int64_t sequence = 0;
    const auto take = [&] {
        const auto result = test::nextMessage<beta::Keypoints>(*out);
        if(!result) throw std::runtime_error("no result");
        return result->getKeypoints().size();
    };
    // Holds the loop in its send of a second result, queues `values`, then releases it: the next
    // message is decoded with what the loop made of all of them at once.
    const auto afterQueued = [&](std::initializer_list<float> values) {
        in.send(heatmaps(++sequence));
        EXPECT_TRUE(test::waitUntil([&] { return out->getSize() == 1; }));
        // Once the second message is taken, the loop reads "inputConfig" again only after its send.
        in.send(heatmaps(++sequence));
        EXPECT_TRUE(test::waitUntil([&] { return in.getSize() == 0; }));
        for(const float value : values) configs.send(threshold(value));
        EXPECT_EQ(configs.getSize(), values.size());
        take();
        take();
        in.send(heatmaps(++sequence));
        return take();
    };
    EXPECT_EQ(afterQueued({}), 3U) << "the threshold set before the start";
    EXPECT_EQ(afterQueued({0.2f, 0.9f, 0.4f}), 2U) << "0.4: the last of the three";
    EXPECT_EQ(afterQueued({0.2f, 0.9f, 1.5f}), 2U) << "an invalid last one keeps 0.4, the valid ones before it are not applied";
    EXPECT_EQ(afterQueued({1.5f, 0.9f, 0.2f}), 3U) << "an invalid first one does not stop the last";
    EXPECT_TRUE(parser->waitFor("HRNetParser received an invalid configuration; retaining the previous configuration."));
    parser->mark();
    EXPECT_EQ(parser->count("received an invalid configuration"), 1U);
    EXPECT_FLOAT_EQ(parser->getScoreThreshold(), 0.1f) << "messages leave the node's own configuration alone";
    pipeline.stop();
}

TEST(BetaRunLoop, EmbeddingsForwardTheSameMessage) {
    Pipeline pipeline(false);
    auto parser = pipeline.create<beta::node::EmbeddingsParser>();
    parser->setOutputLayerName("missing");
    auto in = parser->input.createInputQueue();
    auto out = parser->out.createOutputQueue(8, false);
    pipeline.start();
    const auto sent = test::message({{"a", {4}, {1, 2, 3, 4}}, {"b", {1}, {5}}}, 77);
    in->send(sent);
    const auto received = test::nextMessage<NNData>(*out);
    EXPECT_EQ(received.get(), sent.get()) << "the very object, never looked up by name";
    pipeline.stop();
}

TEST(BetaRunLoop, MapConfigurationMessageLeavesTheNodeAlone) {
    Pipeline pipeline(false);
    auto parser = pipeline.create<beta::node::MapOutputParser>();
    auto in = parser->input.createInputQueue();
    auto configs = parser->inputConfig.createInputQueue();
    auto out = parser->out.createOutputQueue(8, false);
    pipeline.start();
    const auto values = [&](int sequence) {
        in->send(test::message({{"m", {1, 3}, {2.0f, 4.0f, 6.0f}}}, sequence));
        const auto map = test::nextMessage<beta::Map2D>(*out);
        return map ? map->getMap() : std::vector<float>{};
    };
    EXPECT_EQ(values(0), (std::vector<float>{2.0f, 4.0f, 6.0f}));
    auto scaling = std::make_shared<beta::MapOutputParserConfig>();
    scaling->setMinMaxScaling(true);
    configs->send(scaling);
    // The loop takes what configuration has arrived before it waits for its next message, and the
    // input queue hands the configuration over on a thread of its own: messages are decoded as
    // before until one comes after it, and that one is scaled.
    const std::vector<float> unscaled{2.0f, 4.0f, 6.0f};
    const auto deadline = std::chrono::steady_clock::now() + test::patience();
    std::vector<float> got = unscaled;
    for(int sequence = 1; got == unscaled && std::chrono::steady_clock::now() < deadline; ++sequence) got = values(sequence);
    EXPECT_EQ(got, (std::vector<float>{0.0f, 0.5f, 1.0f}));
    EXPECT_FALSE(parser->getMinMaxScaling());
    pipeline.stop();
}

}  // namespace
}  // namespace zel
