// The stereo depth node without a device: its children and their wiring, the build-stage rerouting
// of the application's links, settings, presets of both generations and rectification meshes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "nodes/TestPipeline.hpp"
#include "sensornodes/NodeTestSupport.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

using zel::StereoDepthConfig;
using zel::node::StereoDepth;
using Mode = StereoDepth::PresetMode;

namespace {

// Returns the message of the exception thrown by the call, so that a test can compare the whole
// text in one EXPECT_EQ. A call that throws nothing yields the marker "<no error>", which equals
// none of the expected messages, so a missing refusal shows up as a readable mismatch. Only types
// derived from std::exception are turned into text.
template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// Keeps the pipeline together with the nodes added to it, so they live as long as the test's local
// variable. The pipeline is made with the struct, while both node pointers stay null until
// created() fills them.
struct Made {
    std::shared_ptr<zel::test::TestPipeline> pipeline = std::make_shared<zel::test::TestPipeline>();
    std::shared_ptr<StereoDepth> stereo;
    // Stands in for a camera: any node with an image output.
    std::shared_ptr<zel::node::Rectification> source;
};

// The stereo node goes through buildInternal() before it is added to the pipeline. The tests for
// settings, presets and meshes skip this helper and use a bare StereoDepth on the stack, because
// they need neither links nor a pipeline.
Made created() {
    Made made;
    made.stereo = std::make_shared<StereoDepth>();
    made.stereo->buildInternal();
    made.pipeline->add(made.stereo);
    made.source = std::make_shared<zel::node::Rectification>();
    made.pipeline->add(made.source);
    return made;
}

// Identifies the input by address, so a port with the same name on another node does not count.
// Both ports must therefore be passed as references to the real members, since the address of a
// copy would match nothing.
bool linked(zel::Node::Output& out, const zel::Node::Input& in) {
    for(const auto& c : out.getConnections()) {
        if(c.inputPort == &in) return true;
    }
    return false;
}

// Encodes a configuration by placing it in otherwise default properties. Two results can differ
// only through the configuration, so comparing the bytes compares every serialized setting at
// once. Node properties that a preset writes outside the configuration, such as the number of
// shaves, do not show here.
std::vector<std::uint8_t> json(const zel::StereoDepthConfig& config) {
    zel::StereoDepthProperties p;
    p.initialConfig = config;
    std::vector<std::uint8_t> bytes;
    p.serialize(bytes, zel::SerializationType::JSON);
    return bytes;
}

}  // namespace

TEST(StereoDepth, ChildrenAndWiring) {
    auto made = created();
    auto& stereo = *made.stereo;
    EXPECT_STREQ(stereo.getName(), "StereoDepth");
    ASSERT_EQ(stereo.getSubnodes().size(), 2u);
    EXPECT_EQ(stereo.rectification->getAlias(), "rectification");
    EXPECT_EQ(stereo.rectificationSync->getAlias(), "rectificationSync");
    EXPECT_EQ(stereo.rectification->properties.backend, zel::RectificationProperties::Backend::HW);
    EXPECT_FALSE(stereo.rectification->runOnHost());
    EXPECT_FALSE(stereo.rectificationSync->runOnHost());
    EXPECT_EQ(stereo.rectificationSync->getSyncThreshold(), std::chrono::nanoseconds(16666666));
    EXPECT_EQ(stereo.rectificationSync->getTimestampSource(), zel::SyncProperties::TimestampSource::DEVICE);
    EXPECT_TRUE(linked(stereo.rectificationSync->out, stereo.syncedInputs["inputSynced"]));
    using zel::DatatypeEnum;
    zel::test::expectInput(stereo.inputAlignTo, {"inputAlignTo", false, 1, true, {{DatatypeEnum::ImgFrame, false}}});
    zel::test::expectInput(stereo.left, {"left", true, 3, false, {{DatatypeEnum::ImgFrame, true}}});
    const auto outputs = stereo.getOutputRefs();
    // The node base's pipeline-event output, then the thirteen of the table in order.
    ASSERT_EQ(outputs.size(), 14u);
    EXPECT_EQ(outputs[1]->getName(), "depth");
    EXPECT_EQ(outputs.back()->getName(), "confidenceMap");
    EXPECT_EQ(stereo.build(false), made.stereo) << "without cameras build only returns the node";
}

