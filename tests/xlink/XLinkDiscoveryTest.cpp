// Discovery on UDP 11491: the responder against Python's sockets, and the host search against it.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "XLinkTestUtil.hpp"
#include "xlink/tcpip_host.h"
#include "zelvio/xlink/XLink.h"

namespace {

using namespace std::chrono_literals;

// Sends one request with Python's socket module and prints the reply as hex, or "timeout".
std::string pythonRequest(int command) {
    const std::string code =
        "import socket,struct\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "s.settimeout(" + std::to_string(zel::test::scaled(2s).count() / 1000.0) + ")\n"
        "s.sendto(struct.pack(\"<i\"," + std::to_string(command) + "),(\"127.0.0.1\",11491))\n"
        "try:\n"
        "  print(s.recvfrom(100)[0].hex())\n"
        "except socket.timeout:\n"
        "  print(\"timeout\")\n";
    FILE* pipe = popen(("/usr/bin/python3 -c '" + code + "'").c_str(), "r");
    std::string out;
    char buf[512];
    while(pipe != nullptr && fgets(buf, sizeof(buf), pipe) != nullptr) out += buf;
    if(pipe != nullptr) pclose(pipe);
    while(!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string expectedHex(const std::string& pythonPack) {
    FILE* pipe = popen(("/usr/bin/python3 -c 'import struct; print(" + pythonPack + ".hex())'").c_str(), "r");
    std::string out;
    char buf[512];
    while(pipe != nullptr && fgets(buf, sizeof(buf), pipe) != nullptr) out += buf;
    if(pipe != nullptr) pclose(pipe);
    while(!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Whether a UDP socket of this network namespace is bound to the discovery port 11491.
bool discoveryPortBound() {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the column names
    while(std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if(local.size() > 5 && local.compare(local.size() - 5, 5, ":2CE3") == 0) return true;
    }
    return false;
}

// The responder answers on a thread of its own, from a socket bound before its start returned.
void waitForResponder() {
    ASSERT_TRUE(xlinktest::waitFor(discoveryPortBound)) << "the responder did not bind the discovery port";
}

// Broadcasts may only go out where loopback is the only interface up (the test namespace).
bool onlyLoopbackIsUp() {
    ifaddrs* list = nullptr;
    if(getifaddrs(&list) != 0) return false;
    bool onlyLo = true;
    for(ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if((ifa->ifa_flags & IFF_UP) && !(ifa->ifa_flags & IFF_LOOPBACK)) onlyLo = false;
    }
    freeifaddrs(list);
    return onlyLo;
}

class Responder : public ::testing::Test {
   protected:
    void SetUp() override {
        xlinktest::initialize();
    }
    void TearDown() override {
        XLinkDiscoveryServiceStop();
    }
};

TEST_F(Responder, AnswersEachRequestWithItsForm) {
    ASSERT_EQ(XLinkDiscoveryServiceStart("18443010D1C4A41200", X_LINK_BOOTED, X_LINK_MYRIAD_X), X_LINK_SUCCESS);
    waitForResponder();
    EXPECT_EQ(pythonRequest(1), expectedHex("struct.pack(\"<i32si\", 1, b\"18443010D1C4A41200\", 1)")) << "40-byte Myriad X form";
    EXPECT_EQ(pythonRequest(2), expectedHex("struct.pack(\"<i32siii\", 2, b\"18443010D1C4A41200\", 0, 0, 3)")) << "48-byte information";
    EXPECT_EQ(pythonRequest(7), expectedHex("struct.pack(\"<i\", 0)")) << "unknown command";
}

TEST_F(Responder, OtherPlatformsGetThe52ByteForm) {
    ASSERT_EQ(XLinkDiscoveryServiceStart("QEL4SERIAL", X_LINK_GATE, X_LINK_QEL4), X_LINK_SUCCESS);
    waitForResponder();
    EXPECT_EQ(pythonRequest(1), expectedHex("struct.pack(\"<i32siiii\", 4, b\"QEL4SERIAL\", 5, 4, 4, 0)"));
}

TEST_F(Responder, StartRulesAndResetCallback) {
    EXPECT_EQ(tcpip_start_discovery_service("x", X_LINK_ANY_STATE, X_LINK_MYRIAD_X), -4);
    EXPECT_EQ(tcpip_start_discovery_service("x", X_LINK_GATE_SETUP, X_LINK_MYRIAD_X), -4);
    EXPECT_EQ(tcpip_start_discovery_service("x", X_LINK_BOOTED, X_LINK_MYRIAD_2), -4);
    static std::atomic<int> resets{0};
    XLinkDiscoveryServiceSetCallbackReset([] { ++resets; });
    ASSERT_EQ(tcpip_start_discovery_service("x", X_LINK_BOOTED, X_LINK_MYRIAD_X), 0);
    EXPECT_EQ(tcpip_start_discovery_service("x", X_LINK_BOOTED, X_LINK_MYRIAD_X), -2);
    waitForResponder();
    deviceDesc_t d{};
    d.protocol = X_LINK_TCP_IP;
    std::strcpy(d.name, "127.0.0.1");
    ASSERT_EQ(XLinkBootBootloader(&d), X_LINK_SUCCESS);
    xlinktest::waitFor([] { return resets > 0; });
    EXPECT_EQ(resets, 1);
    XLinkDiscoveryServiceSetCallbackReset(nullptr);
}

// The responder binds its port before the start returns: a port held by another socket fails the
// start, leaves no service marked running, and a start once the port is free answers at once.
TEST_F(Responder, StartFailsWhileThePortIsTakenAndBindsBeforeItReturns) {
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(11491);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    EXPECT_NE(XLinkDiscoveryServiceStart("18443010D1C4A41200", X_LINK_BOOTED, X_LINK_MYRIAD_X), X_LINK_SUCCESS);
    EXPECT_FALSE(XLinkDiscoveryServiceIsRunning());
    close(holder);

    ASSERT_EQ(XLinkDiscoveryServiceStart("18443010D1C4A41200", X_LINK_BOOTED, X_LINK_MYRIAD_X), X_LINK_SUCCESS);
    EXPECT_TRUE(discoveryPortBound()) << "bound before the start returned";
    EXPECT_EQ(pythonRequest(1), expectedHex("struct.pack(\"<i32si\", 1, b\"18443010D1C4A41200\", 1)"));
}

TEST_F(Responder, StoppingADetachedResponderReturnsAtOnce) {
    ASSERT_EQ(XLinkDiscoveryServiceStart("x", X_LINK_BOOTED, X_LINK_MYRIAD_X), X_LINK_SUCCESS);
    XLinkDiscoveryServiceDetach();
    const auto start = std::chrono::steady_clock::now();
    XLinkDiscoveryServiceStop();
    // Not a join of the thread, which may sit in a receive of half a second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_FALSE(XLinkDiscoveryServiceIsRunning());
    // The detached thread ends within one receive time-out and closes its socket.
    EXPECT_TRUE(xlinktest::waitFor([] { return !discoveryPortBound(); }));
    EXPECT_EQ(pythonRequest(1), "timeout");
}

// A stop waits for the responder's receive to time out. A request that comes in meanwhile went out
// with the state the service was started with: a device whose host had just left, on its way into
// its bootloader, still told the next host it ran its firmware, and that host linked to the
// bootloader expecting the firmware. Such a request now goes unanswered, and the next start answers
// with its own state.
TEST_F(Responder, ARequestDuringTheStopIsNotAnsweredWithTheOldState) {
    ASSERT_EQ(XLinkDiscoveryServiceStart("18443010D1C4A41200", X_LINK_BOOTED, X_LINK_MYRIAD_X), X_LINK_SUCCESS);
    waitForResponder();
    ASSERT_EQ(pythonRequest(1), expectedHex("struct.pack(\"<i32si\", 1, b\"18443010D1C4A41200\", 1)"));
    std::thread stopper([] { XLinkDiscoveryServiceStop(); });
    ASSERT_TRUE(xlinktest::waitFor([] { return !XLinkDiscoveryServiceIsRunning(); }));
    const std::string duringStop = pythonRequest(1);
    stopper.join();
    EXPECT_EQ(duringStop, "timeout") << "answered while stopping";
    ASSERT_EQ(XLinkDiscoveryServiceStart("18443010D1C4A41200", X_LINK_BOOTLOADER, X_LINK_MYRIAD_X), X_LINK_SUCCESS);
    waitForResponder();
    EXPECT_EQ(pythonRequest(1), expectedHex("struct.pack(\"<i32si\", 1, b\"18443010D1C4A41200\", 3)"));
}

TEST_F(Responder, UnicastSearchFindsItAndFiltersByRequirements) {
    ASSERT_EQ(XLinkDiscoveryServiceStart("SERIAL-A", X_LINK_BOOTED, X_LINK_QEL3), X_LINK_SUCCESS);
    waitForResponder();
    deviceDesc_t req{};
    req.protocol = X_LINK_TCP_IP;
    std::strcpy(req.name, "127.0.0.1");
    deviceDesc_t found[4];
    unsigned count = 0;
    ASSERT_EQ(XLinkFindAllSuitableDevices(req, found, 4, &count, static_cast<int>(zel::test::scaled(300ms).count())), X_LINK_SUCCESS);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(found[0].name, "127.0.0.1");
    EXPECT_STREQ(found[0].mxid, "SERIAL-A");
    EXPECT_EQ(found[0].state, X_LINK_BOOTED);
    EXPECT_EQ(found[0].platform, X_LINK_QEL3);
    EXPECT_EQ(found[0].protocol, X_LINK_TCP_IP);
    struct Case {
        const char* why;
        XLinkDeviceState_t state;
        XLinkPlatform_t platform;
        const char* serial;
    };
    for(const Case& c : {Case{"state differs", X_LINK_BOOTLOADER, X_LINK_ANY_PLATFORM, ""},
                         Case{"platform differs", X_LINK_ANY_STATE, X_LINK_QEL4, ""},
                         Case{"serial differs", X_LINK_ANY_STATE, X_LINK_ANY_PLATFORM, "OTHER"}}) {
        deviceDesc_t r = req;
        r.state = c.state;
        r.platform = c.platform;
        std::strcpy(r.mxid, c.serial);
        count = 0;
        EXPECT_EQ(XLinkFindAllSuitableDevices(r, found, 4, &count, 200), X_LINK_DEVICE_NOT_FOUND) << c.why;
    }
}

TEST_F(Responder, BroadcastSearchInsideTheTestNamespace) {
    if(!onlyLoopbackIsUp()) GTEST_SKIP() << "broadcasts are only sent where loopback is the only interface";
    ASSERT_EQ(XLinkDiscoveryServiceStart("SERIAL-B", X_LINK_BOOTED, X_LINK_MYRIAD_X), X_LINK_SUCCESS);
    waitForResponder();
    deviceDesc_t req{};
    req.protocol = X_LINK_TCP_IP;
    deviceDesc_t found[4];
    unsigned count = 0;
    ASSERT_EQ(XLinkFindAllSuitableDevices(req, found, 4, &count, static_cast<int>(zel::test::scaled(300ms).count())), X_LINK_SUCCESS);
    ASSERT_GE(count, 1u);
    EXPECT_STREQ(found[0].mxid, "SERIAL-B");
    EXPECT_EQ(count, 1u) << "replies to the same request from one address are listed once";
    // The repeated search collects the same device through its search context.
    count = 0;
    EXPECT_EQ(XLinkSearchForDevices(req, found, 4, &count, 1000, [](deviceDesc_t*, unsigned n) { return n > 0; }), X_LINK_SUCCESS);
    EXPECT_EQ(count, 1u);
}

// A responder given the device's own address answers from it, and hears a search of every device
// (a broadcast) only when told to: a device on a data port other than 11490 is listed by no such
// search, since a host links to port 11490 of what it lists. A search sent to another address of the
// machine is not answered, so two responders on two addresses are told apart.
TEST_F(Responder, AtItsOwnAddressItAnswersFromItAndBroadcastsOnlyWhenAsked) {
    if(!onlyLoopbackIsUp()) GTEST_SKIP() << "broadcasts are only sent where loopback is the only interface";
    struct Case {
        const char* why;
        bool answerBroadcasts;
        const char* searchedAt;  // empty: a search of every device
        bool found;
    };
    const Case cases[] = {
        {"a search at its address", true, "127.0.0.2", true},
        {"a search at its address, broadcasts off", false, "127.0.0.2", true},
        {"a search of every device", true, "", true},
        {"a search of every device, broadcasts off", false, "", false},
        {"a search at another address of the machine", true, "127.0.0.1", false},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(tcpip_start_discovery_service_at("SERIAL-AT", X_LINK_BOOTED, X_LINK_QEL4, "127.0.0.2", c.answerBroadcasts), 0);
        waitForResponder();
        deviceDesc_t req{};
        req.protocol = X_LINK_TCP_IP;
        std::strcpy(req.name, c.searchedAt);
        deviceDesc_t found[4];
        unsigned count = 0;
        const auto status = XLinkFindAllSuitableDevices(req, found, 4, &count, static_cast<int>(zel::test::scaled(300ms).count()));
        if(c.found) {
            ASSERT_EQ(status, X_LINK_SUCCESS);
            ASSERT_EQ(count, 1u);
            EXPECT_STREQ(found[0].name, "127.0.0.2") << "the answer comes from the device's address";
            EXPECT_STREQ(found[0].mxid, "SERIAL-AT");
        } else {
            EXPECT_EQ(status, X_LINK_DEVICE_NOT_FOUND) << (count > 0 ? found[0].name : "");
        }
        XLinkDiscoveryServiceStop();
    }
    EXPECT_EQ(tcpip_start_discovery_service_at("SERIAL-AT", X_LINK_BOOTED, X_LINK_QEL4, "camera.local", true), -4) << "not an IPv4 address";
}

}  // namespace
