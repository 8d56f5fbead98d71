// A device that goes away: the monitor notices a dropped link or missed pings, reports the states,
// reconnects when the emulator answers again, gives up when it does not, and collects crash dumps.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include "DeviceTestSupport.hpp"
#include "zelvio/device/Device.hpp"

namespace {

using devtest::DeviceTest;
using Status = zel::DeviceBase::ReconnectionStatus;
using ::testing::HasSubstr;

// Records, in order, what the monitor tells the pipeline and the reconnection callback.
class Recorder : public zel::DevicePipeline {
   public:
    void serialize(zel::PipelineSchema&, zel::Assets&, std::vector<std::uint8_t>&, zel::SerializationType, std::optional<std::string>) const override {}
    zel::DeviceBaseConfig getDeviceConfig() const override {
        return {};
    }
    void onDeviceStateChanged(zel::DeviceBase*, zel::DeviceState state) override {
        add("state " + std::to_string(static_cast<int>(state)));
    }
    void resetConnections(zel::DeviceBase* device) override {
        // The reconnected device answers before the pipeline is told it is back.
        add(device->getMxId().empty() ? "reset without device" : "reset");
    }
    void status(Status status) {
        add("status " + std::to_string(static_cast<int>(status)));
    }

    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mtx_);
        events_.push_back(event);
        cv_.notify_all();
    }
    /// Waits until `event` was recorded; the events so far either way.
    std::vector<std::string> waitFor(const std::string& event, std::chrono::milliseconds timeout = 2 * zel::test::patience()) {
        std::unique_lock<std::mutex> lock(mtx_);
        cv_.wait_for(lock, timeout, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
        return events_;
    }

   private:
    std::mutex mtx_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

struct Watched {
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::unique_ptr<zel::Device> device;

    Watched(zel::test::Emulator& emu, int attempts) : device(std::make_unique<zel::Device>(emu.deviceInfo())) {
        device->setAttachedPipeline(recorder);
        auto r = recorder;
        device->setMaxReconnectionAttempts(attempts, [r](Status s) { r->status(s); });
    }
};

const std::vector<std::string> kReconnected = {"state 1", "status 1", "state 2", "reset", "status 0", "state 0"};

TEST_F(DeviceTest, ADroppedLinkIsReconnectedAndThePipelineReboundFirst) {
    auto& emu = emulator();
    Watched watched(emu, 1);
    emu.control().dropLink();
    EXPECT_EQ(watched.recorder->waitFor("state 0"), kReconnected);
    EXPECT_FALSE(watched.device->isClosed());
    EXPECT_EQ(watched.device->getMxId(), emu.deviceId());
    EXPECT_EQ(watched.device->getDeviceState(), zel::DeviceState::CONNECTED);
}

TEST_F(DeviceTest, ADroppedLinkIsNoticedAtOnceNotWhenTheWatchdogNextLooks) {
    // A watchdog six times the test's patience pings a quarter of that apart and judges once per
    // time-out: a monitor that learnt of the loss from either would report it far beyond the bound.
    const auto bound = zel::test::patience();
    setenv("ZELVIO_WATCHDOG", std::to_string(6 * bound.count()).c_str(), 1);
    auto& emu = emulator();
    Watched watched(emu, 1);
    const auto dropped = std::chrono::steady_clock::now();
    const auto sinceDrop = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - dropped); };
    emu.control().dropLink();
    watched.recorder->waitFor("state 1", bound);
    EXPECT_LT(sinceDrop().count(), bound.count()) << "the state left CONNECTED late (ms)";
    watched.recorder->waitFor("state 2", bound);
    EXPECT_LT(sinceDrop().count(), bound.count()) << "reconnection started late (ms)";
    EXPECT_EQ(watched.recorder->waitFor("state 0"), kReconnected);
    EXPECT_EQ(watched.device->getDeviceState(), zel::DeviceState::CONNECTED);
}

TEST_F(DeviceTest, MissedPingsCountAsALostLink) {
    auto& emu = emulator();
    Watched watched(emu, 1);
    emu.control().readPings(false);
    watched.recorder->waitFor("state 1");
    emu.control().readPings(true);
    EXPECT_EQ(watched.recorder->waitFor("state 0"), kReconnected);
}

TEST_F(DeviceTest, ReconnectionGivesUpAfterItsAttemptsAndTheDeviceCountsAsClosed) {
    setenv("ZELVIO_RECONNECT_TIMEOUT", "700", 1);
    auto& emu = emulator();
    Watched watched(emu, 3);
    testing::internal::CaptureStdout();
    emu.stop();
    const auto events = watched.recorder->waitFor("state 3");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(events,
              (std::vector<std::string>{"state 1", "status 1", "state 2", "status 1", "state 2", "status 1", "state 2", "status 2", "state 3"}));
    EXPECT_THAT(out, HasSubstr("Attempts left: 2"));
    EXPECT_THAT(out, HasSubstr("Attempts left: 1"));
    EXPECT_THAT(out, HasSubstr("Attempts left: 0"));
    EXPECT_THAT(out, HasSubstr("Reconnection unsuccessful, closing the device"));
    EXPECT_TRUE(watched.device->isClosed());
    EXPECT_EQ(watched.device->getDeviceState(), zel::DeviceState::GONE);
    watched.device.reset();  // destroying it after the monitor ended is quiet
}

TEST_F(DeviceTest, ZeroAttemptsGoStraightToGone) {
    auto& emu = emulator();
    Watched watched(emu, 0);
    emu.control().dropLink();
    EXPECT_EQ(watched.recorder->waitFor("state 3"), (std::vector<std::string>{"state 1", "status 2", "state 3"}));
    EXPECT_TRUE(watched.device->isClosed());
}

