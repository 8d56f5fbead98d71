// Neural depth, GPU stereo and the virtual pattern projector without a device: internal wiring,
// settings encodings against the byte vectors the device reads, the projector's pruning of unlinked
// sync inputs, and nodes made from ready properties (no children, and a clear error where one is needed).
#include <gtest/gtest.h>

#include "nodes/TestPipeline.hpp"
#include "sensornodes/NodeTestSupport.hpp"
#include "zelvio/pipeline/node/GPUStereo.hpp"
#include "zelvio/pipeline/node/NeuralAssistedStereo.hpp"
#include "zelvio/pipeline/node/NeuralDepth.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/pipeline/node/Vpp.hpp"

using zel::DeviceModelZoo;
using zel::node::GPUStereo;
using zel::node::NeuralDepth;
using zel::node::Vpp;

namespace {

// Turns a throw into a string, so one EXPECT_EQ tells apart a missing exception ("<no error>") and
// a wrong message. What is not derived from std::exception passes through uncaught.
template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// Matches by the address of the input, so a port of the same name on another node does not count.
// It looks at the output's own connections and does not follow a path through further nodes.
bool linked(const zel::Node::Output& out, const zel::Node::Input& in) {
    for(const auto& c : out.getConnections()) {
        if(c.inputPort == &in) return true;
    }
    return false;
}

// Runs buildInternal() before the node joins the pipeline, so a test can inspect children and
// links at once, with no pipeline build or start.
template <typename N>
std::shared_ptr<N> created(zel::test::TestPipeline& pipeline) {
    auto node = std::make_shared<N>();
    node->buildInternal();
    pipeline.add(node);
    return node;
}

// JSON comes back as its own text; every other encoding becomes spaced upper-case hex, so a
// mismatch prints readably.
std::string encoded(const zel::Properties& properties, zel::SerializationType type) {
    std::vector<std::uint8_t> bytes;
    properties.serialize(bytes, type);
    if(type == zel::SerializationType::JSON) return {bytes.begin(), bytes.end()};
    std::string hex;
    // Two hex digits and the terminating zero need three characters, and a uint8_t never prints
    // more than "FF", so nothing is cut off.
    char buffer[4];
    for(std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buffer, sizeof(buffer), "%02X", bytes[i]);
        // The space goes before each byte except the first: B9 then 01 gives "B9 01", with none
        // trailing to upset the comparison.
        hex += (i ? " " : "") + std::string(buffer);
    }
    return hex;
}

}  // namespace

// The byte vectors the device reads, and the refusal of an unknown encoding.
TEST(DepthNodeProperties, Encodings) {
    // The objects are default-constructed, so these strings pin the default values as well as the
    // encoding: changing a default breaks the test. The comparison is exact, key order included. A
    // fraction such as 0.4 reads 0.4000000059604645 because it is a float written out with the
    // digits of a double.
    const zel::NeuralDepthProperties neural;
    EXPECT_EQ(encoded(neural, zel::SerializationType::LIBNOP),
              "B9 01 B9 02 B9 02 02 88 00 00 7A 44 B9 04 7D 0A B9 02 00 86 FF FF 00 00 B9 04 00 03 88 CD CC CC 3E 03");
    EXPECT_EQ(encoded(neural, zel::SerializationType::JSON),
              "{\"initialConfig\":{\"algorithmControl\":{\"customDepthUnitMultiplier\":1000.0,\"depthUnit\":2},\"postProcessing\":{\"confidenceThreshold\":125,"
              "\"edgeThreshold\":10,\"temporalFilter\":{\"alpha\":0.4000000059604645,\"delta\":3,\"enable\":false,\"persistencyMode\":3},"
              "\"thresholdFilter\":{\"maxRange\":65535,\"minRange\":0}}}}");
    const zel::GPUStereoProperties gpu;
    EXPECT_EQ(encoded(gpu, zel::SerializationType::LIBNOP), "B9 01 B9 01 0A");
    EXPECT_EQ(encoded(gpu, zel::SerializationType::JSON), "{\"initialConfig\":{\"confidenceThreshold\":10}}");
    const zel::VppProperties vpp;
    EXPECT_EQ(encoded(vpp, zel::SerializationType::JSON),
              "{\"initialConfig\":{\"blending\":0.5,\"distanceGamma\":0.30000001192092896,\"injectionParameters\":{\"confidenceThreshold\":0.5,"
              "\"kernelSize\":3,\"morphologyIterations\":5,\"textureThreshold\":0.5,\"useInjection\":true,\"useMorphology\":true},\"maxFPS\":0,"
              "\"maxNumThreads\":1,\"maxPatchSize\":3,\"patchColoringType\":0,\"uniformPatch\":true},\"numFramesPool\":4}");
    const zel::Properties* all[] = {&neural, &gpu, &vpp};
    for(const auto* properties : all) {
        // The buffer starts with one byte so that the check after the refusal shows the call
        // neither cleared it nor appended to it.
        std::vector<std::uint8_t> bytes = {7};
        EXPECT_EQ(errorOf([&] { properties->serialize(bytes, static_cast<zel::SerializationType>(3)); }), "Unknown serialization type");
        EXPECT_EQ(bytes, std::vector<std::uint8_t>{7});
    }
}

