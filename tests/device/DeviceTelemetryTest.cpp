// The relay of the firmware's own telemetry events: each packet on the device's telemetry stream is
// read, decoded and handed on, bad packets are reported and skipped, and the relay outlives a
// reconnection. The device logger (at trace level, on standard output) shows what was handed on.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "DeviceTestSupport.hpp"
#include "zelvio/device/Device.hpp"

namespace {

using devtest::DeviceTest;

// Sends standard output to a file for the life of the object, so the test can read what the device
// logger printed while it keeps printing.
class StdoutToFile {
   public:
    explicit StdoutToFile(std::string path) : path_(std::move(path)) {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutToFile() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    std::string text() const {
        std::fflush(stdout);
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    /// Waits until the output holds `part`; the output so far either way.
    std::string waitFor(const std::string& part) const {
        std::string all;
        zel::test::waitUntil([&] { return (all = text()).find(part) != std::string::npos; }, zel::test::patience(), std::chrono::milliseconds(20));
        return all;
    }

   private:
    std::string path_;
    int saved_ = -1;
};

// The relay's lines, in order, with the logger's prefix cut off.
std::vector<std::string> relayLines(const std::string& output) {
    static const std::string kRelayed = "Telemetry event from the device: ";
    static const std::string kFailed = "Failed to parse telemetry event from device";
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line;
    while(std::getline(in, line)) {
        auto at = line.find(kRelayed);
        if(at != std::string::npos) {
            lines.push_back(line.substr(at + kRelayed.size()));
        } else if(line.find(kFailed) != std::string::npos) {
            lines.push_back("(not an event)");
        }
    }
    return lines;
}

std::unique_ptr<zel::Device> openAtTrace(zel::test::Emulator& emu) {
    zel::DeviceBase::Config config;
    // Kept across a reconnection, which starts the device again with this configuration.
    config.outputLogLevel = zel::LogLevel::TRACE;
    return std::make_unique<zel::Device>(config, emu.deviceInfo());
}

TEST_F(DeviceTest, EveryTelemetryPacketIsRelayedOrReportedInTheOrderItCame) {
    setenv("ZELVIO_TELEMETRY", "1", 1);
    auto& emu = emulator();
    StdoutToFile out(emu.directory() + "/host-stdout.txt");
    auto device = openAtTrace(emu);
    const struct {
        const char* packet;
        const char* relayed;  // nullptr: ignored without a line
    } cases[] = {
        {R"({"event":"x1","properties":{"a":1}})", R"(x1 {"a":1})"},
        {R"({"event":"x2"})", "x2 {}"},                                // no properties: an empty object
        {R"({"event":"x3","properties":[1,2]})", "x3 {}"},            // properties that are no object
        {R"({"properties":{"b":"c"}})", R"( {"b":"c"})"},             // no name: the empty name
        {"[1,2]", nullptr},                                           // JSON, but no object
        {"5", nullptr},
        {"not json", "(not an event)"},
        {R"({"event":5})", "(not an event)"},                         // a name that is no text
        {R"({"event":"x4"} trailing)", "(not an event)"},             // nothing may follow the value
    };
    std::vector<std::string> expected;
    for(const auto& c : cases) {
        emu.control().telemetryText(c.packet);
        if(c.relayed != nullptr) expected.push_back(c.relayed);
    }
    emu.control().telemetry({{"event", "end"}});
    expected.push_back("end {}");
    EXPECT_EQ(relayLines(out.waitFor("end {}")), expected);
}

TEST_F(DeviceTest, TheTelemetryRelayReadsTheNewStreamAfterAReconnection) {
    setenv("ZELVIO_TELEMETRY", "1", 1);
    auto& emu = emulator();
    StdoutToFile out(emu.directory() + "/host-stdout.txt");
    std::atomic<int> reconnected{0};
    auto device = openAtTrace(emu);
    device->setMaxReconnectionAttempts(1, [&](zel::DeviceBase::ReconnectionStatus status) {
        if(status == zel::DeviceBase::ReconnectionStatus::SUCCESSFUL) ++reconnected;
    });
    emu.control().telemetry({{"event", "before"}});
    out.waitFor("before {}");
    emu.control().dropLink();
    zel::test::waitUntil([&] { return reconnected != 0; });
    ASSERT_EQ(reconnected, 1);
    emu.control().telemetry({{"event", "after"}});
    EXPECT_EQ(relayLines(out.waitFor("after {}")), (std::vector<std::string>{"before {}", "after {}"}));
    device.reset();
}

TEST_F(DeviceTest, WithTelemetryOffNoPacketIsRead) {
    auto& emu = emulator();  // the fixture switches telemetry off
    StdoutToFile out(emu.directory() + "/host-stdout.txt");
    auto device = openAtTrace(emu);
    emu.control().telemetry({{"event", "unseen"}});
    // Absence can only be waited for: a relayed event shows within milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(relayLines(out.text()).empty());
}

}  // namespace
