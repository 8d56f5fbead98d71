// Device log records reach the application's callbacks; callbacks may change the callback table.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "DeviceTestSupport.hpp"
#include "device/DeviceImpl.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"

namespace {

using devtest::DeviceTest;

class Inbox {
   public:
    void put(const zel::LogMessage& message) {
        std::lock_guard<std::mutex> lock(mtx_);
        messages_.push_back(message);
        cv_.notify_all();
    }
    std::vector<zel::LogMessage> waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mtx_);
        cv_.wait_for(lock, zel::test::patience(), [&] { return messages_.size() >= count; });
        return messages_;
    }

   private:
    std::mutex mtx_;
    std::condition_variable cv_;
    std::vector<zel::LogMessage> messages_;
};

TEST_F(DeviceTest, CallbacksReceiveEveryRecordWhateverTheOutputLevel) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    device.setLogOutputLevel(zel::LogLevel::ERR);
    EXPECT_EQ(device.getLogOutputLevel(), zel::LogLevel::ERR);
    Inbox inbox;
    EXPECT_EQ(device.addLogCallback([&](zel::LogMessage m) { inbox.put(m); }), 0);
    emu.control().log(3, "a warning below the output level", "StereoDepth");
    const auto got = inbox.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "a warning below the output level");
    EXPECT_EQ(got[0].source, "StereoDepth");
    EXPECT_EQ(got[0].level, zel::LogLevel::WARN);
}

TEST_F(DeviceTest, CallbackIdsCountUpAndAreNeverReused) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    EXPECT_EQ(device.addLogCallback([](zel::LogMessage) {}), 0);
    EXPECT_EQ(device.addLogCallback([](zel::LogMessage) {}), 1);
    EXPECT_TRUE(device.removeLogCallback(0));
    EXPECT_FALSE(device.removeLogCallback(0));
    EXPECT_FALSE(device.removeLogCallback(7));
    EXPECT_EQ(device.addLogCallback([](zel::LogMessage) {}), 2);
}

TEST_F(DeviceTest, ACallbackMayAddAndRemoveCallbacks) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    Inbox late;
    int self = -1;
    std::atomic<int> added{-1};
    self = device.addLogCallback([&](zel::LogMessage) {
        // Both would wait for ever on the callback table if callbacks ran under its lock.
        added = device.addLogCallback([&](zel::LogMessage m) { late.put(m); });
        device.removeLogCallback(self);
    });
    emu.control().log(4, "first");
    zel::test::waitUntil([&] { return added >= 0; });
    ASSERT_GE(added.load(), 0);
    emu.control().log(4, "second");
    const auto got = late.waitFor(1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().text, "second");
}

// A node on the device that meets a frame it cannot handle says so on the device: the record
// comes to the host on the log stream under the node's name, at its level, printed and handed to
// the callbacks, not only into the device's own log.
TEST_F(DeviceTest, ANodeOnTheDeviceReportsItsErrorsToTheHost) {
    auto& emu = emulator();
    auto device = std::make_shared<zel::Device>(emu.deviceInfo());
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<zel::LogMessage> fromManip;
    device->addLogCallback([&](zel::LogMessage m) {
        if(m.source != "ImageManip") return;
        std::lock_guard<std::mutex> lock(mtx);
        fromManip.push_back(std::move(m));
        cv.notify_all();
    });
    zel::Pipeline pipeline(device);
    auto camera = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
    auto manip = pipeline.create<zel::node::ImageManip>();
    // 320 x 200 in RGB888i needs 192000 bytes: far more than the node may send.
    manip->initialConfig->setFrameType(zel::ImgFrame::Type::RGB888i);
    manip->setMaxOutputFrameSize(4096);
    camera->requestOutput({320, 200}, zel::ImgFrame::Type::NV12, zel::ImgResizeMode::CROP, 10.0f)->link(manip->inputImage);
    auto queue = manip->out.createOutputQueue(4, false);
    pipeline.start();
    {
        std::unique_lock<std::mutex> lock(mtx);
        cv.wait_for(lock, 2 * zel::test::patience(), [&] { return !fromManip.empty(); });
        ASSERT_FALSE(fromManip.empty()) << "no record of the device's ImageManip reached the host:\n" << emu.log();
        EXPECT_EQ(fromManip[0].level, zel::LogLevel::ERR);
        EXPECT_THAT(fromManip[0].text, testing::HasSubstr("than maximum frame size specified in properties (4096B) - skipping frame."));
    }
    EXPECT_EQ(queue->tryGet<zel::ImgFrame>(), nullptr) << "the oversized frames were not sent";
    pipeline.stop();
}