TEST(NeuralDepth, InputSizes) {
    // The position in the table is the numeric value of the model, so reordering the enum breaks
    // this test. Entry 3, 480 x 300, is the size the next test finds on a fresh node, and entry 1,
    // 768 x 480, the one it finds after building with the large model.
    const std::pair<std::int32_t, std::int32_t> sizes[] = {{1248, 780}, {768, 480}, {576, 360}, {480, 300}, {384, 240},
                                                           {1056, 660}, {960, 600}, {864, 540}, {288, 180}, {192, 120}};
    for(int model = 0; model < 10; ++model) EXPECT_EQ(NeuralDepth::getInputSize(static_cast<DeviceModelZoo>(model)), sizes[model]) << model;
    // 10 is the first value past the table, so this holds the edge of the range as well as a value
    // beyond it.
    for(int model : {10, 11}) EXPECT_EQ(errorOf([&] { NeuralDepth::getInputSize(static_cast<DeviceModelZoo>(model)); }), "Unknown DeviceModelZoo model");
}

// Checks the state of a node before build(), then after a build() that throws, then after one that
// succeeds, all on the same node; the later expectations depend on what the earlier steps left
// behind.
TEST(NeuralDepth, WiredAtCreation) {
    auto pipeline = std::make_shared<zel::test::TestPipeline>();
    auto node = created<NeuralDepth>(*pipeline);
    EXPECT_EQ(node->getSubnodes().size(), 4u);
    EXPECT_EQ(node->neuralNetwork->properties.deviceModel, std::optional<DeviceModelZoo>(DeviceModelZoo::NEURAL_DEPTH_SMALL));
    EXPECT_EQ(node->rectification->properties.outputWidth, std::optional<std::uint32_t>(480));
    EXPECT_EQ(node->rectification->properties.outputHeight, std::optional<std::uint32_t>(300));
    EXPECT_TRUE(node->neuralNetwork->inputs["left"].getBlocking());
    EXPECT_TRUE(node->neuralNetwork->inputs["right"].getBlocking());
    EXPECT_TRUE(linked(node->sync->out, node->messageDemux->input));
    EXPECT_EQ(node->rectification->output1.getConnections().size(), 2u);
    EXPECT_TRUE(linked(node->rectification->output2, node->rightFrameInternal));
    EXPECT_TRUE(linked(node->neuralNetwork->out, node->nnDataInput));
    // Equal addresses mean that the node's public ports are those of its children, not copies:
    // linking to left feeds the sync child directly.
    EXPECT_EQ(&node->left, &node->sync->inputs["left"]);
    EXPECT_EQ(&node->rectifiedRight, &node->rectification->output2);

    auto source = created<zel::node::Rectification>(*pipeline);
    // This model has no input size, so build() throws part-way. The expectations below fix the
    // order of its steps: links first, then the network's model, then the size lookup. The node is
    // therefore left with the new model beside the old 480-column size.
    EXPECT_EQ(errorOf([&] { node->build(source->output1, source->output2, DeviceModelZoo::TOF_NEURAL_FUSION_672X804); }), "Unknown DeviceModelZoo model");
    EXPECT_TRUE(node->left.isConnected()) << "the links made before the failing step stay";
    EXPECT_EQ(node->neuralNetwork->properties.deviceModel, std::optional<DeviceModelZoo>(DeviceModelZoo::TOF_NEURAL_FUSION_672X804));
    EXPECT_EQ(node->rectification->properties.outputWidth, std::optional<std::uint32_t>(480)) << "the size stays";
    auto other = created<zel::node::Rectification>(*pipeline);
    // A failed build() does not spoil the node: a later one with a valid model brings the width
    // from 480 to 768.
    EXPECT_EQ(node->build(other->output1, other->output2, DeviceModelZoo::NEURAL_DEPTH_LARGE), node);
    EXPECT_EQ(node->rectification->properties.outputWidth, std::optional<std::uint32_t>(768));

    node->setRectification(false);
    EXPECT_FALSE(node->rectification->properties.enableRectification);
    // The setting goes in through initialConfig and is read back through getProperties(), which
    // shows that an edit made after creation reaches the properties.
    node->initialConfig->setConfidenceThreshold(200);
    EXPECT_EQ(node->getProperties().initialConfig.getConfidenceThreshold(), 200);
}

