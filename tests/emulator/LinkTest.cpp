// The emulated device over a real link: the host side of the link layer and the RPC client call
// it; its recorded requests are decoded by an independent MessagePack reader (python3-msgpack).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "HostLink.hpp"
#include "support/Emulator.hpp"
#include "zelvio/xlink/XLink.h"

using json = nlohmann::json;
using emutest::HostLink;

namespace {

// The start-up calls of the device core, in its order, with the reply each must give.
TEST(EmulatorLink, AnswersTheStartUpCallsInTheirReplyShapes) {
    zel::test::Emulator emulator;
    HostLink host(emulator.deviceInfo());
    host.checkedVoid("setLogLevel", zel::LogLevel::INFO);
    host.checkedVoid("setSystemInformationLoggingRate", 1.0f);
    host.checkedVoid("enableCrashDump", true);
    host.checkedVoid("setTimesync", 5000, 10, true);
    host.checkedVoid("onInit");
    EXPECT_EQ(host.checked<std::string>("getMxId"), emulator.deviceId());
    EXPECT_EQ(host.checked<zel::LogLevel>("getLogLevel"), zel::LogLevel::INFO);
    EXPECT_EQ(host.checked<std::int32_t>("getEthernetLinkSpeed", std::string("10.0.0.2")), 1000);
    EXPECT_TRUE(host.checked<bool>("isRunning"));

    const auto names = emulator.control().callNames();
    const std::vector<std::string> expected = {"setLogLevel", "setSystemInformationLoggingRate", "enableCrashDump", "setTimesync", "onInit",
                                               "getMxId",     "getLogLevel",                     "getEthernetLinkSpeed", "isRunning"};
    EXPECT_EQ(names, expected);
}

// Every recorded request is decoded from its bytes by python3-msgpack: the decoded arguments must
// equal what the emulator logged, and the method id must be the name's hash.
TEST(EmulatorLink, RecordedRequestsDecodeWithAnIndependentReader) {
    zel::test::Emulator emulator;
    HostLink host(emulator.deviceInfo());
    host.checkedVoid("setTimesync", 5000, 10, true);
    host.checkedVoid("setNodeLogLevel", std::int64_t{42}, zel::LogLevel::DEBUG);
    host.checked<std::tuple<bool, std::string, std::vector<std::uint8_t>>>("readFromEepromRaw", zel::CameraBoardSocket::AUTO);
    host.raw("setCameraTuningBlob", std::string("asset:tuning"), 1234u);
    const json calls = emulator.control().calls();
    ASSERT_EQ(calls.size(), 4u);
    const std::string path = emulator.directory() + "/calls.json";
    std::ofstream(path) << calls.dump();
    const std::string script = "import msgpack, json, sys\n"
                               "calls = json.load(sys.stdin)\n"
                               "print(json.dumps([msgpack.unpackb(bytes.fromhex(c['request']), raw=False) for c in calls]))\n";
    const json decoded = json::parse(emutest::python(script, path));
    ASSERT_EQ(decoded.size(), calls.size());
    for(std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].at("name").get<std::string>());
        EXPECT_EQ(decoded[i][0], 1);
        EXPECT_EQ(decoded[i][1], 1);
        EXPECT_EQ(decoded[i][2].get<std::uint64_t>(), nanorpc::core::hash_id(calls[i].at("name").get<std::string>()));
        EXPECT_EQ(decoded[i][3], calls[i].at("args"));
    }
    EXPECT_EQ(decoded[0][3], json::array({5000, 10, true}));
    EXPECT_EQ(decoded[1][3], json::array({42, 1}));
    EXPECT_EQ(decoded[2][3], json::array({-1}));
    EXPECT_EQ(decoded[3][3], json::array({"asset:tuning", 1234}));
}

// A refused call answers with the given text in the method's own reply shape.
TEST(EmulatorLink, RefusedCallsCarryTheGivenText) {
    zel::test::Emulator emulator;
    emulator.control().refuse("setLogLevel", "log level locked");
    emulator.control().refuse("getMxId", "no serial");
    emulator.control().refuse("getProperties", "properties unavailable");
    HostLink host(emulator.deviceInfo());
    try {
        host.checkedVoid("setLogLevel", zel::LogLevel::INFO);
        FAIL() << "no error";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RPC 'setLogLevel' failed: log level locked");
    }
    try {
        host.checked<std::string>("getMxId");
        FAIL() << "no error";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RPC 'getMxId' failed: no serial");
    }
    // A raw call has no ok flag: the refusal is a failure status with the device's message.
    try {
        host.raw("getProperties");
        FAIL() << "no error";
    } catch(const nanorpc::core::exception::logic& e) {
        EXPECT_STREQ(e.what(), "properties unavailable (getProperties)");
    }
    emulator.control().clearFaults();
    EXPECT_EQ(host.checked<std::string>("getMxId"), emulator.deviceId());
}

// Dropping the link from the device is seen by the host's link layer as a link going down, and
// the device takes a new host afterwards.
TEST(EmulatorLink, DroppedLinkIsSeenAsLinkDown) {
    zel::test::Emulator emulator;
    std::atomic<int> downs{0};
    {
        HostLink host(emulator.deviceInfo());
        const int link = host.connection->getLinkId();
        const int cb = XLinkAddLinkDownCb([&downs, link](linkId_t id) {
            if(id == link) ++downs;
        });
        EXPECT_TRUE(host.checked<bool>("isRunning"));
        emulator.control().dropLink();
        EXPECT_TRUE(emutest::eventually([&] { return downs.load() > 0; }));
        EXPECT_THROW(host.checked<bool>("isRunning"), std::exception);
        XLinkRemoveLinkDownCb(cb);
    }
    ASSERT_TRUE(emulator.waitListening());
    HostLink again(emulator.deviceInfo());
    EXPECT_TRUE(again.checked<bool>("isRunning"));
    EXPECT_EQ(emulator.control().status().at("links"), 2);
}

// With TCP and shared memory both served, a host may take either; here the local socket.
TEST(EmulatorLink, ServesTheSharedMemoryLink) {
    zel::test::EmulatorOptions options;
    options.shm = true;
    zel::test::Emulator emulator(options);
    zel::DeviceInfo local(emulator.shmPath(), emulator.deviceId(), X_LINK_BOOTED, X_LINK_LOCAL_SHDMEM, X_LINK_ANY_PLATFORM, X_LINK_SUCCESS);
    HostLink host(local, X_LINK_ANY_STATE);
    EXPECT_EQ(host.connection->getDeviceInfo().protocol, X_LINK_LOCAL_SHDMEM);
    EXPECT_EQ(host.checked<std::string>("getMxId"), emulator.deviceId());
}

}  // namespace
