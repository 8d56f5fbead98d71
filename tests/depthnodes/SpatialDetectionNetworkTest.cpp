// The spatial detection group without a device: its children and their wiring, the spatial settings
// it keeps in two places (the calculator's starting configuration and its own properties), and a
// group made from stored properties, which has no children.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/pipeline/node/SpatialDetectionNetwork.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace zel {
namespace {

using node::SpatialDetectionNetwork;
using Window = std::pair<std::uint32_t, std::uint32_t>;

template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

std::shared_ptr<SpatialDetectionNetwork> group() {
    auto made = std::make_shared<SpatialDetectionNetwork>(std::shared_ptr<Device>());
    made->buildInternal();
    return made;
}

bool linked(const Node::Output& output, const Node::Input& input) {
    const auto connections = output.getConnections();
    return std::any_of(connections.begin(), connections.end(), [&input](const auto& c) { return c.inputPort == &input; });
}

TEST(SpatialDetectionNetwork, ChildrenWiringAndDefaults) {
    const auto sdn = group();
    EXPECT_STREQ(sdn->getName(), "DeviceNodeGroup");
    EXPECT_EQ(sdn->neuralNetwork->getAlias(), "neuralNetwork");
    EXPECT_EQ(sdn->detectionParser->getAlias(), "detectionParser");
    EXPECT_EQ(sdn->spatialLocationCalculator->getAlias(), "spatialLocationCalculator");
    EXPECT_FALSE(sdn->depthAlign) << "only a QEL4 device gets the alignment child at once";
    EXPECT_EQ(sdn->getAllNodes().size(), 3u);

    // The exposed ports are the children's.
    EXPECT_EQ(&sdn->input, &sdn->neuralNetwork->input);
    EXPECT_EQ(&sdn->outNetwork, &sdn->neuralNetwork->out);
    EXPECT_EQ(&sdn->passthrough, &sdn->neuralNetwork->passthrough);
    EXPECT_EQ(&sdn->inputDepth, &sdn->spatialLocationCalculator->inputDepth);
    EXPECT_EQ(&sdn->out, &sdn->spatialLocationCalculator->outputDetections);
    EXPECT_EQ(&sdn->passthroughDepth, &sdn->spatialLocationCalculator->passthroughDepth);

    // network -> parser -> calculator, the two inner inputs blocking with room for one message.
    EXPECT_TRUE(linked(sdn->neuralNetwork->out, sdn->detectionParser->input));
    EXPECT_TRUE(linked(sdn->detectionParser->out, sdn->spatialLocationCalculator->inputDetections));
    for(const Node::Input* inner : {&sdn->detectionParser->input, &sdn->spatialLocationCalculator->inputDetections}) {
        EXPECT_TRUE(inner->getBlocking());
        EXPECT_EQ(inner->getMaxSize(), 1u);
    }
    EXPECT_FLOAT_EQ(sdn->getConfidenceThreshold(), 0.5f);

    // The calculator starts from the group's properties.
    const auto& config = *sdn->spatialLocationCalculator->initialConfig;
    EXPECT_EQ(config.getDepthThresholds(), (Window{100, 65535}));
    EXPECT_EQ(config.getCalculationAlgorithm(), SpatialLocationCalculatorAlgorithm::MEDIAN);
    EXPECT_EQ(config.getStepSize(), -1);
    EXPECT_FLOAT_EQ(sdn->properties.detectedBBScaleFactor, 1.0f);

    // A node linked to the group as a whole: the group cannot say what it needs.
    EXPECT_EQ(errorOf([&] { sdn->neuralNetwork->passthrough.link(std::static_pointer_cast<Node>(sdn)); }),
              "Node 'DeviceNodeGroup' doesn't support node to node linking. Please link outputs <--> inputs manually.");
}

// Each bound of the depth window keeps the other one in the calculator's configuration (the lower
// bound used to reset the upper one to 65535); a refused window leaves the properties written.
TEST(SpatialDetectionNetwork, DepthWindowKeepsTheOtherBound) {
    using Step = std::function<void(SpatialDetectionNetwork&)>;
    const Step lower200 = [](auto& g) { g.setDepthLowerThreshold(200); };
    const Step upper5000 = [](auto& g) { g.setDepthUpperThreshold(5000); };
    struct Case {
        const char* why;
        std::vector<Step> steps;
        Window config;
        Window properties;
        std::string error;
    };
    const Case cases[] = {
        {"upper, then lower: the upper bound stays", {upper5000, lower200}, {200, 5000}, {200, 5000}, ""},
        {"lower, then upper: the lower bound stays", {lower200, upper5000}, {200, 5000}, {200, 5000}, ""},
        {"lower alone keeps the starting upper bound", {[](auto& g) { g.setDepthLowerThreshold(300); }}, {300, 65535}, {300, 65535}, ""},
        {"a lower bound at the configured upper one is refused",
         {upper5000, [](auto& g) { g.setDepthLowerThreshold(5000); }},
         {100, 5000},
         {5000, 5000},
         "Lower threshold must be less than upper threshold"},
        {"an upper bound below the lower one is refused",
         {lower200, [](auto& g) { g.setDepthUpperThreshold(150); }},
         {200, 65535},
         {200, 150},
         "Lower threshold must be less than upper threshold"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto sdn = group();
        std::string error;
        for(const auto& step : c.steps) {
            try {
                step(*sdn);
            } catch(const std::invalid_argument& e) {
                error = e.what();
            }
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(sdn->spatialLocationCalculator->initialConfig->getDepthThresholds(), c.config);
        EXPECT_EQ(Window(sdn->properties.depthThresholds.lowerThreshold, sdn->properties.depthThresholds.upperThreshold), c.properties);
    }
}

TEST(SpatialDetectionNetwork, OtherSpatialSettings) {
    const auto sdn = group();
    auto& config = *sdn->spatialLocationCalculator->initialConfig;
    sdn->setSpatialCalculationAlgorithm(SpatialLocationCalculatorAlgorithm::MIN);
    EXPECT_EQ(sdn->properties.calculationAlgorithm, SpatialLocationCalculatorAlgorithm::MIN);
    EXPECT_EQ(config.getCalculationAlgorithm(), SpatialLocationCalculatorAlgorithm::MIN);
    sdn->setSpatialCalculationStepSize(3);
    EXPECT_EQ(config.getStepSize(), 3);
    sdn->setBoundingBoxScaleFactor(0.5f);
    EXPECT_FLOAT_EQ(sdn->properties.detectedBBScaleFactor, 0.5f);
    EXPECT_FLOAT_EQ(config.getBoundingBoxScaleFactor(), 0.5f);

    // A refused step size stays in the properties; a refused scale factor changes nothing.
    EXPECT_THROW(sdn->setSpatialCalculationStepSize(0), std::invalid_argument);
    EXPECT_EQ(sdn->properties.stepSize, 0);
    EXPECT_EQ(config.getStepSize(), 3);
    EXPECT_EQ(errorOf([&] { sdn->setBoundingBoxScaleFactor(0.0f); }), "Scale factor must be larger than 0.");
    EXPECT_FLOAT_EQ(sdn->properties.detectedBBScaleFactor, 0.5f);
    EXPECT_FLOAT_EQ(config.getBoundingBoxScaleFactor(), 0.5f);

    // The network settings reach the network child.
    sdn->setNumInferenceThreads(2);
    sdn->setNumPoolFrames(5);
    sdn->setBackend("snpe");
    EXPECT_EQ(sdn->getNumInferenceThreads(), 2);
    EXPECT_EQ(sdn->neuralNetwork->properties.numFrames, 5u);
    EXPECT_EQ(sdn->neuralNetwork->properties.backend, "snpe");
    sdn->setConfidenceThreshold(0.7f);
    EXPECT_FLOAT_EQ(sdn->detectionParser->getConfidenceThreshold(), 0.7f);
}

// Made from stored properties: no children and ports that lead nowhere; the group's own settings
// still work, and whatever needs a child says which one instead of reaching through an empty handle.
TEST(SpatialDetectionNetwork, FromPropertiesHasNoChildren) {
    auto stored = std::make_unique<SpatialDetectionNetworkProperties>();
    stored->stepSize = 4;
    const auto sdn = std::make_shared<SpatialDetectionNetwork>(std::move(stored));
    sdn->buildInternal();
    EXPECT_TRUE(sdn->getAllNodes().empty());
    EXPECT_FALSE(sdn->neuralNetwork.get());
    EXPECT_FALSE(sdn->spatialLocationCalculator.get());
    EXPECT_EQ(sdn->properties.stepSize, 4);
    // The references lead to placeholders that are not ports of the group.
    const auto inputs = sdn->getInputRefs();
    const auto outputs = sdn->getOutputRefs();
    for(const Node::Input* port : {&sdn->input, &sdn->inputDepth}) EXPECT_EQ(std::count(inputs.begin(), inputs.end(), port), 0);
    for(const Node::Output* port : {&sdn->out, &sdn->outNetwork, &sdn->passthrough, &sdn->passthroughDepth}) {
        EXPECT_EQ(std::count(outputs.begin(), outputs.end(), port), 0);
    }
    EXPECT_FALSE(sdn->input.isConnected());

    sdn->setDepthUpperThreshold(5000);
    sdn->setDepthLowerThreshold(200);
    sdn->setSpatialCalculationAlgorithm(SpatialLocationCalculatorAlgorithm::MAX);
    sdn->setBoundingBoxScaleFactor(0.8f);
    EXPECT_EQ(Window(sdn->properties.depthThresholds.lowerThreshold, sdn->properties.depthThresholds.upperThreshold), (Window{200, 5000}));
    EXPECT_EQ(sdn->properties.calculationAlgorithm, SpatialLocationCalculatorAlgorithm::MAX);
    EXPECT_FLOAT_EQ(sdn->properties.detectedBBScaleFactor, 0.8f);
    // The checks the calculator would make still apply.
    EXPECT_EQ(errorOf([&] { sdn->setBoundingBoxScaleFactor(-1.0f); }), "Scale factor must be larger than 0.");
    EXPECT_EQ(errorOf([&] { sdn->setSpatialCalculationStepSize(-2); }), "Step size must be -1 (AUTO) or a positive integer.");

    struct Case {
        const char* what;
        std::function<void()> call;
        const char* child;
    };
    const Case cases[] = {
        {"confidence threshold", [&] { sdn->setConfidenceThreshold(0.3f); }, "detectionParser"},
        {"classes", [&] { sdn->getClasses(); }, "detectionParser"},
        {"network setting", [&] { sdn->setNumShavesPerInferenceThread(4); }, "neuralNetwork"},
        {"model path", [&] { sdn->setModelPath("model.onnx"); }, "neuralNetwork"},
        {"build", [&] { sdn->build(nullptr, std::shared_ptr<node::StereoDepth>(), std::string("team/detector")); }, "neuralNetwork"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error = "<no error>";
        try {
            c.call();
        } catch(const std::runtime_error& e) {
            error = e.what();
        } catch(const std::exception& e) {
            error = std::string("not a runtime_error: ") + e.what();
        }
        EXPECT_EQ(error, std::string("SpatialDetectionNetwork was built from properties and has no child '") + c.child + "'");
    }
}

// A model given by name needs a platform for the zoo; without a device there is none, and the zoo
// is never asked.
TEST(SpatialDetectionNetwork, ModelByNameNeedsADevice) {
    const auto sdn = group();
    EXPECT_EQ(errorOf([&] { sdn->build(nullptr, std::shared_ptr<node::StereoDepth>(), std::string("team/detector"), 10.0f); }), "Device is not set.");
    EXPECT_EQ(errorOf([&] { sdn->setFromModelZoo(NNModelDescription{}); }), "Device is not set. Use setDevice(...) first.");
}

}  // namespace
}  // namespace zel