TEST(GPUStereo, WiredAtCreation) {
    auto pipeline = std::make_shared<zel::test::TestPipeline>();
    auto node = created<GPUStereo>(*pipeline);
    // An ASSERT, because the next line dereferences the child and must not run without it.
    ASSERT_TRUE(node->rectification);
    // The first star opens the optional holder, the second the child node it holds.
    auto& rectification = **node->rectification;
    EXPECT_EQ(rectification.getAlias(), "rectification");
    EXPECT_TRUE(rectification.properties.enableRectification);
    EXPECT_FALSE(node->sync->runOnHost());
    EXPECT_TRUE(linked(node->messageDemux->outputs["left"], rectification.input1));
    EXPECT_TRUE(linked(rectification.output1, node->leftFrameInternal));
    EXPECT_TRUE(linked(rectification.output2, node->rightFrameInternal));
    // Switching rectification off changes the child's property and leaves the child in the path,
    // so frames still reach the internal inputs through it.
    node->setRectification(false);
    EXPECT_FALSE(rectification.properties.enableRectification);
    EXPECT_TRUE(linked(rectification.output1, node->leftFrameInternal)) << "links stay";
    node->initialConfig->setConfidenceThreshold(200);
    EXPECT_EQ(node->getProperties().initialConfig.getConfidenceThreshold(), 200);
}