// Each node on the device logs at the level set for it with the node's own level operation, a node
// without one at the device's level, and records below info reach the host when either asks for
// them. Three ImageManips on one camera: `announcer` says at debug that it runs, `tight` and `loose`
// refuse every frame with an error naming their limits (4096 and 8192 bytes). Each case waits for
// the records that must come (the two refusing nodes refuse at the same rate), then finds none of
// the node that must stay silent.
TEST_F(DeviceTest, EachNodesRecordsPassItsOwnLevelOrTheDevicesLevel) {
    struct Case {
        zel::LogLevel device;
        std::optional<zel::LogLevel> announcer;
        std::optional<zel::LogLevel> tight;
        std::optional<zel::LogLevel> loose;
        bool tightHeard;  // else `loose` is heard and `tight` silent
        const char* why;
    };
    const std::vector<Case> cases{
        {zel::LogLevel::TRACE, std::nullopt, zel::LogLevel::CRITICAL, zel::LogLevel::ERR, false,
         "a node without a level of its own follows the device's trace level; a node's own level wins over the device's"},
        {zel::LogLevel::WARN, zel::LogLevel::DEBUG, std::nullopt, zel::LogLevel::OFF, true,
         "a node's own debug level lets its debug records through under the device's warn level; off silences a node"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A device of its own for each case: a device keeps the levels set for its nodes.
        zel::test::Emulator emu;
        auto device = std::make_shared<zel::Device>(emu.deviceInfo());
        device->setLogLevel(c.device);
        Inbox announced;
        Inbox tightRefusals;
        Inbox looseRefusals;
        device->addLogCallback([&](zel::LogMessage m) {
            if(m.source != "ImageManip") return;
            if(m.level == zel::LogLevel::DEBUG && m.text.find("running on the device") != std::string::npos) announced.put(m);
            if(m.text.find("(4096B)") != std::string::npos) tightRefusals.put(m);
            if(m.text.find("(8192B)") != std::string::npos) looseRefusals.put(m);
        });
        zel::Pipeline pipeline(device);
        auto camera = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
        auto* frames = camera->requestOutput({320, 200}, zel::ImgFrame::Type::NV12, zel::ImgResizeMode::CROP, 10.0f);
        auto manip = [&](std::optional<std::int64_t> limit, std::optional<zel::LogLevel> level) {
            auto node = pipeline.create<zel::node::ImageManip>();
            // 320 x 200 in RGB888i needs 192000 bytes.
            node->initialConfig->setFrameType(zel::ImgFrame::Type::RGB888i);
            if(limit) node->setMaxOutputFrameSize(static_cast<int>(*limit));
            frames->link(node->inputImage);
            if(level) node->setLogLevel(*level);
            return node;
        };
        auto announcer = manip(std::nullopt, c.announcer);
        auto tight = manip(4096, c.tight);
        auto loose = manip(8192, c.loose);
        EXPECT_EQ(device->getNodeLogLevel(tight->getId()), c.tight.value_or(c.device)) << "the device reports the level it applies";
        pipeline.start();
        Inbox& heard = c.tightHeard ? tightRefusals : looseRefusals;
        Inbox& silent = c.tightHeard ? looseRefusals : tightRefusals;
        EXPECT_GE(heard.waitFor(3).size(), 3u) << emu.log();
        const auto announcement = announced.waitFor(1);
        ASSERT_FALSE(announcement.empty()) << "the debug record of the announcer did not reach the host:\n" << emu.log();
        EXPECT_EQ(announcement[0].text, "ImageManip (id " + std::to_string(announcer->getId()) + ") running on the device");
        EXPECT_EQ(announced.waitFor(0).size(), 1u) << "only the announcer's debug record passes: the others' levels are above debug";
        EXPECT_TRUE(silent.waitFor(0).empty()) << "a node logged past its own level: " << silent.waitFor(0)[0].text;
        pipeline.stop();
    }
}

// Every record at the level the application set before the start reaches its callback by itself:
// none waits on the device or on the link for a record behind it. Three devices at once, each
// record awaited before the next is logged, so one held back until the next came is seen late.
TEST_F(DeviceTest, EachRecordAtTheLevelSetBeforeTheStartArrivesWithoutANextOne) {
    constexpr int Devices = 3;
    constexpr int Records = 60;
    std::vector<std::unique_ptr<zel::test::Emulator>> emulators;
    for(int d = 0; d < Devices; ++d) {
        zel::test::EmulatorOptions options;
        options.address = "127.0.0." + std::to_string(d + 2);
        options.discovery = false;
        emulators.push_back(std::make_unique<zel::test::Emulator>(options));
    }
    // Info is below the device's own level: only the level asked for at the start lets it through.
    zel::DeviceBase::Config config;
    config.logLevel = zel::LogLevel::INFO;
    std::vector<std::unique_ptr<zel::Device>> devices;
    std::vector<std::unique_ptr<Inbox>> inboxes;
    for(auto& emu : emulators) {
        devices.push_back(std::make_unique<zel::Device>(config, emu->deviceInfo()));
        inboxes.push_back(std::make_unique<Inbox>());
        devices.back()->addLogCallback([inbox = inboxes.back().get()](zel::LogMessage m) {
            if(m.source == "sender") inbox->put(m);
        });
    }
    std::vector<std::string> faults(Devices);
    std::vector<std::thread> senders;
    for(int d = 0; d < Devices; ++d) {
        senders.emplace_back([&, d] {
            for(int i = 0; i < Records && faults[d].empty(); ++i) {
                emulators[d]->control().log(static_cast<int>(zel::LogLevel::INFO), "record " + std::to_string(i), "sender");
                const auto got = inboxes[d]->waitFor(static_cast<std::size_t>(i) + 1);
                if(got.size() != static_cast<std::size_t>(i) + 1 || got.back().text != "record " + std::to_string(i)) {
                    faults[d] = "record " + std::to_string(i) + " did not come alone in time; " + std::to_string(got.size()) + " came";
                }
            }
        });
    }
    for(auto& sender : senders) sender.join();
    for(int d = 0; d < Devices; ++d) EXPECT_EQ(faults[d], "") << "device " << d << "\n" << emulators[d]->log();
}

// A callback that keeps the reader waiting (an application writing each record to a slow disk)
// makes the device hold its records, not lose them: all of them come, in the order they were logged.
TEST_F(DeviceTest, ACallbackThatKeepsTheReaderWaitingLosesNoRecord) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    device.setLogOutputLevel(zel::LogLevel::ERR);
    constexpr int Records = 700;
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    Inbox inbox;
    device.addLogCallback([&](zel::LogMessage m) {
        if(m.source != "sender") return;
        std::unique_lock<std::mutex> lock(gateMutex);
        gateChanged.wait(lock, [&] { return open; });
        lock.unlock();
        inbox.put(m);
    });
    for(int i = 0; i < Records; ++i) emu.control().log(static_cast<int>(zel::LogLevel::WARN), "record " + std::to_string(i), "sender");
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
    }
    gateChanged.notify_all();
    const auto got = inbox.waitFor(Records);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(Records));
    for(std::size_t i = 0; i < got.size(); ++i) {
        if(got[i].text != "record " + std::to_string(i)) {
            ADD_FAILURE() << "record " << i << " came as '" << got[i].text << "'";
            break;
        }
    }
}

