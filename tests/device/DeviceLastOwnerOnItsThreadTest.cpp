// A device whose last owner lets go in a callback one of the device's own threads runs (the log
// reader, the monitor reporting a state or a reconnection step) is closed and reclaimed without that
// thread joining itself: the process lives on, and ASan watches the thread finish its loop on the
// device's state after the device object is gone.
#include <memory>
#include <mutex>
#include <ostream>

#include "DeviceTestSupport.hpp"
#include "zelvio/device/Device.hpp"

namespace {

using devtest::DeviceTest;
using Status = zel::DeviceBase::ReconnectionStatus;

/// The application's only share of the device, handed to a callback that lets go of it.
struct Handover {
    std::mutex mutex;
    std::shared_ptr<zel::Device> device;
    void release() {
        std::shared_ptr<zel::Device> last;
        {
            std::lock_guard<std::mutex> lock(mutex);
            last.swap(device);
        }
    }
};

// A pipeline stand-in: lets go of the device when told it is gone for good.
class ReleaseWhenGone : public zel::DevicePipeline {
   public:
    explicit ReleaseWhenGone(std::shared_ptr<Handover> handover) : handover_(std::move(handover)) {}
    void serialize(zel::PipelineSchema&, zel::Assets&, std::vector<std::uint8_t>&, zel::SerializationType, std::optional<std::string>) const override {}
    zel::DeviceBaseConfig getDeviceConfig() const override {
        return {};
    }
    void onDeviceStateChanged(zel::DeviceBase*, zel::DeviceState state) override {
        if(state == zel::DeviceState::GONE) handover_->release();
    }
    void resetConnections(zel::DeviceBase*) override {}

   private:
    std::shared_ptr<Handover> handover_;
};

struct Case {
    const char* name;
    const char* why;
    /// Gives a callback the handover; then makes the device's thread run it.
    void (*arrange)(zel::Device&, const std::shared_ptr<Handover>&);
    void (*trigger)(zel::test::Emulator&);
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const Case kCases[] = {
    {"LogCallback", "the log reader runs the application's log callback, which lets go of the device",
     [](zel::Device& device, const std::shared_ptr<Handover>& handover) {
         device.addLogCallback([handover](zel::LogMessage) { handover->release(); });
     },
     [](zel::test::Emulator& emu) { emu.control().log(4, "the last word before the device goes"); }},
    {"StateReportGone", "the monitor reports the device gone for good to its pipeline, which lets go of it",
     [](zel::Device& device, const std::shared_ptr<Handover>& handover) {
         device.setMaxReconnectionAttempts(0);
         device.setAttachedPipeline(std::make_shared<ReleaseWhenGone>(handover));
     },
     [](zel::test::Emulator& emu) { emu.control().dropLink(); }},
    {"ReconnectionAttempt", "the monitor runs the reconnection callback as it starts an attempt, and the callback lets go of the device",
     [](zel::Device& device, const std::shared_ptr<Handover>& handover) {
         device.setMaxReconnectionAttempts(1, [handover](Status status) {
             if(status == Status::ATTEMPTING) handover->release();
         });
     },
     [](zel::test::Emulator& emu) { emu.control().dropLink(); }},
};

class DeviceLastOwnerOnItsThread : public DeviceTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DeviceLastOwnerOnItsThread, ReclaimsTheDeviceWithoutEndingTheProcess) {
    const Case& c = GetParam();
    SCOPED_TRACE(c.why);
    auto& emu = emulator();
    auto handover = std::make_shared<Handover>();
    handover->device = std::make_shared<zel::Device>(emu.deviceInfo());
    const std::weak_ptr<zel::Device> watched = handover->device;
    c.arrange(*handover->device, handover);
    c.trigger(emu);
    EXPECT_TRUE(zel::test::waitUntil([&] { return watched.expired(); })) << "the callback let go of the device";
    // The host's link is gone with the device: the emulator serves the next host.
    EXPECT_TRUE(emu.waitListening());
    zel::Device next(emu.deviceInfo());
    EXPECT_FALSE(next.isClosed());
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceLastOwnerOnItsThread, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
