// The thermal camera node: ports, socket choice among the device's cameras, and the initial
// settings that reach the properties when the pipeline reads them.
#include <gtest/gtest.h>

#include "sensornodes/NodeTestSupport.hpp"
#include "zelvio/pipeline/node/Thermal.hpp"

using zel::CameraBoardSocket;
using zel::CameraSensorType;
using zel::DatatypeEnum;

namespace {
// Describes one camera by the two fields that the socket choice is tested with; the rest keep
// their defaults.
zel::CameraFeatures camera(CameraBoardSocket socket, std::vector<CameraSensorType> types) {
    zel::CameraFeatures features;
    features.socket = socket;
    features.supportedTypes = std::move(types);
    return features;
}

// Gives the message of the exception, or "<no error>" when the call returns, so that a missing
// throw shows up as a plain text difference.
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

TEST(ThermalNode, Ports) {
    zel::node::Thermal thermal;
    EXPECT_STREQ(thermal.getName(), "Thermal");
    // The configuration input does not wait for a message, so frames can go on with the settings
    // already in force.
    zel::test::expectInput(thermal.inputConfig, {"inputConfig", true, 3, false, {{DatatypeEnum::ThermalConfig, false}}});
    zel::test::expectOutput(thermal.temperature, "temperature", {{DatatypeEnum::ImgFrame, false}});
    zel::test::expectOutput(thermal.color, "color", {{DatatypeEnum::ImgFrame, false}});
}

TEST(ThermalNode, SocketChoice) {
    using zel::node::Thermal;
    const auto colour = CameraSensorType::COLOR;
    const auto heat = CameraSensorType::THERMAL;
    // A single string holds either outcome, which lets cases that succeed and cases that throw
    // share one table and one comparison.
    struct Case {
        const char* why;
        std::vector<zel::CameraFeatures> cameras;
        CameraBoardSocket asked;
        std::string expected;  // socket number, or the error text
    };
    // AUTO searches the CAM_E entries for one with the thermal type, while an explicit socket is
    // judged by its first entry alone. Two CAM_C entries, colour then thermal, therefore give the
    // error for socket 2, but the same pair on CAM_E under AUTO gives "4".
    const std::vector<Case> cases = {
        {"AUTO finds the thermal camera on CAM_E", {camera(CameraBoardSocket::CAM_A, {colour}), camera(CameraBoardSocket::CAM_E, {heat})}, CameraBoardSocket::AUTO, "4"},
        {"AUTO looks nowhere but CAM_E", {camera(CameraBoardSocket::CAM_B, {heat})}, CameraBoardSocket::AUTO, "Camera socket not found on the connected device"},
        {"AUTO takes any CAM_E entry with the type", {camera(CameraBoardSocket::CAM_E, {colour}), camera(CameraBoardSocket::CAM_E, {heat})}, CameraBoardSocket::AUTO, "4"},
        {"explicit socket that is absent", {camera(CameraBoardSocket::CAM_E, {heat})}, CameraBoardSocket::CAM_C, "Camera socket not found on the connected device"},
        {"explicit socket: only the first entry counts",
         {camera(CameraBoardSocket::CAM_C, {colour}), camera(CameraBoardSocket::CAM_C, {heat})},
         CameraBoardSocket::CAM_C,
         "Camera on socket 2 doesn't have a thermal sensor."},
        {"explicit thermal socket", {camera(CameraBoardSocket::CAM_B, {colour, heat})}, CameraBoardSocket::CAM_B, "1"},
        {"no cameras", {}, CameraBoardSocket::AUTO, "Camera socket not found on the connected device"},
    };
    for(const auto& c : cases) {
        std::string got;
        try {
            // The choice is a static function of the camera list and the wish, so no node,
            // pipeline or device is needed to test it.
            got = std::to_string(static_cast<int>(Thermal::selectSocket(c.cameras, c.asked)));
        } catch(const std::runtime_error& e) {
            // Catches the expected error type only; any other exception fails the test instead of
            // being compared as text.
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.why;
    }
}

TEST(ThermalNode, BuildOnce) {
    auto thermal = std::make_shared<zel::node::Thermal>();
    const std::vector<zel::CameraFeatures> cameras{camera(CameraBoardSocket::CAM_E, {CameraSensorType::THERMAL})};
    EXPECT_EQ(errorOf([&] { thermal->getBoardSocket(); }), "Thermal node must be built before calling getBoardSocket()");

    // The list holds CAM_E alone, so CAM_A cannot be found. The node must stay unbuilt after this,
    // or the valid build further down would be refused.
    EXPECT_EQ(errorOf([&] { thermal->build(cameras, CameraBoardSocket::CAM_A, 9.0f); }), "Camera socket not found on the connected device");
    EXPECT_EQ(thermal->properties.boardSocket, CameraBoardSocket::AUTO) << "a failed build writes nothing";
    EXPECT_EQ(errorOf([&] { thermal->getBoardSocket(); }), "Thermal node must be built before calling getBoardSocket()");

    EXPECT_EQ(thermal->build(cameras, CameraBoardSocket::AUTO, 9.0f), thermal);
    // AUTO has been replaced by the socket that was found, so callers never see AUTO after a
    // successful build.
    EXPECT_EQ(thermal->getBoardSocket(), CameraBoardSocket::CAM_E);
    EXPECT_FLOAT_EQ(thermal->properties.fps, 9.0f);
    // The frame rate may still change after the build, unlike the socket, which a second build
    // cannot replace.
    thermal->setFps(4.0f);
    EXPECT_FLOAT_EQ(thermal->properties.fps, 4.0f);
    // The same arguments succeeded before, so the refusal is about the repeated call and not about
    // the cameras.
    EXPECT_EQ(errorOf([&] { thermal->build(cameras, CameraBoardSocket::AUTO, 9.0f); }), "Thermal node is already built");
}

TEST(ThermalNode, InitialSettingsReachTheProperties) {
    zel::node::Thermal thermal;
    // initialConfig is an object apart from properties.initialConfig. Changes made here stay in it
    // until the properties are read.
    thermal.initialConfig->ambientParams.distance = 1000;
    thermal.initialConfig->imageParams.orientation = zel::ThermalConfig::ThermalImageOrientation::FLIP;
    // Looks at the property directly, before anything has asked for the properties: the distance
    // is still unset.
    EXPECT_FALSE(thermal.properties.initialConfig.ambientParams.distance);
    // Serializing goes through getProperties(), which is the step that copies the configuration
    // over. Code that reads the properties member directly would miss the changes.
    const auto json = nlohmann::json::parse(zel::test::propertiesJson(thermal));
    EXPECT_EQ(json["initialConfig"]["ambientParams"]["distance"], 1000);
    // Enumerators are sent as numbers, and FLIP is 2.
    EXPECT_EQ(json["initialConfig"]["imageParams"]["orientation"], 2);
    // A setting that was not touched goes out as null, so it can be told from one set to false.
    EXPECT_TRUE(json["initialConfig"]["ffcParams"]["autoFFC"].is_null());
}