// A host that takes nothing for long (its callback stuck) cannot have the device hold records for
// ever: past what the device keeps, the oldest go, and the host is told how many went, right where
// they are missing. Every record logged is either received or counted in the note.
TEST_F(DeviceTest, RecordsTheDeviceCannotKeepAreCountedForTheHost) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    device.setLogOutputLevel(zel::LogLevel::ERR);
    // Far more than the device keeps for a host that reads nothing: 16 MiB of texts.
    constexpr int Records = 9000;
    const std::string padding(2000, '.');
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    Inbox inbox;
    device.addLogCallback([&](zel::LogMessage m) {
        if(m.source != "sender" && m.text.find("log records were dropped") == std::string::npos) return;
        std::unique_lock<std::mutex> lock(gateMutex);
        gateChanged.wait(lock, [&] { return open; });
        lock.unlock();
        inbox.put(m);
    });
    for(int i = 0; i < Records; ++i) emu.control().log(static_cast<int>(zel::LogLevel::WARN), std::to_string(i) + " " + padding, "sender");
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
    }
    gateChanged.notify_all();
    // The last record logged comes last.
    const auto last = std::to_string(Records - 1) + " " + padding;
    ASSERT_TRUE(zel::test::waitUntil([&] {
        const auto got = inbox.waitFor(1);
        return !got.empty() && got.back().text == last;
    })) << "the last record did not come";
    const auto got = inbox.waitFor(0);
    std::size_t notes = 0;
    long long dropped = 0;
    long long expectedNext = 0;
    for(const auto& m : got) {
        if(m.source != "sender") {
            ++notes;
            EXPECT_EQ(m.level, zel::LogLevel::WARN);
            dropped += std::stoll(m.text);
            expectedNext += std::stoll(m.text);
            continue;
        }
        // Received records keep their order, and a gap comes only behind a note that counts it.
        EXPECT_EQ(std::stoll(m.text), expectedNext) << "a record went missing uncounted";
        if(std::stoll(m.text) != expectedNext) break;
        ++expectedNext;
    }
    EXPECT_GE(notes, 1u) << "no record was let go, so this case shows nothing";
    EXPECT_EQ(static_cast<long long>(got.size() - notes) + dropped, Records);
}