// A word is no time-out: the device is reconnected with the default. (A number too large for the
// time-out ends the monitor instead: DeviceGone's ReconnectTimeoutOutOfRange.)
TEST_F(DeviceTest, AnUnusableReconnectTimeOutWarnsAndUsesTenSeconds) {
    setenv("ZELVIO_RECONNECT_TIMEOUT", "abc", 1);
    auto& emu = emulator();
    Watched watched(emu, 1);
    testing::internal::CaptureStdout();
    emu.control().dropLink();
    const auto events = watched.recorder->waitFor("state 0");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(events, kReconnected);
    EXPECT_THAT(out, HasSubstr("ZELVIO_RECONNECT_TIMEOUT value invalid"));
    EXPECT_THAT(out, HasSubstr("Timeout is 10000ms"));
}

TEST_F(DeviceTest, ReconnectionSettingsMayChangeWhileTheMonitorReconnects) {
    auto& emu = emulator();
    Watched watched(emu, 1);
    // Another thread keeps replacing the attempts and the callback while the monitor reads them;
    // every callback it installs reports to the same recorder.
    std::atomic<bool> done{false};
    auto recorder = watched.recorder;
    std::thread changer([&] {
        // Yielding between changes keeps the monitor from being starved of the settings' lock on a
        // loaded machine, where it would miss the watchdog of the connection it is making.
        while(!done) {
            watched.device->setMaxReconnectionAttempts(1, [recorder](Status s) { recorder->status(s); });
            std::this_thread::yield();
        }
    });
    emu.control().dropLink();
    const auto events = watched.recorder->waitFor("state 0");
    done = true;
    changer.join();
    EXPECT_EQ(events, kReconnected);
    EXPECT_EQ(watched.device->getMxId(), emu.deviceId());
}

TEST_F(DeviceTest, ClosingFromTheReconnectionCallbackDoesNotDeadlock) {
    auto& emu = emulator();
    auto device = std::make_shared<zel::Device>(emu.deviceInfo());
    auto recorder = std::make_shared<Recorder>();
    std::weak_ptr<zel::Device> weak = device;
    device->setMaxReconnectionAttempts(1, [weak, recorder](Status s) {
        if(s != Status::ATTEMPTING) return;
        if(auto d = weak.lock()) d->close();  // runs on the monitor thread
        recorder->add("closed");
    });
    device->setAttachedPipeline(recorder);
    emu.control().dropLink();
    recorder->waitFor("state 3");
    EXPECT_TRUE(device->isClosed());
    device.reset();
}

TEST_F(DeviceTest, ACrashedDeviceHandsItsDumpOverWhenItIsReconnected) {
    auto& emu = emulator();
    Watched watched(emu, 1);
    std::mutex mtx;
    std::condition_variable cv;
    std::shared_ptr<zel::CrashDump> received;
    watched.device->registerCrashdumpCallback([&](std::shared_ptr<zel::CrashDump> dump) {
        std::lock_guard<std::mutex> lock(mtx);
        received = std::move(dump);
        cv.notify_all();
    });
    emu.control().crash();
    {
        std::unique_lock<std::mutex> lock(mtx);
        ASSERT_TRUE(cv.wait_for(lock, 2 * zel::test::patience(), [&] { return received != nullptr; }));
    }
    const auto* qel2 = dynamic_cast<const zel::CrashDumpQEL2*>(received.get());
    ASSERT_NE(qel2, nullptr);
    EXPECT_EQ(qel2->crashReports.crashReports.size(), 1u);
    EXPECT_EQ(qel2->crashReports.deviceId, emu.deviceId());
    watched.recorder->waitFor("state 0");
    // Collection clears the dump on the device, and the crash flag follows what the device holds.
    EXPECT_FALSE(watched.device->hasCrashDump());
    EXPECT_FALSE(watched.device->hasCrashed());
}

TEST_F(DeviceTest, RegisteringACrashCallbackNeedsCollectionSwitchedOn) {
    setenv("ZELVIO_CRASHDUMP", "0", 1);
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    EXPECT_FALSE(zel::isCrashDumpCollectionEnabled());
    EXPECT_THROW(device.registerCrashdumpCallback([](std::shared_ptr<zel::CrashDump>) {}), std::runtime_error);
    testing::internal::CaptureStdout();
    device.crashDevice();  // ZELVIO_CRASH_DEVICE is not set: nothing is sent
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Crashing the device is disabled."));
    EXPECT_FALSE(emu.control().status().at("crashHeld").get<bool>());
}

TEST(DeviceCrashDumpSettings, TimeOutsPerProtocolAndTheSwitches) {
    unsetenv("ZELVIO_CRASHDUMP_TIMEOUT");
    unsetenv("ZELVIO_CRASHDUMP");
    EXPECT_EQ(zel::getCrashdumpTimeout(X_LINK_TCP_IP), 13000);
    EXPECT_EQ(zel::getCrashdumpTimeout(X_LINK_USB_VSC), 10500);
    EXPECT_TRUE(zel::isCrashDumpCollectionEnabled());
    for(const char* off : {"0", "-5"}) {
        setenv("ZELVIO_CRASHDUMP_TIMEOUT", off, 1);
        EXPECT_FALSE(zel::isCrashDumpCollectionEnabled()) << off;
    }
    setenv("ZELVIO_CRASHDUMP_TIMEOUT", "2500", 1);
    EXPECT_EQ(zel::getCrashdumpTimeout(X_LINK_TCP_IP), 2500);
    setenv("ZELVIO_CRASHDUMP", "0", 1);
    EXPECT_FALSE(zel::isCrashDumpCollectionEnabled());
}

}  // namespace
