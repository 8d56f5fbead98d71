// Device settings of a pipeline: the pending record of a pipeline without a device and its hand-over
// to the first device, per-device settings, board configurations, tuning blobs and resource loading.
#include <cstdio>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "PipelineFixtures.hpp"

using namespace pipetest;
using zel::CameraBoardSocket;

namespace {

class Config : public ::testing::Test {
   protected:
    void SetUp() override {
        path = "/tmp/zel-tuning-" + std::to_string(getpid()) + ".bin";
        std::ofstream(path, std::ios::binary) << std::string("TUNE\x01\x02", 6);
    }
    void TearDown() override {
        std::remove(path.c_str());
    }
    FakeDevices devices;
    std::string path;
};

}  // namespace

TEST_F(Config, PendingSettingsGoToTheFirstDevice) {
    auto p = std::make_shared<zel::PipelineImpl>(false);
    p->setXLinkChunkSize(0);
    p->setSippBufferSize(18 * 1024);  // the default: not sent
    p->setSippDmaBufferSize(4096);
    p->setEepromData(zel::EepromData{});
    p->setCameraTuningBlobPath(path);
    p->setCameraTuningBlobPath(CameraBoardSocket::AUTO, path);
    EXPECT_EQ(p->getEepromId(), 1U);
    ASSERT_TRUE(p->getDefaultDeviceProperties());
    EXPECT_EQ(p->getDefaultDeviceProperties()->cameraTuningBlobUri, "asset:camTuning");
    EXPECT_EQ(p->getDefaultDeviceProperties()->cameraSocketTuningBlobUri.at(CameraBoardSocket::AUTO), "asset:camTuning_-1");
    EXPECT_TRUE(devices.calls().empty());

    auto first = devices.make("first");
    p->create<DevNode>(first);
    EXPECT_EQ(p->getDefaultDevice(), first);
    const std::vector<std::string> expected = {
        "setCalibration first data",
        "setXLinkChunkSize first 0",
        "setSippDmaBufferSize first 4096",
        "setCameraTuningBlob first asset:camTuning 6",
        "setCameraSocketTuningBlob first -1 asset:camTuning_-1 6",
    };
    EXPECT_EQ(devices.calls(), expected);

    // From now on the single-device setters reach the master device directly.
    devices.clearCalls();
    p->setXLinkChunkSize(64);
    EXPECT_EQ(devices.calls(), std::vector<std::string>{"setXLinkChunkSize first 64"});
    EXPECT_THROW(p->setDefaultDevicePropertiesRef(nullptr), std::runtime_error);
}

TEST_F(Config, PerDeviceSettingsAndBoardConfigs) {
    auto master = devices.make("M");
    auto other = devices.make("O");
    auto stranger = devices.make("S");
    auto p = std::make_shared<zel::PipelineImpl>(master);
    p->registerDevice(other);
    p->setSippBufferSize(other, 1024);
    p->setCameraTuningBlobPath(other, path);
    p->setCameraTuningBlobPath(other, CameraBoardSocket::CAM_B, path);
    const std::vector<std::string> expected = {
        "setSippBufferSize O 1024",
        "setCameraTuningBlob O asset:camTuning_O 6",
        "setCameraSocketTuningBlob O 1 asset:camTuning_O_1 6",
    };
    EXPECT_EQ(devices.calls(), expected);
    try {
        p->setCameraTuningBlobPath(stranger, path);
        ADD_FAILURE();
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Device is not part of this pipeline - add it with addDevice or use it with a node first");
    }
    EXPECT_THROW(p->loadResource("asset:camTuning_S"), std::invalid_argument) << "nothing was stored for a stranger";

    zel::BoardConfig board;
    board.watchdogTimeoutMs = 1234;
    p->setBoardConfig(other, board);
    EXPECT_EQ(p->getBoardConfig(other).watchdogTimeoutMs, 1234U);
    EXPECT_EQ(p->getDeviceConfig(other).board.watchdogTimeoutMs, 1234U);
    EXPECT_NE(p->getBoardConfig().watchdogTimeoutMs, board.watchdogTimeoutMs);
    p->setBoardConfig(master, board);
    EXPECT_EQ(p->getDeviceConfig().board.watchdogTimeoutMs, 1234U);
}

TEST_F(Config, ResourceLoading) {
    auto p = std::make_shared<zel::PipelineImpl>(false);
    p->setCameraTuningBlobPath(path);
    const std::vector<std::uint8_t> bytes = {'T', 'U', 'N', 'E', 1, 2};
    EXPECT_EQ(p->loadResource("asset:camTuning"), bytes);
    EXPECT_EQ(p->loadResource("asset:/pipeline/camTuning"), bytes);
    EXPECT_EQ(p->loadResourceCwd("asset:camTuning", "/pipeline/", true), bytes);
    try {
        p->loadResourceCwd("asset:camTuning", "/pipeline/", true);
        ADD_FAILURE();
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "No asset with key (/pipeline/camTuning) found");
    }
    try {
        p->loadResource("file:/tmp/x");
        ADD_FAILURE();
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "No handler specified for following (file:/tmp/x) URI");
    }
    EXPECT_THROW(p->setCameraTuningBlobPath("/nonexistent-zel/tuning.bin"), std::runtime_error);
}
