// A pipeline whose last handle goes on one of its own threads (a node's loop, a node's callback, an
// output queue's callback, the device-state handler on the device's monitor thread) ends without
// that thread waiting for itself: the process lives on, every node stops and the pipeline with its
// nodes is reclaimed (ASan watches the reclaiming).
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>

#include <gtest/gtest.h>

#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/MessageQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/Gate.hpp"
#include "zelvio/utility/RecordConfig.hpp"

namespace {

/// Raised once, from any thread; waited for with the test's one deadline.
class Flag {
   public:
    void raise() {
        std::call_once(once_, [this] { promise_.set_value(); });
    }
    bool wait() const {
        return future_.wait_for(zel::test::patience()) == std::future_status::ready;
    }

   private:
    std::once_flag once_;
    std::promise<void> promise_;
    std::shared_future<void> future_ = promise_.get_future().share();
};

/// What a case's threads tell the test; outlives the pipeline and its nodes.
struct Signals {
    Flag taken;      // a pipeline thread holds its own copy of the handle
    Flag letGo;      // the application has let go of its handle
    Flag stopped;    // the probe node was stopped
    Flag destroyed;  // the probe node is gone: the pipeline that owned it was reclaimed
};

/// A host node whose loop the case supplies; it reports its stop and its destruction.
class Probe : public zel::NodeCRTP<zel::node::ThreadedHostNode, Probe> {
   public:
    static constexpr const char* NAME = "Probe";
    explicit Probe(std::shared_ptr<Signals> signals) : signals_(std::move(signals)) {}
    ~Probe() override {
        signals_->destroyed.raise();
    }
    void onStop() override {
        signals_->stopped.raise();
    }
    void run() override {
        if(body) body(*this);
        while(mainLoop()) in.tryGet();
    }
    Signals& signals() {
        return *signals_;
    }

    std::function<void(Probe&)> body;
    /// Called once, on the node's thread, for the first message on `in`.
    std::function<void()> onFirstMessage;
    Input in{*this, {"in", "", true, 4, {{zel::DatatypeEnum::Buffer, true}}, false}};
    Output out{*this, {"out", "", {{zel::DatatypeEnum::Buffer, true}}}};