// Follows one node through successive changes of its links. buildStage1() records whether another
// node feeds syncedInputs, and postBuildStage() uses that record and the current links to decide
// which sync inputs stay.
TEST(Vpp, PrunesAndRestoresSyncInputs) {
    auto pipeline = std::make_shared<zel::test::TestPipeline>();
    auto vpp = created<Vpp>(*pipeline);
    auto source = created<zel::node::Rectification>(*pipeline);
    EXPECT_TRUE(linked(vpp->sync->out, vpp->syncedInputs));
    auto& inputs = vpp->sync->inputs;
    // Taken before any pruning, to compare with the entry found after the restore. A newly made
    // entry of the same name would have another address, and vpp->depth would no longer be the
    // port in the map.
    zel::Node::Input* const depthAddress = &vpp->depth;
    // The third argument lands on disparity, which leaves depth as the one unlinked input.
    EXPECT_EQ(vpp->build(source->output1, source->output2, source->passthrough1, source->passthrough2), vpp);
    vpp->buildStage1();
    EXPECT_FALSE(vpp->syncedInputsExternal);
    vpp->postBuildStage();
    EXPECT_FALSE(inputs.has("depth"));
    // The pruned entry is kept here rather than destroyed, which is what lets a later run put it
    // back: five inputs become four in the map and one set aside.
    EXPECT_EQ(vpp->unlinkedSyncInputs.size(), 1u);
    EXPECT_EQ(inputs.size(), 4u);

    // The link moves from disparity to depth: the next run restores depth and takes disparity out.
    source->passthrough1.unlink(vpp->disparity);
    source->passthrough1.link(vpp->depth);
    vpp->postBuildStage();
    EXPECT_TRUE(inputs.has("depth"));
    EXPECT_FALSE(inputs.has("disparity"));
    EXPECT_EQ(&inputs["depth"], depthAddress) << "the entry itself moved back";

    // Both linked, then neither.
    source->passthrough1.link(vpp->disparity);
    EXPECT_EQ(errorOf([&] { vpp->postBuildStage(); }), "VPP expects exactly one of depth or disparity to be linked");
    source->passthrough1.unlink(vpp->disparity);
    source->passthrough1.unlink(vpp->depth);
    EXPECT_EQ(errorOf([&] { vpp->postBuildStage(); }), "VPP expects exactly one of depth or disparity to be linked");

    // Neither, while another node feeds the groups: nothing is removed.
    auto other = created<zel::node::Sync>(*pipeline);
    // Neither depth nor disparity is linked at this point, the same state that was refused just
    // above; the difference is this outside feed.
    other->out.link(vpp->syncedInputs);
    // Has to run again after the new link, since the flag that postBuildStage() reads is set here.
    vpp->buildStage1();
    EXPECT_TRUE(vpp->syncedInputsExternal);
    EXPECT_NO_THROW(vpp->postBuildStage());
    // All five are back, so inputs set aside by earlier runs are restored even when the run prunes
    // nothing.
    EXPECT_EQ(inputs.size(), 5u);
}

// Nodes made from ready properties carry settings only: they have no children, their setters work,
// and what needs a child fails with a runtime error naming node and child.
TEST(FromProperties, NoChildrenAndClearErrors) {
    auto pipeline = std::make_shared<zel::test::TestPipeline>();
    auto source = created<zel::node::Rectification>(*pipeline);

    auto stereoProps = std::make_unique<zel::StereoDepthProperties>();
    stereoProps->initialConfig.setConfidenceThreshold(42);
    // The move leaves stereoProps null, so the threshold of 42 has to be read from the node from
    // here on.
    auto stereo = std::make_shared<zel::node::StereoDepth>(std::move(stereoProps));
    stereo->buildInternal();
    EXPECT_TRUE(stereo->getSubnodes().empty());
    EXPECT_EQ(stereo->initialConfig->costMatching.confidenceThreshold, 42);
    stereo->setRectification(true);
    stereo->setAlphaScaling(0.25f);
    stereo->buildStage1();
    EXPECT_TRUE(stereo->properties.enableRectification) << "build stage 1 does nothing";

    auto neural = std::make_shared<NeuralDepth>(std::make_unique<zel::NeuralDepthProperties>());
    neural->buildInternal();
    EXPECT_TRUE(neural->getSubnodes().empty());
    // The message names sync, the first child build() needs; setRectification() below needs
    // another child and names that one.
    EXPECT_EQ(errorOf([&] { neural->build(source->output1, source->output2, DeviceModelZoo::NEURAL_DEPTH_NANO); }),
              "NeuralDepth was built from properties and has no child 'sync'");
    EXPECT_EQ(errorOf([&] { neural->setRectification(false); }), "NeuralDepth was built from properties and has no child 'rectification'");
    neural->initialConfig->setConfidenceThreshold(9);
    EXPECT_EQ(neural->getProperties().initialConfig.getConfidenceThreshold(), 9);
    EXPECT_EQ(neural->getInputRef("left"), nullptr) << "the stand-in inputs are not ports";

    auto gpu = std::make_shared<GPUStereo>(std::make_unique<zel::GPUStereoProperties>());
    gpu->buildInternal();
    EXPECT_TRUE(gpu->getSubnodes().empty());
    EXPECT_FALSE(gpu->rectification);
    // Unlike NeuralDepth, this setter succeeds without the child: the choice is kept in the node's
    // own enableRectification.
    gpu->setRectification(false);
    EXPECT_FALSE(gpu->enableRectification);
    EXPECT_EQ(errorOf([&] { gpu->build(source->output1, source->output2); }), "GPUStereo was built from properties and has no child 'sync'");

    auto vpp = std::make_shared<Vpp>(std::make_unique<zel::VppProperties>());
    vpp->buildInternal();
    EXPECT_TRUE(vpp->getSubnodes().empty());
    EXPECT_EQ(errorOf([&] { vpp->build(source->output1, source->output2, source->passthrough1, source->passthrough2); }),
              "Vpp was built from properties and has no child 'sync'");
    EXPECT_NO_THROW(vpp->buildStage1());
    // Nothing is linked to depth or disparity, yet the "exactly one" error does not appear:
    // without a sync child there is nothing to prune.
    EXPECT_NO_THROW(vpp->postBuildStage());
}

