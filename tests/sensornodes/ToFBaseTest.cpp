// The time-of-flight block: ports, sensor choice among the device's cameras and the pipeline's other
// blocks, profiles, and checks that run before any change.
#include <gtest/gtest.h>

#include "nodes/TestPipeline.hpp"
#include "sensornodes/NodeTestSupport.hpp"
#include "zelvio/pipeline/node/ToFBase.hpp"

using zel::CameraBoardSocket;
using zel::CameraSensorType;
using zel::DatatypeEnum;
using Profile = zel::ToFConfig::Profile;

namespace {
// Builds a camera entry from its socket and types. The order of the types is kept, which lets
// kCameras place TOF behind MONO.
zel::CameraFeatures camera(CameraBoardSocket socket, std::vector<CameraSensorType> types) {
    zel::CameraFeatures features;
    features.socket = socket;
    features.supportedTypes = std::move(types);
    return features;
}

// A colour camera on CAM_A, time-of-flight sensors on CAM_B and CAM_C, in that order.
const std::vector<zel::CameraFeatures> kCameras{camera(CameraBoardSocket::CAM_A, {CameraSensorType::COLOR}),
                                                camera(CameraBoardSocket::CAM_B, {CameraSensorType::TOF}),
                                                camera(CameraBoardSocket::CAM_C, {CameraSensorType::MONO, CameraSensorType::TOF})};

// Returns the exception text or "<no error>", so that the tests can compare complete messages.
template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// One pipeline shared by the blocks of a test. Sockets are claimed per pipeline, so blocks see
// each other's claims only when they come from the same Fixture.
struct Fixture {
    // Adds the block without building it, so a test decides when and in which order sockets are
    // claimed.
    std::shared_ptr<zel::node::ToFBase> add() {
        auto block = std::make_shared<zel::node::ToFBase>();
        pipeline->add(block);
        return block;
    }
    std::shared_ptr<zel::test::TestPipeline> pipeline = std::make_shared<zel::test::TestPipeline>();
};
}  // namespace

TEST(ToFBaseNode, Ports) {
    zel::node::ToFBase block;
    EXPECT_STREQ(block.getName(), "ToF");
    zel::test::expectInput(block.rawInput, {"rawInput", true, 8, false, {{DatatypeEnum::ImgFrame, false}}});
    zel::test::expectInput(block.inputConfig, {"inputConfig", true, 3, false, {{DatatypeEnum::ToFConfig, false}}});
    zel::test::expectOutput(block.depth, "depth", {{DatatypeEnum::ImgFrame, false}});
    // These five outputs also accept types derived from the declared one, whereas depth is limited
    // to ImgFrame itself.
    for(auto* output : {&block.amplitude, &block.intensity, &block.confidence, &block.phase, &block.raw}) {
        EXPECT_TRUE(output->getPossibleDatatypes().at(0).descendants) << output->getName();
    }
    for(const char* name : {"depth", "amplitude", "intensity", "confidence", "phase", "raw"}) EXPECT_NE(block.getOutputRef(name), nullptr) << name;
    // Before the build there is no chosen socket to report, so asking is an error and does not
    // return AUTO.
    EXPECT_EQ(errorOf([&] { block.getBoardSocket(); }), "ToF node must be built before calling getBoardSocket()");
}

TEST(ToFBaseNode, AutoTakesTheFirstFreeSensor) {
    // All three blocks are in the pipeline before the first build. The later two do not disturb
    // it, as a block that is not built claims no socket.
    Fixture f;
    auto first = f.add();
    auto second = f.add();
    auto third = f.add();
    // Searches in list order: CAM_A has no time-of-flight type and is passed over, CAM_B is free
    // and taken. The second block then finds CAM_B in use and gets CAM_C, where TOF is the second
    // of the types.
    first->build(kCameras, CameraBoardSocket::AUTO, Profile::PROFILE_1, std::nullopt);
    second->build(kCameras, CameraBoardSocket::AUTO, Profile::PROFILE_1, std::nullopt);
    EXPECT_EQ(first->getBoardSocket(), CameraBoardSocket::CAM_B);
    EXPECT_EQ(second->getBoardSocket(), CameraBoardSocket::CAM_C);
    // Two sensors for three blocks: the last one finds nothing free. This error differs from the
    // one for a device that has no such sensor at all.
    EXPECT_EQ(errorOf([&] { third->build(kCameras, CameraBoardSocket::AUTO, Profile::PROFILE_1, std::nullopt); }),
              "All ToF-capable sensors are already used by other Camera or ToF nodes in this pipeline.");
    EXPECT_FALSE(third->isBuilt());
}

