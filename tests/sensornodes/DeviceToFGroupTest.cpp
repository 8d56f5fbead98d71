// The time-of-flight group against emulated devices of each generation: children, port references,
// the profile check that comes before any change, and the build-time checks.
#include <gtest/gtest.h>

#include "nodes/TestPipeline.hpp"
#include "sensornodes/NodeTestSupport.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/node/ToF.hpp"

using zel::CameraBoardSocket;
using zel::CameraSensorType;
using Profile = zel::ToFConfig::Profile;

namespace {
// The sensor has a single mode of its full size, so the largest size a camera node can report is
// the one passed in. Its rates run from 1 to 30 fps, which covers the 15 and 30 fps the tests ask
// for.
nlohmann::json tofCamera(CameraBoardSocket socket, int modeWidth = 640, int modeHeight = 480) {
    zel::CameraFeatures features;
    features.socket = socket;
    features.sensorName = "ZT-1";
    features.name = "tof";
    features.width = modeWidth;
    features.height = modeHeight;
    features.supportedTypes = {CameraSensorType::TOF};
    zel::CameraSensorConfig mode;
    mode.width = modeWidth;
    mode.height = modeHeight;
    mode.minFps = 1.0f;
    mode.maxFps = 30.0f;
    mode.type = CameraSensorType::TOF;
    features.configs = {mode};
    nlohmann::json j;
    // The unqualified call lets argument-dependent lookup find the conversion through the
    // namespaces of its arguments.
    to_json(j, features);
    return j;
}

// The one ToF camera sits on CAM_A, so a build with AUTO can resolve to no other socket.
zel::test::EmulatorOptions deviceOf(const char* platform) {
    zel::test::EmulatorOptions options;
    options.description = {{"platform", platform}, {"cameras", nlohmann::json::array({tofCamera(CameraBoardSocket::CAM_A)})}};
    return options;
}

// Gives the message of the exception, or "<no error>" when the call returns, so that one EXPECT_EQ
// checks both that it threw and why.
template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// Made in a pipeline, where the block looks for other users of a socket.
std::shared_ptr<zel::node::ToF> createdGroup(const std::shared_ptr<zel::Device>& device, zel::test::TestPipeline& pipeline) {
    // The device may be null: the group still gets its ToF block, but neither a filter nor a
    // camera.
    auto group = std::make_shared<zel::node::ToF>(device);
    group->buildInternal();  // as the pipeline does right after creating the node
    pipeline.add(group);
    return group;
}
}  // namespace

TEST(ToFGroup, WithoutDevice) {
    auto pipeline = std::make_shared<zel::test::TestPipeline>();
    auto group = createdGroup(nullptr, *pipeline);
    EXPECT_STREQ(group->getName(), "DeviceNodeGroup");
    EXPECT_FALSE(group->imageFilter);
    EXPECT_FALSE(group->autoCamera);
    // The group's ports are references to ports of its children. Comparing addresses shows which
    // child's port a name stands for, which comparing values would not.
    EXPECT_EQ(&group->depth, &group->tofBase->depth);
    EXPECT_NE(&group->rawDepth, &group->tofBase->depth) << "the placeholder";
    EXPECT_EQ(group->getOutputRef("rawDepth"), nullptr) << "the placeholder is not listed";
    EXPECT_EQ(group->imageFiltersInputConfig, nullptr);
    // With no filter to configure, the general config input is the block's own.
    EXPECT_EQ(&group->inputConfig, &group->tofBaseInputConfig);
    EXPECT_EQ(errorOf([&] { group->build(CameraBoardSocket::AUTO, Profile::PROFILE_1); }), "Device pointer is not valid");
    // The group was never built, since the call above failed, and this stage must accept it in
    // that state too.
    EXPECT_NO_THROW(group->postBuildStage());
}

