// A device opened by each of the forms a user writes while its emulator is still starting, or while
// it is on its way out: the open waits for a starting device within its search (or connect) time
// and opens it, and an open that meets a device going away fails with an error instead of hanging.
// Two opens of one device at once: one of them has it, the other is told that it is in use. A name
// whose port nothing serves, at the address of a running device on another port, is told so too.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "DeviceTestSupport.hpp"
#include "support/Oracle.hpp"
#include "zelvio/device/Device.hpp"

namespace {

using devtest::DeviceTest;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int kOwnPort = 11500;
const char* const kDeviceId = "14442C10D13EABCE00";

enum class Form {
    ById,              // zel::Device("14442C10D13EABCE00"): found by a search of every device
    ByAddress,         // zel::Device("127.0.0.1"): asked at the address, standard port
    ByAddressAndPort,  // zel::Device("127.0.0.1:11500")
    ByDescription,     // DeviceInfo("127.0.0.1:11500", "", X_LINK_BOOTED, X_LINK_TCP_IP, ...): no search
    BySocket,          // DeviceInfo(socket path, "", X_LINK_BOOTED, X_LINK_LOCAL_SHDMEM, ...)
};

struct Opening {
    const char* name;
    Form form;
};

std::ostream& operator<<(std::ostream& out, const Opening& o) {
    return out << o.name;
}

// Named before the emulator starts (an open may wait for it); its folder lasts to the end of the
// process, after every emulator that served there has ended.
std::string socketPath() {
    static const zel::test::ScratchDir folder("zelvio-open");
    return (folder.path() / "link.sock").string();
}

zel::test::EmulatorOptions placeFor(Form form) {
    zel::test::EmulatorOptions options;
    options.description = {{"deviceId", kDeviceId}};
    switch(form) {
        case Form::ById:
        case Form::ByAddress: break;
        case Form::ByAddressAndPort:
        case Form::ByDescription: options.port = kOwnPort; break;
        case Form::BySocket:
            options.tcp = false;
            options.shm = true;
            options.shmPath = socketPath();
            break;
    }
    return options;
}

std::unique_ptr<zel::Device> open(Form form) {
    const std::string atPort = "127.0.0.1:" + std::to_string(kOwnPort);
    switch(form) {
        case Form::ById: return std::make_unique<zel::Device>(std::string(kDeviceId));
        case Form::ByAddress: return std::make_unique<zel::Device>(std::string("127.0.0.1"));
        case Form::ByAddressAndPort: return std::make_unique<zel::Device>(atPort);
        case Form::ByDescription:
            return std::make_unique<zel::Device>(zel::DeviceInfo(atPort, "", X_LINK_BOOTED, X_LINK_TCP_IP, X_LINK_MYRIAD_X, X_LINK_SUCCESS));
        case Form::BySocket:
            return std::make_unique<zel::Device>(zel::DeviceInfo(socketPath(), "", X_LINK_BOOTED, X_LINK_LOCAL_SHDMEM, X_LINK_MYRIAD_X, X_LINK_SUCCESS));
    }
    return nullptr;
}

class OpenedWhileItStarts : public DeviceTest, public ::testing::WithParamInterface<Opening> {};

TEST_P(OpenedWhileItStarts, WaitsForItAndOpensIt) {
    const Form form = GetParam().form;
    // The search (and, for a description, the connect) outlasts the emulator's start.
    setenv("ZELVIO_SEARCH_TIMEOUT", std::to_string(2 * zel::test::patience().count()).c_str(), 1);
    setenv("ZELVIO_CONNECT_TIMEOUT", std::to_string(2 * zel::test::patience().count()).c_str(), 1);
    ASSERT_TRUE(zel::test::isolateNetwork());
    unlink(socketPath().c_str());
    auto opened = std::async(std::launch::async, [form] { return open(form); });
    auto& emu = emulator(placeFor(form));
    ASSERT_EQ(opened.wait_for(2 * zel::test::patience()), std::future_status::ready) << "the open still waits for a device that is up";
    std::unique_ptr<zel::Device> device;
    ASSERT_NO_THROW(device = opened.get());
    EXPECT_EQ(device->getMxId(), emu.deviceId());
    EXPECT_FALSE(device->getConnectedCameras().empty());
    device.reset();
    unlink(socketPath().c_str());
}

TEST_P(OpenedWhileItStarts, AnOpenMeetingItsEndFailsOrOpensButNeverHangs) {
    const Form form = GetParam().form;
    auto& emu = emulator(placeFor(form));
    auto opened = std::async(std::launch::async, [form]() -> std::string {
        try {
            auto device = open(form);
            device->getMxId();
            return "opened";
        } catch(const std::exception& e) {
            return e.what();
        }
    });
    emu.stop();
    ASSERT_EQ(opened.wait_for(2 * zel::test::patience()), std::future_status::ready) << "the open hangs on a device that went away";
    const std::string outcome = opened.get();
    EXPECT_FALSE(outcome.empty());
    unlink(socketPath().c_str());
}

INSTANTIATE_TEST_SUITE_P(Forms,
                         OpenedWhileItStarts,
                         ::testing::Values(Opening{"ById", Form::ById},
                                           Opening{"ByAddress", Form::ByAddress},
                                           Opening{"ByAddressAndPort", Form::ByAddressAndPort},
                                           Opening{"ByDescription", Form::ByDescription},
                                           Opening{"BySocket", Form::BySocket}),
                         [](const ::testing::TestParamInfo<Opening>& info) { return std::string(info.param.name); });

TEST_F(DeviceTest, TwoOpensOfOneDeviceAtOnceGiveItToOneAndTellTheOtherItIsInUse) {
    auto& emu = emulator();
    const auto openOne = [&emu]() -> std::pair<std::unique_ptr<zel::Device>, std::string> {
        try {
            return {std::make_unique<zel::Device>(emu.deviceInfo()), ""};
        } catch(const std::exception& e) {
            return {nullptr, e.what()};
        }
    };
    auto first = std::async(std::launch::async, openOne);
    auto second = std::async(std::launch::async, openOne);
    ASSERT_EQ(first.wait_for(2 * zel::test::patience()), std::future_status::ready);
    ASSERT_EQ(second.wait_for(2 * zel::test::patience()), std::future_status::ready);
    auto a = first.get();
    auto b = second.get();
    ASSERT_NE(a.first == nullptr, b.first == nullptr) << "first: " << a.second << "; second: " << b.second;
    auto& winner = a.first ? a : b;
    auto& loser = a.first ? b : a;
    EXPECT_EQ(winner.first->getMxId(), emu.deviceId());
    EXPECT_THAT(loser.second, HasSubstr("used by another process")) << loser.second;
    EXPECT_FALSE(winner.first->isClosed());
}

// A running device on a port of its own answers discovery at its address, whatever port a name
// gives, as discovery answers carry no port, and while it serves a host it takes no other link,
// as a port nothing serves takes none. A name at that address whose port it does not serve is told
// both causes, naming the port; before, it was told that the device was used by another process
// and to close the program that holds it, also while nothing held it.
TEST_F(DeviceTest, ANameWhosePortNothingServesIsNotOnlyTakenForTheDeviceInUse) {
    zel::test::EmulatorOptions options;
    options.port = kOwnPort;
    auto& emu = emulator(options);
    setenv("ZELVIO_CONNECT_TIMEOUT", "500", 1);
    const auto openError = [](const std::string& name) {
        try {
            zel::Device device(zel::DeviceInfo(name, "", X_LINK_BOOTED, X_LINK_TCP_IP, X_LINK_ANY_PLATFORM, X_LINK_SUCCESS));
            return std::string("opened ") + device.getMxId();
        } catch(const std::exception& e) {
            return std::string(e.what());
        }
    };
    struct Case {
        std::string name;
        bool held;
        std::string port;
    };
    const std::string ownPort = std::to_string(kOwnPort), otherPort = std::to_string(kOwnPort + 1);
    const std::vector<Case> cases{
        {"127.0.0.1:" + otherPort, false, otherPort},
        {"127.0.0.1", false, "11490"},
        {"127.0.0.1:" + otherPort, true, otherPort},
        {"127.0.0.1:" + ownPort, true, ownPort},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name + (c.held ? ", the device held by another host" : ", the device free"));
        std::unique_ptr<zel::Device> holder;
        if(c.held) holder = std::make_unique<zel::Device>(emu.deviceInfo());
        const std::string error = openError(c.name);
        EXPECT_THAT(error,
                    StartsWith("Cannot connect to device with name \"" + c.name + "\", it is used by another process or no device serves port " + c.port
                               + " there: the device at 127.0.0.1 answers as running its firmware but takes no new link"));
        EXPECT_THAT(error, EndsWith("Failed to connect to device with name \"" + c.name + "\". Error: X_LINK_DEVICE_NOT_FOUND"));
    }
}

}  // namespace
