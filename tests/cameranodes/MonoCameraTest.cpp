// Mono camera: sensor sizes, frame-rate reading, camera ids, record names, and that the frame-event
// filter stays on the host.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "zelvio/pipeline/node/MonoCamera.hpp"

namespace zel {
namespace node {
namespace {

using Res = MonoCameraProperties::SensorResolution;

// Values 7 and -1 must fall back to 1280x720, the size of value 0. One camera goes through the
// whole table, so 7, coming right after 4224x3136, also shows that the fallback replaces the
// former size instead of keeping it.
TEST(MonoCameraSizes, EveryResolutionAndUnknownValues) {
    const std::pair<int, std::tuple<int, int>> cases[] = {
        {0, {1280, 720}}, {1, {1280, 800}}, {2, {640, 400}}, {3, {640, 480}}, {4, {1920, 1200}},
        {5, {4000, 3000}}, {6, {4224, 3136}}, {7, {1280, 720}}, {-1, {1280, 720}},
    };
    MonoCamera camera;
    for(const auto& [value, size] : cases) {
        SCOPED_TRACE(value);
        camera.setResolution(static_cast<Res>(value));
        EXPECT_EQ(camera.getResolutionSize(), size);
        EXPECT_EQ(camera.getResolutionWidth(), std::get<0>(size));
        EXPECT_EQ(camera.getResolutionHeight(), std::get<1>(size));
    }
}

TEST(MonoCameraSettings, FpsCamIdAndRecordParams) {
    MonoCamera camera;
    // Both 0 and -1 read as 30, but -2 comes back unchanged, so the fallback does not cover every
    // negative rate.
    for(auto [stored, read] : {std::pair{0.0f, 30.0f}, {-1.0f, 30.0f}, {15.0f, 15.0f}, {-2.0f, -2.0f}}) {
        camera.setFps(stored);
        EXPECT_EQ(camera.getFps(), read);
    }
    camera.setCamId(3);
    EXPECT_EQ(camera.getBoardSocket(), CameraBoardSocket::CAM_D);
    // 4 is the first id past 3, which was just accepted as CAM_D. ADD_FAILURE is reached only if
    // setCamId returns without throwing.
    for(std::int64_t bad : {4, -1}) {
        try {
            camera.setCamId(bad);
            ADD_FAILURE() << bad;
        } catch(const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "CamId value: " + std::to_string(bad) + " is invalid.");
        }
        // A rejected id must leave the earlier socket in place, so the id has to be checked before
        // anything is stored.
        EXPECT_EQ(camera.getBoardSocket(), CameraBoardSocket::CAM_D);
    }
    camera.setBoardSocket(CameraBoardSocket::CAM_C);
    EXPECT_EQ(camera.getCamId(), 2);

    // The record name is "Camera" followed by the socket's name; value 12 gets UNKNOWN there
    // instead of an exception.
    const std::pair<int, const char*> names[] = {{1, "CameraCAM_B"}, {10, "CameraCBA"}, {12, "CameraUNKNOWN"}};
    for(const auto& [socket, name] : names) {
        camera.setBoardSocket(static_cast<CameraBoardSocket>(socket));
        EXPECT_EQ(camera.getNodeRecordParams().name, name);
        EXPECT_TRUE(camera.getNodeRecordParams().video);
    }
    // AUTO is the one socket here that is refused, since it does not say which camera a recording
    // would belong to.
    camera.setBoardSocket(CameraBoardSocket::AUTO);
    try {
        camera.getNodeRecordParams();
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "For record and replay functionality, board socket must be specified (Camera).");
    }
    // Addresses are compared, so the getters must return the node's own members and not copies.
    EXPECT_EQ(&camera.getRecordOutput(), &camera.out);
    EXPECT_EQ(&camera.getReplayInput(), &camera.mockIsp);
    EXPECT_STREQ(camera.getName(), "MonoCamera");
}

TEST(MonoCameraProperties, WhatReachesTheDevice) {
    MonoCamera camera;
    camera.setRawOutputPacked(false);
    camera.setFrameEventFilter({FrameEvent::READOUT_START});
    camera.setMockIspSize(640, 400);
    camera.setNumFramesPool(7);
    camera.setRawNumFramesPool(2);
    camera.initialControl.setManualFocus(100);

    // The lens position was set on the node's initialControl, yet it has to show up in the
    // properties returned here.
    auto& sent = camera.getProperties();
    EXPECT_EQ(sent.initialControl.lensPosition, 100);
    EXPECT_EQ(sent.rawPacked, std::optional<bool>(false));
    EXPECT_EQ(sent.mockIspWidth, 640);
    EXPECT_EQ(camera.getNumFramesPool(), 7);
    EXPECT_EQ(camera.getRawNumFramesPool(), 2);

    std::vector<std::uint8_t> text;
    sent.serialize(text, SerializationType::JSON);
    const auto value = nlohmann::json::parse(text);
    EXPECT_EQ(value["rawPacked"], false);
    EXPECT_FALSE(value.contains("eventFilter"));
    // The JSON just parsed lacks the filter but the clone has it, so a clone cannot be made by a
    // round trip through the serialized form.
    const auto copy = sent.clone();
    EXPECT_EQ(dynamic_cast<MonoCameraProperties&>(*copy).eventFilter, std::vector<FrameEvent>{FrameEvent::READOUT_START});

    // A control changed late replaces only the control.
    camera.initialControl.setManualFocus(7);
    EXPECT_EQ(camera.getProperties().initialControl.lensPosition, 7);
    EXPECT_EQ(camera.getProperties().numFramesPool, 7);
}

}  // namespace
}  // namespace node
}  // namespace zel
