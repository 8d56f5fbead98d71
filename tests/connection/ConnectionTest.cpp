// Boot and connect with time-outs, and close, against the test device over TCP loopback.
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DeviceTestSupport.hpp"
#include "zelvio/device/XLinkConnection.hpp"
#include "zelvio/device/XLinkStream.hpp"
#include "support/TestUtil.hpp"

using zel::test::errorOf;

using namespace std::chrono_literals;
using zel::DeviceInfo;
using zel::XLinkConnection;

namespace {

// Drives XLinkConnection and XLinkStream against a test device that the fixture runs on TCP
// loopback. SetUp() isolates the network before each test or skips it, and a test calls
// startDevice() only if something has to answer. Time-outs reach the library through environment
// variables, so a test sets them before it makes the connection or boots. The failure tests
// compare the start of the error text, or measure the elapsed time to show that no default wait
// took place.
class Connection : public ::testing::Test {
   protected:
    void SetUp() override {
        if(!conntest::isolateNetwork()) GTEST_SKIP() << "cannot make a private network namespace";
    }
    // `links` is how many connections the device will serve one after another; a test that
    // connects again after a reset needs 2. The fixture owns the device, so it lives until the
    // test ends.
    void startDevice(int links = 1) {
        device_ = std::make_unique<conntest::Device>("tcp", "0.0.0.0:11490", "ZELCONN0001", links);
        ASSERT_TRUE(device_->ready());
    }
    static DeviceInfo loopback() {
        return DeviceInfo(std::string("127.0.0.1"));
    }
    std::unique_ptr<conntest::Device> device_;
};

// compare() clamps the length to the text, so a text shorter than the prefix gives false and does
// not throw.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

TEST_F(Connection, ConnectsToBootedDevice) {
    startDevice();
    auto connection = std::make_shared<XLinkConnection>(loopback(), X_LINK_BOOTED);
    EXPECT_GE(connection->getLinkId(), 0);
    const auto info = connection->getDeviceInfo();
    EXPECT_EQ(info.state, X_LINK_BOOTED);
    EXPECT_EQ(info.deviceId, "ZELCONN0001");
    EXPECT_EQ(info.name, "127.0.0.1");
    EXPECT_EQ(info.protocol, X_LINK_TCP_IP);
    EXPECT_FALSE(connection->isClosed());

    zel::XLinkStream echo(connection, "echo", 1024);
    // The round trip comes before the profiling query, so that both byte counters have something
    // to count.
    echo.write(std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_EQ(echo.read(), (std::vector<std::uint8_t>{1, 2, 3}));
    const auto profile = connection->getProfilingData();
    EXPECT_GT(profile.bytesWritten, 0u);
    EXPECT_GT(profile.bytesRead, 0u);
}

TEST_F(Connection, CloseResetsOnceAndStreamsKeepTheConnection) {
    startDevice();
    auto connection = std::make_shared<XLinkConnection>(loopback(), X_LINK_BOOTED);
    connection->close();
    EXPECT_TRUE(connection->isClosed());
    // A close that resets the device gives up the link id, which reads -1 from then on.
    EXPECT_EQ(connection->getLinkId(), -1);
    connection->close();  // the second close does nothing
    // A stream cannot be opened on a connection that has been closed and reset; the constructor
    // refuses it with invalid_argument.
    EXPECT_THROW(zel::XLinkStream(connection, "echo", 16), std::invalid_argument);
}

TEST_F(Connection, CloseWithoutRebootLeavesTheLink) {
    startDevice();
    auto connection = std::make_shared<XLinkConnection>(loopback(), X_LINK_BOOTED);
    // This has to be set before close(), which then marks the connection closed but resets
    // nothing.
    connection->setRebootOnDestruction(false);
    EXPECT_FALSE(connection->getRebootOnDestruction());
    const int linkId = connection->getLinkId();
    connection->close();
    EXPECT_TRUE(connection->isClosed());
    EXPECT_EQ(connection->getLinkId(), linkId);
    // In contrast to the close with a reset, the link id is still valid here, so a new stream
    // opens and echoes although isClosed() is true.
    zel::XLinkStream echo(connection, "echo", 16);
    echo.write(std::vector<std::uint8_t>{9});
    EXPECT_EQ(echo.read(), (std::vector<std::uint8_t>{9}));
}

TEST_F(Connection, DestroyingTheLastShareClosesTheLink) {
    startDevice(2);  // the device serves a second link once the first is reset
    {
        auto connection = std::make_shared<XLinkConnection>(loopback(), X_LINK_BOOTED);
        zel::XLinkStream echo(connection, "echo", 16);
        // Drops the test's own share only. The stream keeps another one, so the link closes at the
        // end of this block, when `echo` is destroyed.
        connection.reset();  // the stream still holds the link
        echo.write(std::vector<std::uint8_t>{7});
        EXPECT_EQ(echo.read(), (std::vector<std::uint8_t>{7}));
    }
    // The reset freed the device for a new link.
    XLinkConnection again(loopback(), X_LINK_BOOTED);
    EXPECT_GE(again.getLinkId(), 0);
}

TEST_F(Connection, AnyStateConnectsDirectly) {
    startDevice();
    // With X_LINK_ANY_STATE the constructor connects straight to the given address, so the device
    // id, which a search would have filled in, stays empty.
    XLinkConnection connection(loopback(), X_LINK_ANY_STATE);
    EXPECT_EQ(connection.getDeviceInfo().state, X_LINK_BOOTED);  // whatever was expected
    EXPECT_EQ(connection.getDeviceInfo().deviceId, "");          // no search ran
}

TEST_F(Connection, ZeroConnectTimeoutMakesOneAttempt) {
    setenv("ZELVIO_CONNECT_TIMEOUT", "0", 1);
    DeviceInfo noName;
    noName.protocol = X_LINK_TCP_IP;
    const auto start = std::chrono::steady_clock::now();
    const auto error = errorOf([&] { XLinkConnection c(noName, X_LINK_ANY_STATE); });
    // The bound must stay below the default of 5000 ms, or a connection that ignored the variable
    // could still pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "one attempt, not retries for the default 5000 ms";
    EXPECT_TRUE(startsWith(error, "Failed to connect to device with name \"\". Error: X_LINK_")) << error;
}

TEST_F(Connection, DeviceNotFoundBeforeBoot) {
    // No device is started, and a zero time-out ends the search at once. The firmware bytes are
    // only a filler, since the search fails before anything could be booted.
    setenv("ZELVIO_BOOTUP_TIMEOUT", "0", 1);
    DeviceInfo unbooted = loopback();
    unbooted.state = X_LINK_UNBOOTED;
    const auto error = errorOf([&] { XLinkConnection c(unbooted, std::vector<std::uint8_t>{'M', 'A', '2', 'x'}); });
    EXPECT_TRUE(startsWith(error, "Failed to find device (127.0.0.1), error message: X_LINK_")) << error;
}

TEST_F(Connection, DeviceNotFoundAfterBoot) {
    setenv("ZELVIO_BOOTUP_TIMEOUT", "50", 1);
    // Expecting X_LINK_BOOTED selects the other search, the one for a running device, and its
    // message has no address in it.
    const auto error = errorOf([&] { XLinkConnection c(loopback(), X_LINK_BOOTED); });
    EXPECT_TRUE(startsWith(error, "Failed to find device after booting, error message: X_LINK_")) << error;
}

TEST_F(Connection, MissingFirmwarePathFailsFirst) {
    // No device runs here, so getting the path error rather than a search error shows that the
    // file is checked first. The constructor and bootAvailableDevice() each word that error in
    // their own way, and only the second names the path.
    EXPECT_EQ(errorOf([&] { XLinkConnection c(loopback(), std::filesystem::path("/nonexistent/fw.cmd")); }),
              "Error path doesn't exist. Note: Environment variables in path are not expanded. (E.g. '~', '$PATH').");
    deviceDesc_t desc = loopback().getXLinkDeviceDesc();
    EXPECT_EQ(errorOf([&] { XLinkConnection::bootAvailableDevice(desc, std::filesystem::path("/nonexistent/fw.cmd")); }),
              "Cannot boot firmware, binary at path: /nonexistent/fw.cmd doesn't exist");
}

TEST_F(Connection, BootloaderThatNeverAppears) {
    setenv("ZELVIO_BOOTUP_TIMEOUT", "0", 1);
    startDevice();
    const auto error = errorOf([&] { XLinkConnection::bootBootloader(loopback()); });
    // The message describes the device being looked for, so its state is X_LINK_BOOTLOADER and its
    // id is empty. The link's own error code at the end is left open.
    EXPECT_TRUE(startsWith(error,
                           "Failed to find device (DeviceInfo(name=127.0.0.1, deviceId=, X_LINK_BOOTLOADER, X_LINK_TCP_IP, X_LINK_ANY_PLATFORM, "
                           "X_LINK_SUCCESS)), error message: X_LINK_"))
        << error;
}

// A time-out that is not a number is reported and the default kept.
TEST_F(Connection, TimeoutsThatAreNotNumbersKeepTheDefault) {
    setenv("ZELVIO_CONNECT_TIMEOUT", "abc", 1);
    setenv("ZELVIO_BOOTUP_TIMEOUT", "abc", 1);
    startDevice();
    // Capturing begins after the device is up and ends before the assertions, so the log holds the
    // output of the connection attempt and failure messages still reach the console.
    testing::internal::CaptureStdout();
    XLinkConnection connection(loopback(), X_LINK_BOOTED);
    const auto log = testing::internal::GetCapturedStdout();
    EXPECT_GE(connection.getLinkId(), 0);
    EXPECT_NE(log.find("ZELVIO_CONNECT_TIMEOUT value invalid: stoi"), std::string::npos) << log;
    EXPECT_NE(log.find("ZELVIO_BOOTUP_TIMEOUT value invalid: stoi"), std::string::npos) << log;
}

// A number of milliseconds outside the 32-bit range is no time-out the link can wait: the bring-up
// (or the bootloader boot) fails at once with the out-of-range error naming the variable, rather
// than waiting the default time for a setting the user never asked for. Before, each case warned,
// kept the default and went on (the connect one waited its full 5000 ms).
struct OutOfRangeTimeout {
    // Also the test's suffix, so it must be unique and alphanumeric.
    const char* name;
    const char* variable;
    // Kept as text because it goes into the environment unchanged and has to reappear word for
    // word in the error.
    const char* value;
    bool bootloaderBoot;  // through bootBootloader rather than the constructor
};

// GoogleTest prints the parameter with this operator; otherwise it would show the bytes of the
// struct.
std::ostream& operator<<(std::ostream& out, const OutOfRangeTimeout& t) {
    return out << t.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base next to the one Connection already has.
class OutOfRangeTimeoutTest : public Connection, public ::testing::WithParamInterface<OutOfRangeTimeout> {};

TEST_P(OutOfRangeTimeoutTest, FailsTheBringUpAtOnce) {
    const auto& c = GetParam();
    setenv(c.variable, c.value, 1);
    DeviceInfo noName;
    noName.protocol = X_LINK_TCP_IP;
    const auto start = std::chrono::steady_clock::now();
    // A try block rather than EXPECT_THROW, because the message is checked too. An exception of
    // another type passes the handler and GoogleTest reports it as a failure.
    try {
        if(c.bootloaderBoot) {
            // The boot request goes out before the time-out is read, so a device must take it.
            startDevice();
            XLinkConnection::bootBootloader(loopback());
        } else {
            XLinkConnection connection(noName, X_LINK_ANY_STATE);
        }
        FAIL() << "an out-of-range time-out must fail the bring-up";
    } catch(const std::out_of_range& e) {
        // For ConnectAbove the text must begin with: ZELVIO_CONNECT_TIMEOUT value out of range:
        // stoi: '99999999999' is out of range. That value is far above 2147483647, the largest
        // 32-bit int.
        EXPECT_THAT(e.what(), ::testing::StartsWith(std::string(c.variable) + " value out of range: stoi: '" + c.value + "' is out of range"));
    }
    // For the bootloader case the measured time includes starting the device.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "no wait for the default time-out";
}

INSTANTIATE_TEST_SUITE_P(Values,
                         OutOfRangeTimeoutTest,
                         ::testing::Values(OutOfRangeTimeout{"ConnectAbove", "ZELVIO_CONNECT_TIMEOUT", "99999999999", false},
                                           OutOfRangeTimeout{"ConnectBelow", "ZELVIO_CONNECT_TIMEOUT", "-99999999999", false},
                                           // Beyond even a 64-bit number: still out of range, not a word.
                                           OutOfRangeTimeout{"BootUpHuge", "ZELVIO_BOOTUP_TIMEOUT", "123456789012345678901234567890", false},
                                           OutOfRangeTimeout{"BootloaderBoot", "ZELVIO_BOOTUP_TIMEOUT", "99999999999", true}),
                         [](const ::testing::TestParamInfo<OutOfRangeTimeout>& info) { return std::string(info.param.name); });
