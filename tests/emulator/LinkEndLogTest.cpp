// What the emulated device's link layer prints when a host's link ends. A host that stops its
// pipeline and closes its device in order leaves no error of the device's own making: no call on a
// stream of the link that has ended, no read that merely waited in vain. What the end itself answers
// (the requests still waiting on the link, woken without an answer, and one made as it stops) is the
// link layer's to report, for an orderly end and a vanished host alike; a vanished host leaves that.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"

namespace {

// The link layer's error lines in a log.
std::vector<std::string> linkErrors(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for(std::string line; std::getline(in, line);) {
        if(line.find("E: [global]") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// What the link's end answers itself: a request it woke without an answer (the failed wait, its
// result, a communication failure, and the request it was), and a request made as the dispatcher
// stopped, which it no longer takes (refused, a plain error).
bool answeredByTheLinkEnd(const std::string& line) {
    const auto has = [&line](const char* text) { return line.find(text) != std::string::npos; };
    if(has("Condition failed: event->header.flags.bitField.ack != 1") || has("Dispatcher failed on adding event")) return true;
    // A request queued just as the stopped dispatcher was freed finds none to take it.
    if(has("DispatcherAddEvent") && has("Condition failed: curr == NULL")) return true;
    for(const char* result : {"failed with an error: 3", "failed with an error: 7"}) {
        if(has(result) && (has("addEvent_(event, timeoutMs, outTime) method call") || has("_REQ on stream"))) return true;
    }
    return false;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for(const auto& l : lines) text += l + "\n";
    return text;
}

// Runs a camera on `device` until its first frame; the pipeline is returned running.
std::unique_ptr<zel::Pipeline> runCamera(const std::shared_ptr<zel::Device>& device) {
    auto pipeline = std::make_unique<zel::Pipeline>(device);
    auto camera = pipeline->create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
    auto frames = camera->requestOutput({320, 240})->createOutputQueue(2, false);
    pipeline->start();
    bool timedOut = false;
    EXPECT_TRUE(frames->get<zel::ImgFrame>(zel::test::patience(), timedOut) != nullptr && !timedOut);
    return pipeline;
}

// Runs a camera on `device` to its first frame, then ends it in order: the pipeline stops, then the
// device closes. Returns once the emulator has taken the link's end in and serves the next host.
void runThenCloseInOrder(zel::test::Emulator& emulator, std::shared_ptr<zel::Device> device) {
    {
        auto pipeline = runCamera(device);
        pipeline->stop();
        pipeline.reset();
        device.reset();
    }
    ASSERT_TRUE(emulator.waitListening()) << emulator.log();
}

struct OrderlyCase {
    const char* name;
    bool poweredOn;  // booted through the flash bootloader, which keeps a watchdog stream meanwhile
};

class OrderlyClose : public ::testing::TestWithParam<OrderlyCase> {};

TEST_P(OrderlyClose, LeavesNoErrorOfTheDevicesOwnMaking) {
    zel::test::EmulatorOptions options;
    options.poweredOn = GetParam().poweredOn;
    zel::test::Emulator emulator(options);
    runThenCloseInOrder(emulator, GetParam().poweredOn ? std::make_shared<zel::Device>() : std::make_shared<zel::Device>(emulator.deviceInfo()));
    if(::testing::Test::HasFatalFailure()) return;
    emulator.stop();
    std::vector<std::string> unexpected;
    for(const auto& line : linkErrors(emulator.log())) {
        if(!answeredByTheLinkEnd(line)) unexpected.push_back(line);
    }
    EXPECT_TRUE(unexpected.empty()) << joined(unexpected);
}

INSTANTIATE_TEST_SUITE_P(Emulator, OrderlyClose, ::testing::Values(OrderlyCase{"Booted", false}, OrderlyCase{"PoweredOn", true}),
                         [](const auto& info) { return std::string(info.param.name); });

void PrintTo(const OrderlyCase& c, std::ostream* out) {
    *out << c.name;
}

// The device's link logs at the level XLINK_LEVEL names in the emulator's environment, as a host's
// does: at "fatal" an orderly end prints none of its errors, at "debug" the link's own steps show.
struct LevelCase {
    const char* level;
    const char* prefix;  // the line prefix looked for
    bool expected;       // whether a line with it is printed
};

class LinkLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LinkLevel, XLinkLevelSetsTheDevicesLinkLog) {
    ASSERT_EQ(::setenv("XLINK_LEVEL", GetParam().level, 1), 0);
    zel::test::Emulator emulator;
    runThenCloseInOrder(emulator, std::make_shared<zel::Device>(emulator.deviceInfo()));
    if(::testing::Test::HasFatalFailure()) return;
    emulator.stop();
    const std::string log = emulator.log();
    EXPECT_EQ(log.find(GetParam().prefix) != std::string::npos, GetParam().expected) << log;
}

INSTANTIATE_TEST_SUITE_P(LinkEnd, LinkLevel,
                         ::testing::Values(LevelCase{"fatal", "E: [global]", false}, LevelCase{"debug", "D: [global]", true}),
                         [](const auto& info) { return std::string(info.param.level); });

void PrintTo(const LevelCase& c, std::ostream* out) {
    *out << c.level;
}

// A host process that runs a camera on the emulator and is killed while it does.
TEST(LinkEnd, AVanishedHostLeavesTheWokenRequestsLogged) {
    zel::test::Emulator emulator;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The host is forked before this process starts any thread of the library's.
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if(host == 0) {
        ::close(ready[0]);
        try {
            auto device = std::make_shared<zel::Device>(emulator.deviceInfo());
            auto pipeline = runCamera(device);
            const char byte = 1;
            if(::write(ready[1], &byte, 1) != 1) ::_exit(2);
            for(;;) ::pause();
        } catch(const std::exception&) {
            ::_exit(3);
        }
    }
    ::close(ready[1]);
    char byte = 0;
    const bool running = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
    ASSERT_TRUE(running) << emulator.log();
    ASSERT_TRUE(emulator.waitListening()) << emulator.log();
    emulator.stop();
    const auto errors = linkErrors(emulator.log());
    bool woken = false;
    for(const auto& line : errors) woken = woken || line.find("Condition failed: event->header.flags.bitField.ack != 1") != std::string::npos;
    EXPECT_TRUE(woken) << emulator.log();
}

}  // namespace