TEST(ToFGroup, AnUnknownProfileFailsAfterTheBlockIsBuiltSoASecondBuildIsRefused) {
    zel::test::Emulator emu(deviceOf("QEL2"));
    auto device = std::make_shared<zel::Device>(emu.deviceInfo());
    auto pipeline = std::make_shared<zel::test::TestPipeline>();
    auto group = createdGroup(device, *pipeline);
    // An unknown preset mode is refused before anything is done.
    EXPECT_EQ(errorOf([&] { group->build(CameraBoardSocket::AUTO, static_cast<zel::ImageFiltersPresetMode>(3)); }), "Unknown ImageFilters preset mode");
    // The block is still unbuilt, so the next call gets as far as the profile check instead of
    // being refused as a second build.
    EXPECT_FALSE(group->tofBase->isBuilt());

    // An unknown profile is checked after the block is built; the filter chain stays untouched.
    EXPECT_EQ(errorOf([&] { group->build(CameraBoardSocket::AUTO, static_cast<Profile>(3)); }), "Unknown ToF profile");
    // The block has taken CAM_A although the call threw, so the last build below is refused even
    // with a valid profile.
    EXPECT_TRUE(group->tofBase->isBuilt());
    EXPECT_EQ(group->tofBase->getBoardSocket(), CameraBoardSocket::CAM_A);
    // The filter chain is filled only once the profile has been accepted.
    EXPECT_TRUE(group->imageFilterNode->initialConfig->filterParams.empty());
    EXPECT_EQ(errorOf([&] { group->build(CameraBoardSocket::AUTO, Profile::PROFILE_2); }), "ToF node is already built");
}

TEST(ToFGroup, AKnownProfileBuildsOnceAndTheSecondBuildIsRefused) {
    zel::test::Emulator emu(deviceOf("QEL2"));
    auto device = std::make_shared<zel::Device>(emu.deviceInfo());
    auto pipeline = std::make_shared<zel::test::TestPipeline>();
    auto group = createdGroup(device, *pipeline);
    EXPECT_EQ(group->build(CameraBoardSocket::AUTO, Profile::PROFILE_2), group);
    EXPECT_EQ(group->tofBase->getBoardSocket(), CameraBoardSocket::CAM_A);
    // The second call asks for a different profile and is refused all the same: what counts is
    // that the block is built, not the arguments.
    EXPECT_EQ(errorOf([&] { group->build(CameraBoardSocket::AUTO, Profile::PROFILE_1); }), "ToF node is already built");
}

TEST(ToFGroup, Qel2FiltersDepthOnTheHost) {
    zel::test::Emulator emu(deviceOf("QEL2"));
    auto device = std::make_shared<zel::Device>(emu.deviceInfo());
    auto pipeline = std::make_shared<zel::test::TestPipeline>();
    auto group = createdGroup(device, *pipeline);
    // An assertion, not an expectation, because the lines below dereference the filter.
    ASSERT_TRUE(group->imageFilter);
    EXPECT_FALSE(group->autoCamera);
    EXPECT_EQ(group->tofBase->getAlias(), "tofBase");
    EXPECT_EQ((*group->imageFilter)->getAlias(), "imageFilter");
    // On QEL2 depth runs from the block through the filter. The group's depth is the filter's
    // output, while rawDepth gives the same measurement before filtering.
    EXPECT_EQ(&group->depth, &(*group->imageFilter)->output);
    EXPECT_EQ(&group->rawDepth, &group->tofBase->depth);
    EXPECT_EQ(group->imageFiltersInputConfig, &(*group->imageFilter)->inputConfig);
    ASSERT_TRUE((*group->imageFilter)->input.isConnected());
    EXPECT_EQ((*group->imageFilter)->input.getConnectedOutputs().front(), &group->tofBase->depth);

    // One preset number sets both children: 2 selects PROFILE_2 on the block and a chain of four
    // filters on the filter node. The frame rate goes to the block.
    group->build(CameraBoardSocket::CAM_A, static_cast<zel::ImageFiltersPresetMode>(2), 15.0f);
    EXPECT_EQ(group->tofBase->initialConfig->profile, Profile::PROFILE_2);
    EXPECT_EQ(group->imageFilterNode->initialConfig->filterParams.size(), 4u) << "preset 2 chain";
    EXPECT_FLOAT_EQ(group->tofBase->properties.fps, 15.0f);
    // Set on the group after build, the choice still reaches the block's properties, as the last
    // check shows.
    group->setOutputUndistortion(true);
    EXPECT_NO_THROW(group->postBuildStage()) << "warnings only";
    EXPECT_TRUE(group->tofBase->properties.enableUndistortion);
}

