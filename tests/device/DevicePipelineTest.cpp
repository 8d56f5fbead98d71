// Pipeline start on the emulated device: the call order with and without assets, the asset storage
// split into packets of at most 5 MiB, and the failures that must neither hang nor leak a setting.
#include <future>

#include <gmock/gmock.h>

#include "DeviceTestSupport.hpp"
#include "zelvio/device/Device.hpp"

namespace {

using devtest::DeviceTest;

// 5 * 1024 * 1024 bytes. The tests use sizes at and just above this limit, where the number of
// packets changes from one to two.
constexpr std::size_t kMiB5 = 5242880;

// A pipeline share with an empty graph and the given asset storage.
class FakePipeline : public zel::DevicePipeline {
   public:
    explicit FakePipeline(std::size_t storageSize = 0) : storageSize_(storageSize) {}
    // The schema is left as it came, which makes the graph empty. The method is const, so what it
    // was called with is kept in mutable fields for the test to read after the start.
    void serialize(zel::PipelineSchema& schema,
                   zel::Assets& assets,
                   std::vector<std::uint8_t>& storage,
                   zel::SerializationType type,
                   std::optional<std::string> deviceId) const override {
        (void)schema;
        lastType = type;
        lastDeviceId = deviceId;
        // Registers one asset that spans the whole storage, from offset 0 with an alignment of 64.
        // With size 0 no asset is registered and the storage stays empty, which is the case
        // without asset calls.
        if(storageSize_ > 0) static_cast<zel::AssetsMutable&>(assets).set("/pipeline/blob", 0, static_cast<std::uint32_t>(storageSize_), 64);
        storage.assign(storageSize_, 0x5A);
    }
    zel::DeviceBaseConfig getDeviceConfig() const override {
        return {};
    }
    void onDeviceStateChanged(zel::DeviceBase*, zel::DeviceState) override {}
    void resetConnections(zel::DeviceBase*) override {}

    // Starts as JSON, which the start is not expected to ask for: reading LIBNOP afterwards shows
    // that serialize() ran and received that type.
    mutable zel::SerializationType lastType = zel::SerializationType::JSON;
    mutable std::optional<std::string> lastDeviceId;

   private:
    std::size_t storageSize_;
};

TEST_F(DeviceTest, APipelineWithoutAssetsSendsNoAssetCalls) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    // Opening the device makes calls of its own; they are dropped here so that the exact
    // comparison below sees the start alone.
    emu.control().clearCalls();
    FakePipeline pipeline;
    EXPECT_TRUE(device.startPipeline(pipeline));
    EXPECT_EQ(calls(), (std::vector<std::string>{"isPipelineRunning", "setPipelineSchema", "waitForDeviceReady", "buildPipeline", "startPipeline"}));
    EXPECT_EQ(pipeline.lastType, zel::SerializationType::LIBNOP);
    EXPECT_EQ(pipeline.lastDeviceId, emu.deviceId());
    EXPECT_TRUE(emu.control().status().at("assetPackets").empty());
    EXPECT_TRUE(device.isPipelineRunning());

    // The same device is asked again while its pipeline runs. The exact text matters, since
    // another runtime_error would also land in the catch.
    try {
        device.startPipeline(pipeline);
        FAIL() << "a second start must be refused";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Pipeline is already running");
    }
}

TEST_F(DeviceTest, AssetStorageTravelsInPacketsOfAtMostFiveMiB) {
    // 5 MiB fit one packet; one byte more needs a second one.
    const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> cases = {{kMiB5, {kMiB5}}, {kMiB5 + 1, {kMiB5, 1}}};
    auto& emu = emulator();
    for(const auto& [size, packets] : cases) {
        // The device of the previous round is destroyed at the end of the loop body, so the
        // emulator must be listening again before the next one connects.
        ASSERT_TRUE(emu.waitListening());
        zel::Device device(emu.deviceInfo());
        emu.control().clearCalls();
        EXPECT_TRUE(device.startPipeline(FakePipeline(size)));
        EXPECT_EQ(calls(),
                  (std::vector<std::string>{
                      "isPipelineRunning", "setPipelineSchema", "setAssets", "readAssetStorageFromXLink", "waitForDeviceReady", "buildPipeline", "startPipeline"}));
        const auto status = emu.control().status();
        EXPECT_EQ(status.at("assetPackets").get<std::vector<std::size_t>>(), packets) << size;
        EXPECT_EQ(status.at("assetStorageSize").get<std::size_t>(), size);
        // Index 3 is readAssetStorageFromXLink in the order compared above. It carries the
        // stream's name and the total size, so for 5242881 bytes it announces 5242881 and not the
        // packets 5242880 and 1.
        const auto args = emu.control().calls()[3].at("args");
        EXPECT_EQ(args, nlohmann::json::array({"__stream_asset_storage", size}));
    }
}

TEST_F(DeviceTest, ARefusedAssetTransferNeitherHangsNorKeepsItsTimeOut) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    emu.control().refuse("readAssetStorageFromXLink", "no room for assets");
    // Two packets: the second one would wait for ever for a device that never reads.
    auto start = std::async(std::launch::async, [&] {
        // The start runs on its own thread so that the test can bound the wait and report a hang.
        // The error becomes a string, and "started" stands for no error, which fails the
        // comparison below.
        try {
            device.startPipeline(FakePipeline(kMiB5 + 4096));
        } catch(const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("started");
    });
    ASSERT_EQ(start.wait_for(2 * zel::test::patience()), std::future_status::ready) << "pipeline start hangs after the refusal";
    EXPECT_EQ(start.get(), "RPC 'readAssetStorageFromXLink' failed: no room for assets");
    EXPECT_FALSE(zel::rpcReadTimeoutOverride.has_value());
}

TEST_F(DeviceTest, TryStartPipelineClosesTheDeviceWhenTheBuildFails) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    emu.control().refuse("buildPipeline", "cannot build");
    // The build's error still reaches the caller; closing the device comes in addition to it.
    EXPECT_THROW(device.tryStartPipeline(FakePipeline()), std::runtime_error);
    EXPECT_TRUE(device.isClosed());
}

TEST_F(DeviceTest, MultiDeviceCalibrationRefusalIsTheDevicesTextAlone) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    // Called before the refusal is set, so clearing the calibration must succeed and only the
    // second call, with an empty list, is refused.
    device.setMultiDeviceCalibration(std::nullopt);
    emu.control().refuse("setMultiDeviceCalibration", "no such peer");
    try {
        device.setMultiDeviceCalibration(std::vector<zel::MultiDeviceExtrinsics>{});
        FAIL();
    } catch(const std::runtime_error& e) {
        // Unlike the refused asset transfer, whose error starts with "RPC
        // 'readAssetStorageFromXLink' failed: ", this error has no such prefix.
        EXPECT_STREQ(e.what(), "no such peer");
    }
}

}  // namespace