TEST_F(DeviceTest, OutputLevelOutsideTheKnownLevelsBecomesWarn) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    device.setLogOutputLevel(static_cast<zel::LogLevel>(9));
    EXPECT_EQ(device.getLogOutputLevel(), zel::LogLevel::WARN);
}

// The levels the application set, on the device, for a node and for the output, belong to the
// device object like its callbacks: after a reconnection the device that came back logs at them
// again (the device's own answers are the oracle). Before, the reconnection's start set the boot
// configuration's levels (the library's level here) and left the nodes at the device's default.
TEST_F(DeviceTest, TheLevelsTheApplicationSetHoldAfterAReconnection) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    std::atomic<int> reconnected{0};
    device.setMaxReconnectionAttempts(1, [&](zel::Device::ReconnectionStatus status) {
        if(status == zel::Device::ReconnectionStatus::SUCCESSFUL) ++reconnected;
    });
    device.setLogLevel(zel::LogLevel::DEBUG);
    device.setNodeLogLevel(7, zel::LogLevel::TRACE);
    device.setLogOutputLevel(zel::LogLevel::ERR);
    emu.control().dropLink();
    ASSERT_TRUE(zel::test::waitUntil([&] { return reconnected.load() == 1; })) << "not reconnected";
    EXPECT_EQ(device.getLogLevel(), zel::LogLevel::DEBUG);
    EXPECT_EQ(device.getNodeLogLevel(7), zel::LogLevel::TRACE);
    EXPECT_EQ(device.getNodeLogLevel(8), zel::LogLevel::DEBUG) << "a node without a level of its own follows the device";
    EXPECT_EQ(device.getLogOutputLevel(), zel::LogLevel::ERR);
}

// An application's callback may throw anything, on the device's own threads. A log callback that
// throws is reported, and every record goes on reaching the other callbacks; a reconnection
// callback that throws ends the reconnection, and the device is reported gone. Before, an exception
// that is no std::exception ended the process on either thread, and a callback's std::exception
// kept the record (and the rest of its batch) from the callbacks after it.
TEST_F(DeviceTest, CallbacksThatThrowEndNeitherTheProcessNorTheRecords) {
    auto& emu = emulator();
    zel::Device device(emu.deviceInfo());
    Inbox inbox;
    device.addLogCallback([&](zel::LogMessage m) { inbox.put(m); });
    std::atomic<int> thrown{0};
    device.addLogCallback([&](zel::LogMessage) {
        if(thrown++ % 2 == 0) throw 42;
        throw std::runtime_error("the callback's own error");
    });
    for(int i = 0; i < 3; ++i) {
        emu.control().log(4, "record " + std::to_string(i));
        const auto got = inbox.waitFor(i + 1);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(i + 1)) << "record " << i << " did not arrive after the callback threw";
        EXPECT_EQ(got.back().text, "record " + std::to_string(i));
    }

    device.setMaxReconnectionAttempts(1, [](zel::Device::ReconnectionStatus) { throw 42; });
    emu.control().dropLink();
    EXPECT_TRUE(zel::test::waitUntil([&] { return device.getDeviceState() == zel::DeviceState::GONE; })) << "the device was not reported gone";
    EXPECT_TRUE(device.isClosed());
}

// A record's time comes from the device: one past what the clock holds is printed at the clock's
// bound, never computed with an overflow (the sanitizer build stops at one).
TEST(DeviceLogger, RecordTimesOutsideTheClockAreHeldToItsRange) {
    constexpr auto Max = std::numeric_limits<std::int64_t>::max();
    constexpr auto Min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t sec;
        std::int64_t nsec;
        const char* printed;
        const char* why;
    };
    const std::vector<Case> cases{
        {1700000000, 5, "1700000000 record\n", "an ordinary time"},
        {Max, Max, "9223372035 record\n", "the largest fields"},
        {Min, Min, "-9223372035 record\n", "the smallest fields"},
        {0, Max, "0 record\n", "nanoseconds beyond a second"},
    };
    for(const auto& c : cases) {
        std::ostringstream out;
        zel::DeviceLogger logger("device", std::make_shared<spdlog::sinks::ostream_sink_st>(out));
        logger.set_pattern("%E %v");
        zel::LogMessage message;
        message.level = zel::LogLevel::ERR;
        message.time.sec = c.sec;
        message.time.nsec = c.nsec;
        message.text = "record";
        logger.emitDeviceRecord(message);
        EXPECT_EQ(out.str(), c.printed) << c.why;
    }
}

}  // namespace