// The route is chosen in buildStage1(), so the rectification flag, the links and the queue
// settings all have to be in place before it. With rectification on, output1 moves from
// stereo.left to the rectification child's input1; with it off, it moves straight to the sync
// child's "left" input. Either way the outer ports end up unconnected.
TEST(StereoDepth, BuildStageMovesLinksAndQueueSettings) {
    for(const bool rectify : {true, false}) {
        SCOPED_TRACE(rectify ? "rectified" : "unrectified");
        auto made = created();
        auto& stereo = *made.stereo;
        stereo.setRectification(rectify);
        made.source->output1.link(stereo.left);
        made.source->output2.link(stereo.right);
        // Only the left port is changed. The right one keeps its own settings, so the checks below
        // also notice if one side's values were applied to both or swapped.
        stereo.left.setMaxSize(8);
        stereo.left.setBlocking(false);
        stereo.buildStage1();
        auto& syncInputs = stereo.rectificationSync->inputs;
        zel::Node::Input& leftReceiver = rectify ? stereo.rectification->input1 : syncInputs["left"];
        zel::Node::Input& rightReceiver = rectify ? stereo.rectification->input2 : syncInputs["right"];
        EXPECT_TRUE(linked(made.source->output1, leftReceiver));
        EXPECT_TRUE(linked(made.source->output2, rightReceiver));
        EXPECT_FALSE(stereo.left.isConnected());
        EXPECT_FALSE(stereo.right.isConnected());
        EXPECT_EQ(leftReceiver.getMaxSize(), 8u) << "the application's queue size reaches the real receiver";
        EXPECT_FALSE(leftReceiver.getBlocking());
        // Nothing was set on the right port, so its receiver has to show the size it brought
        // along, 3, and not the 8 of the left side.
        EXPECT_EQ(rightReceiver.getMaxSize(), 3u);
        // This holds in both rounds, even after setRectification(true): the flag on the stereo
        // node is cleared, and in the rectified round the one that remains true is the child's,
        // checked just below.
        EXPECT_FALSE(stereo.properties.enableRectification) << "the engine always gets paired frames";
        if(rectify) {
            // One link of each kind is sampled: the rectified left image, and the untouched right
            // image that the child passes through to "originalRight".
            EXPECT_TRUE(linked(stereo.rectification->output1, syncInputs["left"]));
            EXPECT_TRUE(linked(stereo.rectification->passthrough2, syncInputs["originalRight"]));
            EXPECT_EQ(stereo.getSubnodes().size(), 2u);
            EXPECT_TRUE(stereo.rectification->properties.enableRectification);
        } else {
            EXPECT_EQ(stereo.getSubnodes().size(), 1u) << "the rectification child leaves the node";
            EXPECT_FALSE(syncInputs.has("originalLeft"));
        }
        // In the unrectified round the two receivers are themselves inputs of the sync child and
        // carry the application's settings (sizes 8 and 3), so they are skipped. In the rectified
        // round they belong to the rectification child, nothing is skipped, and every sync input
        // must be non-blocking with room for one message.
        for(auto& entry : syncInputs) {
            if(&entry.second == &leftReceiver || &entry.second == &rightReceiver) continue;
            EXPECT_FALSE(entry.second.getBlocking());
            EXPECT_EQ(entry.second.getMaxSize(), 1u);
        }
    }
}

