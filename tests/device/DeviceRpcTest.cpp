// The device's remote calls against the emulator: the transport's failures and time-outs, replies
// that never cross between callers, the queries and settings, and every call on a closed device.
#include <future>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>

#include "DeviceTestSupport.hpp"
#include "zelvio/device/Device.hpp"

namespace {

using devtest::DeviceTest;

int systemErrorCode(const std::function<void()>& call) {
    try {
        call();
    } catch(const std::system_error& e) {
        return e.code().value();
    } catch(const std::exception& e) {
        ADD_FAILURE() << "not a system error: " << e.what();
        return -1;
    }
    return 0;
}

TEST_F(DeviceTest, AReplyThatComesAfterTheReadTimeOutIsNeverTakenForTheNextCall) {
    setenv("ZELVIO_RPC_READ_TIMEOUT", "300", 1);
    setenv("ZELVIO_WATCHDOG", "0", 1);
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    emu.control().delay("getMxId", 800);
    EXPECT_EQ(systemErrorCode([&] { device.getMxId(); }), 5);
    // Without the broken channel being dropped, this call would read the late serial id as the
    // operating-system version.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::string answer;
    EXPECT_NE(systemErrorCode([&] { answer = device.getOSVersion(); }), 0) << "got " << answer;
}

TEST_F(DeviceTest, ACallThatFindsNoRoomOnTheStreamFailsWithTheWriteTimeOut) {
    setenv("ZELVIO_RPC_WRITE_TIMEOUT", "100", 1);
    setenv("ZELVIO_WATCHDOG", "0", 1);  // no monitor: nothing reconnects behind the test's back
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    // Every call is still answered, but its request stays on the device; once the stream holds
    // all the packets it may, the next request cannot be written.
    emu.control().holdRpcPackets(true);
    int code = 0;
    std::string message;
    int answered = 0;
    for(; answered < 1000 && code == 0; ++answered) {
        try {
            ASSERT_EQ(device.getMxId(), emu.deviceId());
        } catch(const std::system_error& e) {
            code = e.code().value();
            message = e.what();
        }
    }
    EXPECT_GT(answered, 1);
    EXPECT_EQ(code, 110);
    EXPECT_EQ(message.rfind("RPC write timed out in 100ms", 0), 0u) << message;
    // The request that could not be written is given up with the channel: a later call never
    // reads an answer meant for it.
    emu.control().holdRpcPackets(false);
    EXPECT_NE(systemErrorCode([&] { device.getMxId(); }), 0);
}

TEST_F(DeviceTest, AHostThatLeavesWhileItsRequestsAreHeldLeavesTheDeviceServingTheNextHost) {
    setenv("ZELVIO_WATCHDOG", "0", 1);
    auto& emu = emulator();
    {
        zel::Device device(emu.deviceInfo());
        emu.control().holdRpcPackets(true);
        // Answered, with their requests still held on the device when this host resets the link.
        for(int i = 0; i < 10; ++i) ASSERT_EQ(device.getMxId(), emu.deviceId());
    }
    emu.control().holdRpcPackets(false);
    ASSERT_TRUE(emu.waitListening()) << emu.log();
    zel::Device next(emu.deviceInfo());
    // More calls than the stream holds packets: the next host's requests are released again.
    for(int i = 0; i < 100; ++i) ASSERT_EQ(next.getMxId(), emu.deviceId()) << i;
}

TEST_F(DeviceTest, CallsFromTwoThreadsGetTheirOwnReplies) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    const std::string os = device.getOSVersion();
    auto ids = std::async(std::launch::async, [&] {
        for(int i = 0; i < 100; ++i) {
            if(device.getMxId() != emu.deviceId()) return false;
        }
        return true;
    });
    for(int i = 0; i < 100; ++i) ASSERT_EQ(device.getOSVersion(), os);
    EXPECT_TRUE(ids.get());
}

TEST_F(DeviceTest, ARefusedCallNamesItselfAndTheDevicesText) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    emu.control().refuse("getXLinkChunkSize", "no chunks here");
    try {
        device.getXLinkChunkSize();
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RPC 'getXLinkChunkSize' failed: no chunks here");
    }
    // A refused call leaves the channel in order.
    EXPECT_EQ(device.getMxId(), emu.deviceId());
}