TEST(NeuralAssistedStereo, StartingValuesAndLinks) {
    // Each pass makes its own pipeline and group, so links from the rectified case cannot satisfy
    // checks in the other.
    for(const bool rectify : {true, false}) {
        SCOPED_TRACE(rectify ? "rectified by the group" : "rectified by the caller");
        auto pipeline = std::make_shared<zel::test::TestPipeline>();
        auto group = std::make_shared<zel::node::NeuralAssistedStereo>(nullptr);
        // There is no explicit buildInternal() here, unlike in created(); the children are in
        // place once add() returns.
        pipeline->add(group);
        auto& stereo = *group->stereoDepth;
        EXPECT_FALSE(stereo.properties.enableRectification);
        EXPECT_TRUE(stereo.initialConfig->algorithmControl.enableExtended);
        EXPECT_EQ(stereo.initialConfig->costMatching.confidenceThreshold, 250);
        EXPECT_EQ(stereo.initialConfig->algorithmControl.leftRightCheckThreshold, 3);
        EXPECT_EQ(stereo.initialConfig->censusTransform.noiseThresholdScale, -96);
        // The group replaces its children's defaults: 35 here instead of 125, and below for the
        // projector a blending of 0.3 instead of 0.5 and a kernel of 9 instead of 3.
        EXPECT_EQ(group->neuralDepth->initialConfig->getConfidenceThreshold(), 35);
        EXPECT_FLOAT_EQ(group->vpp->initialConfig->blending, 0.3f);
        EXPECT_EQ(group->vpp->initialConfig->injectionParameters.kernelSize, 9);
        EXPECT_EQ(&group->depth, &stereo.depth);

        auto cameras = created<zel::node::Rectification>(*pipeline);
        EXPECT_EQ(group->build(cameras->output1, cameras->output2, DeviceModelZoo::NEURAL_DEPTH_NANO, rectify), group);
        // The two routes exclude each other. With rectify the cameras feed the group's
        // rectification, which feeds the neural depth; without it the cameras feed the neural
        // depth directly.
        EXPECT_EQ(linked(cameras->output1, group->rectification->input1), rectify);
        EXPECT_EQ(linked(cameras->output1, group->neuralDepth->left), !rectify);
        EXPECT_EQ(linked(group->rectification->output1, group->neuralDepth->left), rectify);
        EXPECT_TRUE(linked(group->vpp->leftOut, stereo.left));
        EXPECT_EQ(stereo.left.getConnectedOutputs().size(), 1u) << "only the Vpp feeds the stereo child";
        // Off in both passes, since the pair arrives rectified either way. The child still carries
        // the output size: 384 is the nano model's width in the size table.
        EXPECT_FALSE(group->neuralDepth->rectification->properties.enableRectification);
        EXPECT_EQ(group->neuralDepth->rectification->properties.outputWidth, std::optional<std::uint32_t>(384));
    }
}