// One node is used from top to bottom, and several checks depend on what earlier calls left
// behind, so the order of the steps matters.
TEST(StereoDepth, Settings) {
    StereoDepth stereo;
    // 0x12345 needs 17 bits; keeping the low 16 drops the leading 1 and leaves 0x2345. The height
    // 7 fits and is stored unchanged.
    stereo.setMeshStep(0x12345, 7);
    EXPECT_EQ(stereo.properties.mesh.stepWidth, 0x2345) << "only the low 16 bits";
    EXPECT_EQ(stereo.properties.mesh.stepHeight, 7);
    // The two overloads keep the property and the configuration in step. Aligning to a camera
    // socket stores the socket, and the configuration then reads RECTIFIED_RIGHT. Aligning to a
    // rectified side puts the socket back to AUTO, so a camera chosen earlier does not linger
    // beside the newer choice.
    stereo.setDepthAlign(zel::CameraBoardSocket::CAM_C);
    EXPECT_EQ(stereo.properties.depthAlignCamera, zel::CameraBoardSocket::CAM_C);
    EXPECT_EQ(stereo.initialConfig->algorithmControl.depthAlign, StereoDepthConfig::AlgorithmControl::DepthAlign::RECTIFIED_RIGHT);
    stereo.setDepthAlign(StereoDepthConfig::AlgorithmControl::DepthAlign::RECTIFIED_LEFT);
    EXPECT_EQ(stereo.properties.depthAlignCamera, zel::CameraBoardSocket::AUTO);
    EXPECT_EQ(stereo.initialConfig->algorithmControl.depthAlign, StereoDepthConfig::AlgorithmControl::DepthAlign::RECTIFIED_LEFT);
    // The flag is stored inverted: correction switched on means homography rectification switched
    // off. Comparing with an optional holding false also proves that a value was written, since an
    // empty optional would not be equal.
    stereo.enableDistortionCorrection(true);
    EXPECT_EQ(stereo.properties.useHomographyRectification, std::optional<bool>(false));
    stereo.setOutputSize(640, 400);
    EXPECT_EQ(stereo.properties.outWidth, std::optional<std::int32_t>(640));
    // Only the four refreshing setters copy the configuration into the properties at once.
    stereo.initialConfig->setConfidenceThreshold(200);
    EXPECT_NE(stereo.properties.initialConfig.costMatching.confidenceThreshold, 200);
    // Copies the whole configuration, so the threshold of 200 set earlier arrives in the
    // properties along with the subpixel change.
    stereo.setSubpixel(false);
    EXPECT_EQ(stereo.properties.initialConfig.costMatching.confidenceThreshold, 200);
    EXPECT_FALSE(stereo.properties.initialConfig.algorithmControl.enableSubpixel);
    // No refreshing setter follows this change. Reading through getProperties() is what brings the
    // 77 over, whereas reading the properties member directly would not be enough.
    stereo.initialConfig->setConfidenceThreshold(77);
    EXPECT_EQ(stereo.getProperties().initialConfig.costMatching.confidenceThreshold, 77);
    // The refusal comes before anything is stored, so the optional is still empty afterwards. The
    // accepted 0.5 then reaches both the node and its rectification child at once, without a build
    // stage.
    EXPECT_EQ(errorOf([&] { stereo.setAlphaScaling(std::nanf("")); }), "Rectification alphaScaling must be finite");
    EXPECT_FALSE(stereo.properties.alphaScaling);
    stereo.setAlphaScaling(0.5f);
    EXPECT_EQ(stereo.properties.alphaScaling, std::optional<float>(0.5f));
    EXPECT_EQ(stereo.rectification->properties.alphaScaling, std::optional<float>(0.5f));
}

