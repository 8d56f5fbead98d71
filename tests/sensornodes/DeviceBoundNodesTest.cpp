// Sensor nodes bound to an emulated device: the thermal camera and the time-of-flight block ask the
// device for its cameras, and the nodes that QEL2 devices cannot run stay on the host there.
#include <gtest/gtest.h>

#include "nodes/TestPipeline.hpp"
#include "sensornodes/NodeTestSupport.hpp"
#include "support/EmulatedCamera.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/node/ImageFilters.hpp"
#include "zelvio/pipeline/node/Stitching.hpp"
#include "zelvio/pipeline/node/Thermal.hpp"
#include "zelvio/pipeline/node/ToFBase.hpp"

using zel::CameraBoardSocket;
using zel::CameraSensorType;

namespace {
// Size, rate and names are the same for every camera here, so within a test only the socket and
// the sensor type tell two cameras apart.
nlohmann::json cameraOn(CameraBoardSocket socket, CameraSensorType type) {
    return zel::test::describeCamera({socket, "sensor", type, 640, 480, 30.0f, "ZX-1"});
}

// The cameras must arrive as a JSON array. Callers build it with json::array, which keeps a single
// camera inside a list of one.
zel::test::EmulatorOptions deviceWith(const char* platform, nlohmann::json cameras) {
    zel::test::EmulatorOptions options;
    options.description = {{"platform", platform}, {"cameras", std::move(cameras)}};
    return options;
}

// Turns a thrown exception into its text, so that a test compares the whole message. A call that
// returns normally gives "<no error>", which makes a missing throw show up as a readable mismatch.
template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}
}  // namespace

TEST(DeviceBoundNodes, ThermalAsksTheDevice) {
    // The colour camera comes first in the list, so AUTO passes below only if the node searches by
    // sensor type instead of taking the first camera.
    zel::test::Emulator emu(deviceWith("QEL4",
                                       nlohmann::json::array({cameraOn(CameraBoardSocket::CAM_A, CameraSensorType::COLOR),
                                                              cameraOn(CameraBoardSocket::CAM_E, CameraSensorType::THERMAL)})));
    auto device = std::make_shared<zel::Device>(emu.deviceInfo());

    auto unbound = std::make_shared<zel::node::Thermal>();
    EXPECT_EQ(errorOf([&] { unbound->build(); }), "Device pointer is not valid");

    auto thermal = std::make_shared<zel::node::Thermal>();
    thermal->setDevice(device);
    // CAM_A exists but holds a colour sensor; the message prints the socket as its number, 0. The
    // refused call leaves the node unbuilt, which is why the next build can succeed.
    EXPECT_EQ(errorOf([&] { thermal->build(CameraBoardSocket::CAM_A, 9.0f); }), "Camera on socket 0 doesn't have a thermal sensor.");
    EXPECT_EQ(thermal->build(CameraBoardSocket::AUTO, 9.0f), thermal);
    EXPECT_EQ(thermal->getBoardSocket(), CameraBoardSocket::CAM_E);
    EXPECT_FLOAT_EQ(thermal->properties.fps, 9.0f);
    // Only a successful build counts, so this check has to follow the AUTO build above.
    EXPECT_EQ(errorOf([&] { thermal->build(); }), "Thermal node is already built");
}