TEST_F(DeviceTest, QueriesAndSettingsReachTheDevice) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    EXPECT_EQ(device.getMxId(), emu.deviceId());
    EXPECT_EQ(device.getDeviceId(), emu.deviceId());
    EXPECT_EQ(device.getPlatform(), zel::Platform::QEL2);
    EXPECT_EQ(device.getPlatformAsString(), "QEL2");
    EXPECT_EQ(device.getProtocol(), X_LINK_TCP_IP);
    EXPECT_FALSE(device.getBootloaderVersion().has_value());

    emu.control().clearCalls();
    EXPECT_FALSE(device.hasGPU());  // only a QEL4 device is asked
    EXPECT_FALSE(device.isGpuStereoSupported());
    EXPECT_TRUE(calls().empty());

    device.setXLinkChunkSize(12345);
    EXPECT_EQ(device.getXLinkChunkSize(), 12345);
    device.setSystemInformationLoggingRate(2.5f);
    EXPECT_FLOAT_EQ(device.getSystemInformationLoggingRate(), 2.5f);
    device.setLogLevel(zel::LogLevel::ERR);
    EXPECT_EQ(device.getLogLevel(), zel::LogLevel::ERR);
    device.setNodeLogLevel(7, zel::LogLevel::DEBUG);
    EXPECT_EQ(device.getNodeLogLevel(7), zel::LogLevel::DEBUG);

    emu.control().clearCalls();
    device.setTimesync(false);
    device.setTimesync(std::chrono::milliseconds(10), 3, true);
    EXPECT_THROW(device.setTimesync(std::chrono::milliseconds(9), 1, true), std::invalid_argument);
    const auto sent = emu.control().calls();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at("args"), nlohmann::json::array({1000, 0, false}));
    EXPECT_EQ(sent[1].at("args"), nlohmann::json::array({10, 3, true}));

    const auto cameras = device.getConnectedCameras();
    const auto features = device.getConnectedCameraFeatures();
    ASSERT_EQ(cameras.size(), features.size());
    std::vector<zel::CameraBoardSocket> mono;
    for(const auto& f : features) {
        if(std::find(f.supportedTypes.begin(), f.supportedTypes.end(), zel::CameraSensorType::MONO) != f.supportedTypes.end()) mono.push_back(f.socket);
    }
    EXPECT_EQ(device.getConnectedCameras(zel::CameraSensorType::MONO), mono);
    EXPECT_EQ(device.getConnectedCameras(zel::CameraSensorType::THERMAL), std::vector<zel::CameraBoardSocket>{zel::CameraBoardSocket::CAM_E});

    const auto pairs = device.getStereoPairs();
    ASSERT_FALSE(pairs.empty()) << "the emulated device has a calibrated stereo pair";
    EXPECT_GT(pairs[0].baseline, 0.0f);

    emu.control().clearCalls();
    device.setCameraSocketTuningBlob(zel::CameraBoardSocket::CAM_B, "asset:camTuning_1", 64);
    device.setCameraSocketTuningBlobs({{zel::CameraBoardSocket::CAM_B, {"asset:camTuning_1", 64}}});
    const auto blobs = emu.control().calls();
    ASSERT_EQ(blobs.size(), 2u);
    EXPECT_EQ(blobs[0].at("args"), blobs[1].at("args"));
    EXPECT_EQ(blobs[0].at("args"), nlohmann::json::parse(R"([[[1, ["asset:camTuning_1", 64]]]])"));
}

TEST_F(DeviceTest, EveryCallOnAClosedDeviceFailsWithTheClosedError) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    device.close();
    const std::vector<std::function<void()>> operations = {
        [&] { device.getMxId(); },
        [&] { device.setLogLevel(zel::LogLevel::INFO); },
        [&] { device.getXLinkChunkSize(); },
        [&] { device.getProperties(); },
        [&] { device.setCalibration(std::optional<zel::EepromData>{}); },
        [&] { device.setProperties(zel::DeviceProperties{}); },
        [&] { device.isPipelineRunning(); },
        [&] { device.setIrFloodLightIntensity(0.5f); },
        [&] { device.readCcmEepromRaw(zel::CameraBoardSocket::CAM_A, 4, 0); },
        [&] { device.getCalibration(); },
    };
    for(std::size_t i = 0; i < operations.size(); ++i) EXPECT_EQ(systemErrorCode(operations[i]), 107) << "operation " << i;
    // Argument checks come before the device is looked at.
    EXPECT_THROW(device.setTimesync(std::chrono::milliseconds(9), 1, true), std::invalid_argument);
    EXPECT_THROW(device.readCcmEepromRaw(zel::CameraBoardSocket::CAM_A, -1, -1), std::runtime_error);
    // The lenient forms stay lenient.
    EXPECT_EQ(device.tryGetCalibration(), nullptr);
    EXPECT_TRUE(device.getStereoPairs().empty());
}

TEST(DeviceRpcTimeouts, AThreadsOverrideWinsOnlyInThatThread) {
    setenv("ZELVIO_RPC_READ_TIMEOUT", "2000", 1);
    zel::rpcReadTimeoutOverride = 0;
    EXPECT_EQ(zel::getRPCReadTimeout(), 0u);
    std::uint32_t other = 1;
    std::thread([&] { other = zel::getRPCReadTimeout(); }).join();
    EXPECT_EQ(other, 2000u);
    zel::rpcReadTimeoutOverride.reset();
    EXPECT_EQ(zel::getRPCReadTimeout(), 2000u);
    EXPECT_EQ(zel::getRPCWriteTimeout(), 0u);
}

TEST(DeviceLoopbackHosts, OnlyTheLocalMachinesNamesCount) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"LOCALHOST", true},    {"::1", true},     {"[::1]", true},          {"127.0.0.1", true},   {"127.5.6.7", true},
        {"127", false},         {"10.0.0.1", false}, {"192.168.1.127", false}, {"a127.0.0.1", false}, {"", false},
    };
    for(const auto& [host, loopback] : cases) EXPECT_EQ(zel::isLoopbackHost(host), loopback) << host;
}

}  // namespace

namespace {

TEST_F(DeviceTest, AtTraceLevelEachRequestIsLoggedOnceAsCompactJson) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    device.setLogOutputLevel(zel::LogLevel::TRACE);
    testing::internal::CaptureStdout();
    device.getMxId();
    device.setLogOutputLevel(zel::LogLevel::WARN);
    device.getOSVersion();
    const std::string out = testing::internal::GetCapturedStdout();
    // [version, type, method id, arguments]; the id of "getMxId" is not spelled out here.
    EXPECT_THAT(out, ::testing::HasSubstr("RPC: [1,1,"));
    EXPECT_EQ(out.find("RPC: "), out.rfind("RPC: ")) << out;
}

}  // namespace