TEST(ToFBaseNode, ExplicitSocketChecks) {
    Fixture f;
    auto user = f.add();
    auto block = f.add();
    // Claims CAM_B by name, so that the next block meets an occupied socket.
    user->build(kCameras, CameraBoardSocket::CAM_B, Profile::PROFILE_1, 30.0f);
    EXPECT_EQ(errorOf([&] { block->build(kCameras, CameraBoardSocket::CAM_B, Profile::PROFILE_0, 5.0f); }),
              "Camera socket 1 is already used by another Camera node in this pipeline.");
    // CAM_A is free but has a colour sensor only, so this reaches the capability check. The
    // messages give sockets as numbers: CAM_A is 0, CAM_B is 1.
    EXPECT_EQ(errorOf([&] { block->build(kCameras, CameraBoardSocket::CAM_A, Profile::PROFILE_0, 5.0f); }),
              "Camera socket 0 is not a ToF-capable socket on the connected device.");
    EXPECT_EQ(errorOf([&] { block->build({camera(CameraBoardSocket::CAM_A, {CameraSensorType::COLOR})}, CameraBoardSocket::AUTO, Profile::PROFILE_0, 5.0f); }),
              "No ToF sensors found on the connected device.");
    // Nothing of the failed builds stuck.
    EXPECT_EQ(block->properties.boardSocket, CameraBoardSocket::AUTO);
    // The failed builds asked for PROFILE_0 and 5 frames per second; both values are still the
    // defaults, so a build must finish its checks before it writes.
    EXPECT_EQ(block->initialConfig->profile, Profile::PROFILE_1);
    EXPECT_FLOAT_EQ(block->properties.fps, 0.0f);

    // The same block can be built after three refusals, as CAM_C is still free. Repeating the
    // identical call then fails for being a second build, before the socket could be found
    // occupied.
    block->build(kCameras, CameraBoardSocket::CAM_C, Profile::PROFILE_0, 5.0f);
    EXPECT_EQ(errorOf([&] { block->build(kCameras, CameraBoardSocket::CAM_C, Profile::PROFILE_0, 5.0f); }), "ToF node is already built");
}

// Choosing a profile also sets the phase unwrap error threshold: profile 0 gives 50, 1 gives 75, 2
// gives 130 and 5 gives 100.
TEST(ToFBaseNode, Profiles) {
    struct Case {
        std::uint32_t profile;
        std::uint16_t threshold;
    };
    for(const auto& c : {Case{0, 50}, Case{1, 75}, Case{2, 130}, Case{5, 100}}) {
        // A new pipeline for each case. With a shared one, AUTO would run out of sensors at the
        // third profile, as kCameras has two.
        Fixture f;
        auto block = f.add();
        block->build(kCameras, CameraBoardSocket::AUTO, static_cast<Profile>(c.profile), std::nullopt);
        EXPECT_EQ(static_cast<std::uint32_t>(block->initialConfig->profile), c.profile);
        EXPECT_EQ(block->initialConfig->phaseUnwrapErrorThreshold, c.threshold) << c.profile;
        EXPECT_FLOAT_EQ(block->properties.fps, 0.0f) << "no rate given";
        // Reads the threshold from the serialized settings too, since that is where the device
        // gets it from.
        EXPECT_EQ(nlohmann::json::parse(zel::test::propertiesJson(*block))["initialConfig"]["phaseUnwrapErrorThreshold"], c.threshold);
    }
}

TEST(ToFBaseNode, ConfigurationAndUndistortionReachTheProperties) {
    // Held by a shared pointer because setOutputUndistortion() returns the node for chaining,
    // which is compared below.
    auto block = std::make_shared<zel::node::ToFBase>();
    // Written to the separate configuration object, so it reaches the bytes only through the copy
    // made when the properties are read.
    block->initialConfig->median = static_cast<zel::filters::params::MedianFilter>(5);
    EXPECT_EQ(block->setOutputUndistortion(true), block);
    const auto bytes = zel::test::propertiesHex(*block);
    // Seventeen characters are six bytes: twelve digits and five spaces. That is just far enough
    // to include the median value 5, and later fields may change without breaking the test.
    EXPECT_EQ(bytes.substr(0, 17), "B9 0A B9 0C 01 05") << bytes;
    EXPECT_TRUE(block->properties.enableUndistortion);

    auto settings = std::make_unique<zel::ToFProperties>();
    settings->initialConfig.enableBurstMode = true;
    zel::node::ToFBase fromSettings(std::move(settings));
    // The constructor fills initialConfig from the settings. If it started from defaults, reading
    // the properties would overwrite the given values with them.
    EXPECT_TRUE(fromSettings.initialConfig->enableBurstMode) << "starts from the given configuration";
}