TEST(DeviceBoundNodes, ToFBlockAsksTheDevice) {
    zel::test::Emulator emu(deviceWith("QEL3", nlohmann::json::array({cameraOn(CameraBoardSocket::CAM_B, CameraSensorType::TOF)})));
    auto device = std::make_shared<zel::Device>(emu.deviceInfo());
    auto pipeline = std::make_shared<zel::test::TestPipeline>();

    auto unbound = std::make_shared<zel::node::ToFBase>();
    // The block looks through its pipeline for other users of a socket, so each one is added
    // before build. This one fails before it takes a socket and leaves CAM_B free for the next.
    pipeline->add(unbound);
    EXPECT_EQ(errorOf([&] { unbound->build(CameraBoardSocket::AUTO, zel::ToFConfig::Profile::PROFILE_1, std::nullopt); }), "Device pointer is not valid");

    auto block = std::make_shared<zel::node::ToFBase>();
    block->setDevice(device);
    pipeline->add(block);
    EXPECT_EQ(errorOf([&] { block->build(CameraBoardSocket::CAM_A, zel::ToFConfig::Profile::PROFILE_1, std::nullopt); }),
              "Camera socket 0 is not a ToF-capable socket on the connected device.");
    EXPECT_EQ(block->build(CameraBoardSocket::AUTO, zel::ToFConfig::Profile::PROFILE_2, 20.0f), block);
    EXPECT_EQ(block->getBoardSocket(), CameraBoardSocket::CAM_B);
    // The threshold follows from the profile passed to build: PROFILE_2 gives 130.
    EXPECT_EQ(block->initialConfig->phaseUnwrapErrorThreshold, 130);

    // The first block in the same pipeline now holds CAM_B, the only ToF socket. AUTO therefore
    // reports that the sensors are in use, not that the device lacks one.
    auto second = std::make_shared<zel::node::ToFBase>();
    second->setDevice(device);
    pipeline->add(second);
    EXPECT_EQ(errorOf([&] { second->build(CameraBoardSocket::AUTO, zel::ToFConfig::Profile::PROFILE_1, std::nullopt); }),
              "All ToF-capable sensors are already used by other Camera or ToF nodes in this pipeline.");
}

TEST(DeviceBoundNodes, Qel2KeepsFiltersAndStitchingOnTheHost) {
    zel::test::Emulator emu(deviceWith("QEL2", nlohmann::json::array({cameraOn(CameraBoardSocket::CAM_A, CameraSensorType::COLOR)})));
    auto device = std::make_shared<zel::Device>(emu.deviceInfo());

    auto filters = std::make_shared<zel::node::ImageFilters>();
    filters->setDevice(device);
    // ImageFilters refuses in the setter itself, and the placement it had before the call stays in
    // force.
    EXPECT_EQ(errorOf([&] { filters->setRunOnHost(false); }), "ImageFilters: Running on device is not supported on QEL2");
    EXPECT_TRUE(filters->runOnHost());

    auto stitching = std::make_shared<zel::node::Stitching>();
    stitching->setDevice(device);
    // No pipeline creates this node, so the test runs the build steps by hand and in order:
    // buildInternal, the placement request, then buildStage1.
    stitching->buildInternal();
    // Unlike ImageFilters, Stitching accepts the request here without an error; the platform
    // decides later, in buildStage1.
    stitching->setRunOnHost(false);
    stitching->buildStage1();
    EXPECT_TRUE(stitching->runOnHost()) << "moved back to the host";
    // The inner sync node has a placement of its own and must end up on the same side as the
    // stitching.
    EXPECT_TRUE(stitching->sync->runOnHost());
}

TEST(DeviceBoundNodes, Qel4RunsThemOnTheDevice) {
    // The setup differs from the QEL2 test in the platform name alone, so the opposite results
    // below come from the platform.
    zel::test::Emulator emu(deviceWith("QEL4", nlohmann::json::array({cameraOn(CameraBoardSocket::CAM_A, CameraSensorType::COLOR)})));
    auto device = std::make_shared<zel::Device>(emu.deviceInfo());

    auto filters = std::make_shared<zel::node::ImageFilters>();
    filters->setDevice(device);
    // Called without errorOf: an exception here would fail the test.
    filters->setRunOnHost(false);
    EXPECT_FALSE(filters->runOnHost());

    auto stitching = std::make_shared<zel::node::Stitching>();
    stitching->setDevice(device);
    stitching->buildInternal();
    stitching->setRunOnHost(false);
    stitching->buildStage1();
    EXPECT_FALSE(stitching->runOnHost());
}
