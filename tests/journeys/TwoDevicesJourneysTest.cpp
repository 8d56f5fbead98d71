// Two devices in one application, each an emulator in a process of its own on an address of its
// own, showing one still board scene (so their cameras take frames at the same instants of the
// machine's clock). A host Sync pairs their frames, and when one device is lost for good the other
// streams on and the application hears of it. The pipeline's state of nodes on two devices is not
// merged: such a pipeline refuses debugging at its start, in its own words. Oracle: the machine's
// clock (the emulators' capture instants).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/Emulator.hpp"
#include "support/QuietDevice.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/MessageQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/Sync.hpp"

namespace zel {
namespace {

using test::Emulator;
using test::EmulatorOptions;

constexpr float Fps = 10.0f;

nlohmann::json describe(const std::string& id, double x) {
    return {{"deviceId", id},
            {"boardScene",
             {{"board", {{"squaresX", 11}, {"squaresY", 8}, {"squareLength", 0.04}, {"markerLength", 0.03}, {"dictionary", 1}}},
              {"boardPose", {{"rotation", {0, 0, 0}}, {"translation", {-0.22, -0.16, 1.1}}}},
              {"devicePose", {{"rotation", {0, 0, 0}}, {"translation", {x, 0, 0}}}}}}};
}

struct TwoDevices {
    std::unique_ptr<Emulator> a, b;
    std::shared_ptr<Device> deviceA, deviceB;

    TwoDevices() {
        test::quietDevice();
        EmulatorOptions optionsA;
        optionsA.address = "127.0.0.2";
        optionsA.description = describe("EMUPAIRA", 0.0);
        a = std::make_unique<Emulator>(optionsA);
        EmulatorOptions optionsB;
        optionsB.address = "127.0.0.3";
        optionsB.description = describe("EMUPAIRB", 0.3);
        b = std::make_unique<Emulator>(optionsB);
        deviceA = std::make_shared<Device>(a->deviceInfo());
        deviceB = std::make_shared<Device>(b->deviceInfo());
    }
    std::string logs() const {
        return "A: " + a->log() + "\nB: " + b->log();
    }
};

// The spread of the group's frames on the host's clock.
std::chrono::milliseconds spread(MessageGroup& group) {
    auto first = std::chrono::steady_clock::time_point::max(), last = std::chrono::steady_clock::time_point::min();
    for(const auto& [name, message] : group) {
        const auto frame = std::dynamic_pointer_cast<ImgFrame>(message);
        if(!frame) continue;
        first = std::min(first, frame->getTimestamp());
        last = std::max(last, frame->getTimestamp());
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(last - first);
}

TEST(TwoDevicesJourneys, SyncedAcrossDevicesAndOneLost) {
    setenv("ZELVIO_RECONNECT_TIMEOUT", "0", 1);
    TwoDevices devices;
    Pipeline pipeline(devices.deviceA);
    pipeline.addDevice(devices.deviceB);
    std::atomic<int> lostB{0};
    pipeline.setDeviceStateCallback([&](std::shared_ptr<Device> device, DeviceState state) {
        if(device == devices.deviceB && state == DeviceState::LOST) ++lostB;
    });

    auto cameraA = pipeline.create<node::Camera>(devices.deviceA)->build(CameraBoardSocket::CAM_B);
    auto cameraB = pipeline.create<node::Camera>(devices.deviceB)->build(CameraBoardSocket::CAM_B);
    auto* outA = cameraA->requestOutput({320, 200}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps);
    auto* outB = cameraB->requestOutput({320, 200}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps);
    auto sync = pipeline.create<node::Sync>();
    sync->setRunOnHost(true);
    sync->setSyncThreshold(std::chrono::milliseconds(30));
    outA->link(sync->inputs["a"]);
    outB->link(sync->inputs["b"]);
    auto groups = sync->out.createOutputQueue(8, false);
    auto ownA = outA->createOutputQueue(4, false);
    pipeline.start();

    const auto deadline = 2 * test::patience();
    // Each group holds one frame of each device, both taken at the same instant: the emulators take
    // their frames 100 ms apart on one clock, so frames of neighbouring instants are never paired.
    for(int i = 0; i < 5; ++i) {
        const auto group = test::nextMessage<MessageGroup>(*groups, deadline);
        ASSERT_TRUE(group) << "group " << i << "\n" << devices.logs();
        ASSERT_EQ(group->getNumMessages(), 2U);
        ASSERT_TRUE(std::dynamic_pointer_cast<ImgFrame>((*group)["a"]));
        ASSERT_TRUE(std::dynamic_pointer_cast<ImgFrame>((*group)["b"]));
        EXPECT_LE(spread(*group).count(), 15) << "group " << i << " pairs frames of different instants";
    }

    // B is lost for good: the application hears of it and A streams on.
    devices.b->kill();
    ASSERT_TRUE(test::waitUntil([&] { return lostB.load() > 0; }, deadline)) << "the loss was not told";
    EXPECT_TRUE(pipeline.isRunning());
    ownA->tryGetAll<ImgFrame>();
    groups->tryGetAll<MessageGroup>();
    for(int i = 0; i < 3; ++i) ASSERT_TRUE(test::nextMessage<ImgFrame>(*ownA, deadline)) << "A's frame " << i << " after B's loss";
    // The Sync waits for B's frames, which no longer come: it pairs nothing of A's alone.
    EXPECT_FALSE(groups->tryGet<MessageGroup>()) << "a group without B";
    pipeline.stop();
}

TEST(TwoDevicesJourneys, PipelineDebuggingIsRefusedAtTheStart) {
    TwoDevices devices;
    Pipeline pipeline(devices.deviceA);
    pipeline.addDevice(devices.deviceB);
    pipeline.enablePipelineDebugging();
    auto cameraA = pipeline.create<node::Camera>(devices.deviceA)->build(CameraBoardSocket::CAM_B);
    auto cameraB = pipeline.create<node::Camera>(devices.deviceB)->build(CameraBoardSocket::CAM_B);
    cameraA->requestOutput({320, 200}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->createOutputQueue(4, false);
    cameraB->requestOutput({320, 200}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->createOutputQueue(4, false);
    std::string error;
    try {
        pipeline.start();
    } catch(const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "Pipeline debugging is not supported for multi-device pipelines in this MVP");
    EXPECT_FALSE(pipeline.isRunning());
}

}  // namespace
}  // namespace zel
