// Device search and its environment filters. Every test runs in its own process, so each
// environment setting is read fresh (the first value read holds for a process).
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "DeviceTestSupport.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/XLinkConnection.hpp"

using zel::DeviceInfo;
using zel::XLinkConnection;

namespace {

const std::vector<DeviceInfo> Listed = {
    DeviceInfo("1.1", "A", X_LINK_UNBOOTED, X_LINK_USB_VSC, X_LINK_MYRIAD_X, X_LINK_SUCCESS),
    DeviceInfo("1.2", "B", X_LINK_BOOTED, X_LINK_USB_VSC, X_LINK_MYRIAD_X, X_LINK_INSUFFICIENT_PERMISSIONS),
    DeviceInfo("10.0.0.7", "C", X_LINK_BOOTED, X_LINK_TCP_IP, X_LINK_QEL4, X_LINK_SUCCESS),
};

// A search that is to find the test device: each search waits the default time scaled for a busy
// machine, and an empty one is repeated until the shared deadline, since the device answers from a
// process of its own that a loaded machine may hold up for longer than one search.
std::vector<DeviceInfo> searchFindingTheDevice() {
    const auto deadline = std::chrono::steady_clock::now() + zel::test::patience();
    for(;;) {
        auto devices = XLinkConnection::getAllConnectedDevices(X_LINK_ANY_STATE, true, static_cast<int>(zel::test::scaled(std::chrono::milliseconds(500)).count()));
        if(!devices.empty() || std::chrono::steady_clock::now() > deadline) return devices;
    }
}

std::vector<std::string> ids(const std::vector<DeviceInfo>& devices) {
    std::vector<std::string> out;
    for(const auto& d : devices) out.push_back(d.deviceId);
    return out;
}

using Ids = std::vector<std::string>;

}  // namespace

TEST(FilterDevices, NoListsKeepEverythingValid) {
    EXPECT_EQ(ids(zel::filterDevices(Listed, false)), (Ids{"A", "B", "C"}));
    testing::internal::CaptureStdout();
    EXPECT_EQ(ids(zel::filterDevices(Listed, true)), (Ids{"A", "C"}));
    const auto log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Insufficient permissions to communicate with X_LINK_BOOTED device having name \"1.2\". Make sure udev rules are set"),
              std::string::npos)
        << log;
}

TEST(FilterDevices, IdList) {
    setenv("ZELVIO_DEVICE_ID_LIST", "C, A", 1);
    EXPECT_EQ(ids(zel::filterDevices(Listed)), (Ids{"A", "C"}));  // input order kept
}

TEST(FilterDevices, OlderIdList) {
    setenv("ZELVIO_DEVICE_MXID_LIST", "B", 1);
    EXPECT_EQ(ids(zel::filterDevices(Listed, false)), (Ids{"B"}));
    EXPECT_EQ(ids(zel::filterDevices(Listed, true)), (Ids{}));
}

TEST(FilterDevices, BothIdListsMustAdmit) {
    setenv("ZELVIO_DEVICE_ID_LIST", "A", 1);
    setenv("ZELVIO_DEVICE_MXID_LIST", "B", 1);
    EXPECT_TRUE(zel::filterDevices(Listed, false).empty());
}

TEST(FilterDevices, NameList) {
    setenv("ZELVIO_DEVICE_NAME_LIST", "10.0.0.7,1.1", 1);
    EXPECT_EQ(ids(zel::filterDevices(Listed)), (Ids{"A", "C"}));
    // The first value read holds for the process.
    setenv("ZELVIO_DEVICE_NAME_LIST", "1.2", 1);
    EXPECT_EQ(ids(zel::filterDevices(Listed)), (Ids{"A", "C"}));
}

// Search against the test device over TCP loopback, in a network namespace of the test's own.
class Search : public ::testing::Test {
   protected:
    void SetUp() override {
        if(!conntest::isolateNetwork()) GTEST_SKIP() << "cannot make a private network namespace";
    }
    void startDevice() {
        device_ = std::make_unique<conntest::Device>("tcp", "0.0.0.0:11490", "ZELSEARCH01");
        ASSERT_TRUE(device_->ready());
    }
    std::unique_ptr<conntest::Device> device_;
};

TEST_F(Search, FindsTheNetworkDevice) {
    setenv("ZELVIO_PROTOCOL", "TCPIP", 1);  // any letter case
    startDevice();
    // The device answers the search from a process of its own, which a busy machine may hold up.
    const auto devices = searchFindingTheDevice();
    ASSERT_EQ(ids(devices), (Ids{"ZELSEARCH01"}));
    EXPECT_EQ(devices[0].state, X_LINK_BOOTED);
    EXPECT_EQ(devices[0].protocol, X_LINK_TCP_IP);
    EXPECT_EQ(devices[0].name, "127.0.0.1");
    const auto [found, info] = XLinkConnection::getDeviceById("ZELSEARCH01", X_LINK_BOOTED);
    EXPECT_TRUE(found);
    EXPECT_EQ(info.name, "127.0.0.1");
    EXPECT_FALSE(std::get<0>(XLinkConnection::getDeviceById("SOMEONEELSE", X_LINK_ANY_STATE)));
    EXPECT_TRUE(std::get<0>(XLinkConnection::getFirstDevice(X_LINK_BOOTED)));
}