   private:
    std::shared_ptr<Signals> signals_;
};

std::shared_ptr<zel::Buffer> smallBuffer() {
    auto buffer = std::make_shared<zel::Buffer>();
    buffer->setData(std::vector<std::uint8_t>(8, 1));
    return buffer;
}

/// One way of leaving the last handle to a pipeline thread. `arrange` runs before the start and may
/// give a pipeline thread a copy of the handle; `letGo` is what the application does once it has
/// dropped its own handle.
struct Scene {
    std::optional<zel::Pipeline> app;
    std::shared_ptr<Probe> probe;
    std::shared_ptr<Signals> signals = std::make_shared<Signals>();
    std::shared_ptr<zel::InputQueue> toProbe;
    std::shared_ptr<zel::MessageQueue> fromProbe;
    std::shared_ptr<zel::Device> device;
    zel::test::Emulator* emulator = nullptr;
    std::function<void()> letGo = [] {};
};

struct Case {
    const char* name;
    const char* why;
    bool needsDevice;
    void (*arrange)(Scene&);
};

const Case kCases[] = {
    {"LoopHoldsThePipelineOfItsParent", "a node's loop takes a handle from its parent and holds it while the application lets go", false,
     [](Scene& s) {
         s.probe->body = [](Probe& self) {
             const auto pipeline = self.getParentPipeline();
             self.signals().taken.raise();
             self.signals().letGo.wait();
         };
         s.letGo = [&s] {
             ASSERT_TRUE(s.signals->taken.wait());
             s.app.reset();
             s.signals->letGo.raise();
         };
     }},
    {"NodeCallbackHoldsACopy", "a host node's one-shot callback holds a copy of the handle and is dropped after its call", false,
     [](Scene& s) {
         s.toProbe = s.probe->in.createInputQueue(4, false);
         s.probe->onFirstMessage = [keep = *s.app] {};
         s.probe->body = [](Probe& self) {
             if(!self.in.get<zel::Buffer>()) return;
             auto callback = std::move(self.onFirstMessage);
             self.onFirstMessage = nullptr;
             callback();
         };
         s.letGo = [&s] {
             s.app.reset();
             s.toProbe->send(smallBuffer());
         };
     }},
    {"OutputQueueCallbackHoldsTheHandle", "an output queue's callback, run on the sending node's thread, lets go of the handle it was given", false,
     [](Scene& s) {
         s.fromProbe = s.probe->out.createOutputQueue(4, false);
         auto handle = std::make_shared<std::optional<zel::Pipeline>>(*s.app);
         s.fromProbe->addCallback([handle](std::shared_ptr<zel::ADatatype>) { handle->reset(); });
         s.probe->body = [](Probe& self) {
             self.signals().letGo.wait();
             self.out.send(smallBuffer());
         };
         s.letGo = [&s] {
             s.app.reset();
             s.signals->letGo.raise();
         };
     }},
    {"DeviceLossHandlerHoldsTheHandle", "the device-state handler, run on the device's monitor thread, lets go of the handle when the device is lost", true,
     [](Scene& s) {
         s.app->create<zel::node::Gate>();
         auto handle = std::make_shared<std::optional<zel::Pipeline>>(*s.app);
         s.app->setDeviceStateCallback([handle](std::shared_ptr<zel::Device>, zel::DeviceState state) {
             if(state == zel::DeviceState::LOST) handle->reset();
         });
         s.letGo = [&s] {
             s.app.reset();
             s.emulator->control().dropLink();
         };
     }},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class LastHandleOnAPipelineThread : public ::testing::TestWithParam<Case> {
   protected:
    void SetUp() override {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        setenv("ZELVIO_SEARCH_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
        setenv("ZELVIO_RPC_READ_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    }
};

TEST_P(LastHandleOnAPipelineThread, EndsThePipelineWithoutEndingTheProcess) {
    const Case& c = GetParam();
    SCOPED_TRACE(c.why);
    std::optional<zel::test::Emulator> emulator;
    Scene s;
    if(c.needsDevice) {
        emulator.emplace();
        s.emulator = &*emulator;
        s.device = std::make_shared<zel::Device>(emulator->deviceInfo());
        s.device->setMaxReconnectionAttempts(0);
        s.app.emplace(s.device);
    } else {
        s.app.emplace(false);
    }
    s.probe = s.app->create<Probe>(s.signals);
    c.arrange(s);
    s.app->start();
    // The application keeps no share of the node either: the pipeline is its only owner.
    const std::weak_ptr<Probe> probe = s.probe;
    s.probe.reset();

    s.letGo();
    EXPECT_TRUE(s.signals->stopped.wait()) << "the pipeline's end stops its nodes";
    EXPECT_TRUE(s.signals->destroyed.wait()) << "the pipeline and its nodes are reclaimed";
    EXPECT_TRUE(probe.expired());
    if(s.device) {
        EXPECT_TRUE(zel::test::waitUntil([&] { return s.device->isClosed(); })) << "its device is closed";
    }
}

// A recording pipeline is packed by its end: when the last handle goes in a queue callback on a node's
// thread, the end runs on the reclaiming thread and still leaves the archive, which tar reads.
TEST_F(LastHandleOnAPipelineThread, ARecordingEndedFromAQueueCallbackIsStillPacked) {
    namespace fs = std::filesystem;
    const fs::path recordings = fs::temp_directory_path() / ("zel_lifecycle_record_" + std::to_string(::getpid()));
    fs::remove_all(recordings);
    fs::create_directories(recordings);
    zel::test::Emulator emulator;
    auto handle = std::make_shared<std::optional<zel::Pipeline>>(std::in_place, std::make_shared<zel::Device>(emulator.deviceInfo()));
    auto camera = (*handle)->create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
    auto frames = camera->requestOutput({320, 180}, zel::ImgFrame::Type::NV12)->createOutputQueue(4, false);
    zel::RecordConfig config;
    config.outputDir = recordings;
    (*handle)->enableHolisticRecord(config);
    (*handle)->start();
    // The handle goes in the callback once the recorder has a frame in its files: a stream that
    // recorded no frame leaves no file, and the end then refuses to pack.
    auto recording = std::make_shared<std::atomic<bool>>(false);
    auto released = std::make_shared<std::atomic<bool>>(false);
    frames->addCallback([handle, recording, released](std::shared_ptr<zel::ADatatype>) {
        if(*recording && !released->exchange(true)) handle->reset();
    });
    const auto withExtension = [&](const char* extension) -> fs::path {
        std::error_code error;
        for(const auto& entry : fs::directory_iterator(recordings, error)) {
            if(entry.path().extension() == extension) return entry.path();
        }
        return {};
    };
    ASSERT_TRUE(zel::test::waitUntil([&] { return !withExtension(".mcap").empty() && !withExtension(".mp4").empty(); }, 2 * zel::test::patience()))
        << "the recorder writes its files";
    *recording = true;
    const auto archive = [&] { return withExtension(".tar"); };
    ASSERT_TRUE(zel::test::waitUntil([&] { return !archive().empty(); }, 2 * zel::test::patience())) << "the recording is packed";
    // The archive is complete once its listing ends well; tar is the reader.
    std::string listing;
    int status = -1;
    ASSERT_TRUE(zel::test::waitUntil([&] {
        listing.clear();
        FILE* tar = ::popen(("tar -tf '" + archive().string() + "' 2>&1").c_str(), "r");
        if(tar == nullptr) return false;
        std::array<char, 256> chunk{};
        while(std::fgets(chunk.data(), chunk.size(), tar) != nullptr) listing += chunk.data();
        status = ::pclose(tar);
        return status == 0 && listing.find(".mcap") != std::string::npos;
    })) << listing;
    // The end goes on after the archive is whole: it then removes the files it packed, leaving the
    // archive alone in the folder.
    const auto entries = [&] {
        std::error_code error;
        std::size_t count = 0;
        for(auto it = fs::directory_iterator(recordings, error); !error && it != fs::directory_iterator(); it.increment(error)) ++count;
        return count;
    };
    EXPECT_TRUE(zel::test::waitUntil([&] { return entries() == 1; }, 2 * zel::test::patience())) << "the packed files are removed";
    std::error_code ignored;
    fs::remove_all(recordings, ignored);
}

INSTANTIATE_TEST_SUITE_P(Cases, LastHandleOnAPipelineThread, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