// Presets that must agree, and values a preset must leave.
TEST(StereoDepth, Presets) {
    // Each call starts from a fresh node, so nothing left by one preset can hide or cause a
    // difference in the next.
    const auto preset = [](bool qel4, Mode mode) {
        StereoDepth stereo;
        if(qel4) {
            stereo.setQel4ProfilePreset(mode);
        } else {
            stereo.setQel2ProfilePreset(mode);
        }
        return json(*stereo.initialConfig);
    };
    for(const bool qel4 : {false, true}) {
        SCOPED_TRACE(qel4 ? "QEL4" : "QEL2");
        EXPECT_EQ(preset(qel4, Mode::FAST_DENSITY), preset(qel4, Mode::DENSITY));
        EXPECT_EQ(preset(qel4, Mode::FAST_ACCURACY), preset(qel4, Mode::ACCURACY));
        // The cast produces a mode that both setters must reject, and the message has to carry its
        // number.
        StereoDepth stereo;
        const std::string expected = "Unsupported preset mode: 8";
        EXPECT_EQ(errorOf([&] { qel4 ? stereo.setQel4ProfilePreset(static_cast<Mode>(8)) : stereo.setQel2ProfilePreset(static_cast<Mode>(8)); }), expected);
    }
    // This equality is asserted for the QEL4 presets only.
    EXPECT_EQ(preset(true, Mode::ROBOTICS), preset(true, Mode::ACCURACY));

    StereoDepth qel2;
    qel2.setQel2ProfilePreset(Mode::DEFAULT);
    const auto& c = *qel2.initialConfig;
    EXPECT_EQ(c.costMatching.confidenceThreshold, 15);
    EXPECT_EQ(c.algorithmControl.leftRightCheckThreshold, 10);
    EXPECT_TRUE(c.algorithmControl.enableSubpixel);
    EXPECT_EQ(c.algorithmControl.subpixelFractionalBits, 3);
    EXPECT_EQ(c.postProcessing.median, zel::filters::params::MedianFilter::KERNEL_7X7);
    EXPECT_EQ(c.postProcessing.decimationFilter.decimationFactor, 2u);
    EXPECT_EQ(c.postProcessing.thresholdFilter.minRange, 0);
    EXPECT_EQ(c.postProcessing.thresholdFilter.maxRange, 15000);
    // The QEL2 preset writes node properties as well as the configuration. The QEL4 counterpart
    // further down leaves the shave count at -1.
    EXPECT_EQ(qel2.properties.numPostProcessingShaves, 3);
    EXPECT_EQ(qel2.properties.numPostProcessingMemorySlices, 3);
    using Filter = StereoDepthConfig::PostProcessing::Filter;
    // Arrays compare position by position, so the same five filters in another order would fail.
    const std::array<Filter, 5> order = {Filter::DECIMATION, Filter::MEDIAN, Filter::SPECKLE, Filter::SPATIAL, Filter::TEMPORAL};
    EXPECT_EQ(c.postProcessing.filteringOrder, order);

    // A separate node, so the values read here cannot be left over from the DEFAULT preset above.
    StereoDepth detail;
    detail.setQel2ProfilePreset(Mode::HIGH_DETAIL);
    EXPECT_EQ(detail.initialConfig->costMatching.confidenceThreshold, 55);
    EXPECT_TRUE(detail.initialConfig->algorithmControl.enableExtended);
    EXPECT_EQ(detail.initialConfig->algorithmControl.subpixelFractionalBits, 5);

    StereoDepth qel4;
    qel4.setQel4ProfilePreset(Mode::DEFAULT);
    // The left-right check moves from one flag to the other, so both are tested as a pair.
    EXPECT_FALSE(qel4.initialConfig->algorithmControl.enableLeftRightCheck);
    EXPECT_TRUE(qel4.initialConfig->algorithmControl.enableSwLeftRightCheck);
    EXPECT_EQ(qel4.initialConfig->censusTransform.noiseThresholdScale, -40);
    EXPECT_EQ(qel4.properties.numPostProcessingShaves, -1) << "QEL4 presets leave the hardware resources";
    // The text is searched because the sign could be lost in encoding: written through an unsigned
    // 8-bit value, -40 would appear as 216.
    const auto encoded = json(*qel4.initialConfig);
    const std::string text(encoded.begin(), encoded.end());
    EXPECT_NE(text.find("\"noiseThresholdScale\":-40"), std::string::npos) << "a signed JSON integer";

    // The setters named after a platform work without a device, as shown above; the default one
    // refuses when there is none.
    StereoDepth unbound;
    EXPECT_EQ(errorOf([&] { unbound.setDefaultProfilePreset(Mode::DEFAULT); }), "Device is not set, cannot set default profile preset");
}