TEST_F(Search, PlatformFilter) {
    setenv("ZELVIO_PROTOCOL", "tcpip", 1);
    setenv("ZELVIO_PLATFORM", "qel4", 1);
    startDevice();
    EXPECT_TRUE(XLinkConnection::getAllConnectedDevices().empty());
    EXPECT_FALSE(std::get<0>(XLinkConnection::getFirstDevice()));
}

TEST_F(Search, PlatformAliases) {
    setenv("ZELVIO_PROTOCOL", "tcpip", 1);
    setenv("ZELVIO_PLATFORM", "MyriadX", 1);  // the same platform as qel2
    startDevice();
    EXPECT_EQ(searchFindingTheDevice().size(), 1u);
}

// A protocol or platform the library does not know searches everything, and the warning names the
// variable, the text as it was given and the values it takes: before, it said only "Unsupported
// protocol specified", which does not tell which of the settings was passed over.
TEST_F(Search, UnsupportedProtocolOrPlatformSearchesEverything) {
    setenv("ZELVIO_PROTOCOL", "PCIe", 1);
    setenv("ZELVIO_PLATFORM", "qel9", 1);
    startDevice();
    testing::internal::CaptureStdout();
    const auto devices = searchFindingTheDevice();
    const auto log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Unsupported protocol specified: ZELVIO_PROTOCOL is 'PCIe' (any, usb, tcpip, shdmem or tcpshd); searching every protocol"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Unsupported platform specified: ZELVIO_PLATFORM is 'qel9' (any, myriadx, qel2, qel3 or qel4); searching every platform"),
              std::string::npos)
        << log;
    EXPECT_EQ(ids(devices), (Ids{"ZELSEARCH01"}));
}

TEST_F(Search, IdListExcludesTheDevice) {
    setenv("ZELVIO_PROTOCOL", "tcpip", 1);
    setenv("ZELVIO_DEVICE_ID_LIST", "OTHER", 1);
    startDevice();
    EXPECT_TRUE(XLinkConnection::getAllConnectedDevices().empty());
    // The single-device searches do not apply the allow-lists.
    EXPECT_TRUE(std::get<0>(XLinkConnection::getDeviceById("ZELSEARCH01")));
}

TEST_F(Search, NameListSearchesByNameOnce) {
    setenv("ZELVIO_PROTOCOL", "tcpip", 1);
    setenv("ZELVIO_DEVICE_NAME_LIST", "127.0.0.1", 1);
    startDevice();
    // Found by the plain search and by name: listed once.
    EXPECT_EQ(ids(searchFindingTheDevice()), (Ids{"ZELSEARCH01"}));
}

TEST_F(Search, NameThatNobodyAnswersFailsTheSearch) {
    setenv("ZELVIO_PROTOCOL", "tcpip", 1);
    setenv("ZELVIO_DEVICE_NAME_LIST", "127.0.0.1,127.0.0.9", 1);
    startDevice();
    try {
        XLinkConnection::getAllConnectedDevices();
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Couldn't retrieve all connected devices while searching by name");
    }
}

// A listed name that cannot be an address (a host name, which is not looked up) fails the search in
// words that name it: searched over every link, it found nothing, and the listing came back empty
// without a word, so a program waited out its device search and said only that no device was there.
TEST_F(Search, ListedNameThatCannotBeAnAddressFailsTheSearchSayingWhy) {
    setenv("ZELVIO_DEVICE_NAME_LIST", "127.0.0.1,localhost:11490", 1);
    startDevice();
    try {
        XLinkConnection::getAllConnectedDevices();
        ADD_FAILURE() << "the search passed over the name";
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Couldn't retrieve all connected devices while searching by name: ZELVIO_DEVICE_NAME_LIST names 'localhost:11490', which cannot be the "
                     "address of a device: the address is not an IPv4 address");
    }
}

TEST_F(Search, AddressWithoutNetworkDeviceIsRetriedAsUsbPath) {
    setenv("ZELVIO_LEVEL", "trace", 1);
    testing::internal::CaptureStdout();
    deviceDesc_t out{};
    const auto status = XLinkConnection::findFirstSuitableDevice(zel::DeviceInfo(std::string("1.2.3.4")), out);
    const auto log = testing::internal::GetCapturedStdout();
    EXPECT_NE(status, X_LINK_SUCCESS);
    EXPECT_NE(log.find("No network device answered at \"1.2.3.4\", retrying it as a USB port path"), std::string::npos) << log;

    // A request with a device id is not retried.
    testing::internal::CaptureStdout();
    zel::DeviceInfo withId(std::string("1.2.3.4"));
    withId.deviceId = "X";
    XLinkConnection::findFirstSuitableDevice(withId, out);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("retrying"), std::string::npos);
}