TEST(ToFGroup, Qel3HasTheBlockAlone) {
    zel::test::Emulator emu(deviceOf("QEL3"));
    auto device = std::make_shared<zel::Device>(emu.deviceInfo());
    auto pipeline = std::make_shared<zel::test::TestPipeline>();
    auto group = createdGroup(device, *pipeline);
    EXPECT_FALSE(group->imageFilter);
    EXPECT_FALSE(group->autoCamera);
    // There is no filter here, so rawDepth is not tied to the block's depth as it is on QEL2.
    EXPECT_NE(&group->rawDepth, &group->tofBase->depth);
    group->build(CameraBoardSocket::AUTO, Profile::PROFILE_0);
    // PROFILE_0 sets 50, where PROFILE_2 sets 130, so the value shows which profile reached the
    // block.
    EXPECT_EQ(group->tofBase->initialConfig->phaseUnwrapErrorThreshold, 50);
    EXPECT_NO_THROW(group->postBuildStage());
}

TEST(ToFGroup, Qel4CameraFeedsTheBlock) {
    // The raw frames come through a camera asked for 1344 x 7244.
    zel::test::EmulatorOptions options;
    // deviceOf would offer only 640 x 480, so this test describes its sensor itself, with a mode
    // of the size the camera is asked for.
    options.description = {{"platform", "QEL4"}, {"cameras", nlohmann::json::array({tofCamera(CameraBoardSocket::CAM_A, 1344, 7244)})}};
    zel::test::Emulator emu(options);
    auto device = std::make_shared<zel::Device>(emu.deviceInfo());
    auto pipeline = std::make_shared<zel::test::TestPipeline>();
    auto group = createdGroup(device, *pipeline);
    EXPECT_FALSE(group->imageFilter);
    ASSERT_TRUE(group->autoCamera);
    EXPECT_EQ((*group->autoCamera)->getAlias(), "autoCamera");
    EXPECT_EQ(&group->depth, &group->tofBase->depth);

    group->build(CameraBoardSocket::AUTO, Profile::PROFILE_1, 30.0f);
    // Dereferenced twice: once for the optional member, once for the node handle it holds.
    auto& camera = **group->autoCamera;
    // The socket was AUTO, so the group's build must have set the camera up as a ToF sensor and
    // settled on CAM_A for it.
    EXPECT_EQ(camera.properties.sensorType, CameraSensorType::TOF);
    EXPECT_EQ(camera.getBoardSocket(), CameraBoardSocket::CAM_A);
    EXPECT_EQ(camera.getMaxWidth(), 1344);
    EXPECT_EQ(camera.getMaxHeight(), 7244);
    ASSERT_TRUE(group->tofBase->rawInput.isConnected());
    // On QEL4 the extra child stands before the block, feeding it raw frames; on QEL2 it stands
    // after it, filtering depth.
    EXPECT_EQ(group->tofBase->rawInput.getConnectedOutputs().front(), &camera.raw);

    EXPECT_NO_THROW(group->postBuildStage());
    // The same stage passed a moment ago because nothing read rawDepth. Creating a queue puts the
    // output in use, and only then is it refused, so the order of these calls matters.
    group->rawDepth.createOutputQueue();
    EXPECT_EQ(errorOf([&] { group->postBuildStage(); }), "ToF on QEL4 does not support rawDepth output.");
}