// Sizes 2 and 1 differ, so the load is refused before either URI is written. Two empty meshes have
// equal sizes and are accepted: the URIs are set and the size is a present 0, which is not the
// same as an absent size.
TEST(StereoDepth, Meshes) {
    StereoDepth stereo;
    EXPECT_EQ(errorOf([&] { stereo.loadMeshData({1, 2}, {1}); }), "StereoDepth | left and right mesh sizes must match");
    EXPECT_TRUE(stereo.properties.mesh.meshLeftUri.empty());
    stereo.loadMeshData({}, {});
    EXPECT_EQ(stereo.properties.mesh.meshLeftUri, "asset:meshLeft");
    EXPECT_EQ(stereo.properties.mesh.meshRightUri, "asset:meshRight");
    EXPECT_EQ(stereo.properties.mesh.meshSize, std::optional<std::uint32_t>(0));

    // The process id keeps test processes that run at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("mesh-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Each stream is a temporary that is destroyed at the end of its statement, which flushes and
    // closes the file. The contents are therefore complete before loadMeshFiles() reads them.
    std::ofstream(dir / "left.bin", std::ios::binary) << "abcd";
    std::ofstream(dir / "right.bin", std::ios::binary) << "efgh";
    stereo.loadMeshFiles(dir / "left.bin", dir / "right.bin");
    // The size is that of one mesh, 4 bytes, and not the 8 bytes of both files together.
    EXPECT_EQ(stereo.properties.mesh.meshSize, std::optional<std::uint32_t>(4));
    // The empty meshes loaded earlier used the same asset names, so this also shows that a later
    // load replaces the earlier data.
    EXPECT_EQ(stereo.getAssetManager().get("meshRight")->getData(), (std::vector<std::uint8_t>{'e', 'f', 'g', 'h'}));
    // The left file exists, so the error must come from the right one and name its path. The size
    // recorded by the previous load stays.
    EXPECT_EQ(errorOf([&] { stereo.loadMeshFiles(dir / "left.bin", dir / "missing.bin"); }), "StereoDepth | Cannot open mesh at path: " + (dir / "missing.bin").string());
    EXPECT_EQ(stereo.properties.mesh.meshSize, std::optional<std::uint32_t>(4));
    std::filesystem::remove_all(dir);
}

TEST(StereoDepthProperties, Encodings) {
    zel::StereoDepthProperties p;
    std::vector<std::uint8_t> bytes;
    p.serialize(bytes, zel::SerializationType::LIBNOP);
    // A structure of 23, whose first member is a structure of 7, whose first is one of 12.
    ASSERT_GE(bytes.size(), 6u);
    // 0xB9 opens a structure and the next byte is its member count, so the pairs at 0, 2 and 4
    // descend one level each. A member added to or removed from any of the three structures
    // changes a count here.
    EXPECT_EQ(bytes[0], 0xB9);
    EXPECT_EQ(bytes[1], 23);
    EXPECT_EQ(bytes[2], 0xB9);
    EXPECT_EQ(bytes[3], 7);
    EXPECT_EQ(bytes[4], 0xB9);
    EXPECT_EQ(bytes[5], 12);
    // An unknown format must throw before the output vector is touched, so the two known bytes
    // have to survive.
    bytes.assign({1, 2});
    EXPECT_THROW(p.serialize(bytes, static_cast<zel::SerializationType>(3)), std::invalid_argument);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2}));
}
