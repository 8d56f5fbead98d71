// Fake devices behind the pipeline's device hooks, and small device and host nodes for the tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pipeline/PipelineDevices.hpp"
#include "zelvio/pipeline/DeviceAccess.hpp"
#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/device/DeviceProperties.hpp"
#include "zelvio/device/EepromData.hpp"
#include "zelvio/device/StereoPair.hpp"
#include "zelvio/properties/GateProperties.hpp"

namespace pipetest {

using zel::Device;

/// A device node with one input and two outputs, settings borrowed from the gate.
class DevNode : public zel::DeviceNodeCRTP<zel::DeviceNode, DevNode, zel::GateProperties> {
   public:
    static constexpr const char* NAME = "DevNode";
    using DeviceNodeCRTP::DeviceNodeCRTP;
    Input in{*this, {"in", "", true, 3, {{zel::DatatypeEnum::Buffer, true}}, false}};
    Output out{*this, {"out", "", {{zel::DatatypeEnum::Buffer, true}}}};
    Output other{*this, {"other", "", {{zel::DatatypeEnum::Buffer, true}}}};
};

/// A host node whose loop the test supplies.
class HostLoop : public zel::NodeCRTP<zel::node::ThreadedHostNode, HostLoop> {
   public:
    static constexpr const char* NAME = "HostLoop";
    // The default body reads `in` and drops what it gets until mainLoop() returns false. `in2` and
    // `out` stay untouched, so a test that needs them supplies its own body. run() calls it
    // unchecked, unlike onStartHook: an empty function here would throw std::bad_function_call.
    std::function<void(HostLoop&)> body = [](HostLoop& self) {
        while(self.mainLoop()) self.in.get();
    };
    std::function<void()> onStartHook;
    void onStart() override {
        if(onStartHook) onStartHook();
    }
    void run() override {
        body(*this);
    }
    Input in{*this, {"in", "", false, 8, {{zel::DatatypeEnum::Buffer, true}}, false}};
    Input in2{*this, {"in2", "", false, 8, {{zel::DatatypeEnum::Buffer, true}}, false}};
    Output out{*this, {"out", "", {{zel::DatatypeEnum::Buffer, true}}}};
};

// The record the hooks answer from. A test fills the fields through FakeDevices::get() before the
// pipeline asks for them. The setter hooks log or record their call and leave these settings as
// they were, so a later read still gives the test's values.
struct FakeDevice {
    std::string id;
    zel::Platform platform = zel::Platform::QEL2;
    int role = 0;
    bool refuseStart = false;
    /// What the device runs with; absent: uncalibrated.
    std::optional<zel::EepromData> calibration;
    /// What its EEPROM holds; absent: reading it fails.
    std::optional<zel::EepromData> factory;
    std::vector<zel::StereoPair> stereoPairs;
    zel::DeviceProperties properties;
    /// Refuses a multi-device calibration with a list / the restoring call.
    bool refuseMultiDevice = false;
    bool refuseRestore = false;
    // Arguments of the calls in order, refused ones included; an absent entry is a call made
    // without a list. Whether this is empty also decides which refusal flag applies to the next
    // call.
    std::vector<std::optional<std::vector<zel::MultiDeviceExtrinsics>>> multiDeviceCalls;
    std::atomic<int> starts{0};
    std::atomic<int> closes{0};
};

/// Devices that exist only as records: the pipeline reaches them through its device hooks.
class FakeDevices {
   public:
    // Copies the hook table and the log-level hook before the body overwrites them. Both are
    // shared by the whole process, so two of these objects alive together have to end in reverse
    // order of creation, or the later restore puts back hooks that point at a dead object.
    FakeDevices() : saved_(zel::PipelineDevices::instance()), savedLevel_(zel::DeviceAccess::instance().getNodeLogLevel) {
        auto& hooks = zel::PipelineDevices::instance();
        hooks.deviceId = [this](Device& d) { return get(d).id; };
        hooks.startPipeline = [this](Device& d, const std::shared_ptr<zel::PipelineImpl>&) {
            auto& f = get(d);
            // Logged before the refusal, so the attempt appears in calls() even when it throws;
            // `starts` goes up only for an accepted start.
            log("start " + f.id);
            if(f.refuseStart) throw std::runtime_error("buildPipeline refused by " + f.id);
            ++f.starts;
        };
        hooks.close = [this](Device& d) {
            auto& f = get(d);
            log("close " + f.id);
            ++f.closes;
        };
        hooks.platform = [this](Device& d) { return get(d).platform; };
        hooks.externalFrameSyncRole = [this](Device& d) { return get(d).role; };
        hooks.connection = [](Device&) { return std::shared_ptr<zel::XLinkConnection>(); };
        hooks.attachPipeline = [](Device&, std::weak_ptr<zel::PipelineImpl>) {};
        hooks.setActiveTelemetryPipelineId = [](Device&, std::string) {};
        hooks.temporaryTelemetryDeviceId = [this](Device& d) { return "tmp-" + get(d).id; };
        hooks.hasCalibration = [this](Device& d) { return get(d).calibration.has_value(); };
        hooks.calibrationData = [this](Device& d) {
            log("tryGetCalibration " + get(d).id);
            return get(d).calibration;
        };
        hooks.calibration = [this](Device& d) {
            auto& f = get(d);
            // Unlike calibrationData, which answers an absent value, this hook throws for an
            // uncalibrated device, and it leaves no log entry.
            if(!f.calibration) throw std::runtime_error("no calibration on " + f.id);
            return *f.calibration;
        };
        hooks.factoryCalibration = [this](Device& d) {
            auto& f = get(d);
            // Logged first, so a failed read shows in calls() too.
            log("readFactoryCalibration " + f.id);
            if(!f.factory) throw std::runtime_error("EEPROM unreadable on " + f.id);
            return *f.factory;
        };
        hooks.stereoPairs = [this](Device& d) { return get(d).stereoPairs; };
        hooks.properties = [this](Device& d) { return get(d).properties; };
        hooks.setProperties = [this](Device& d, const zel::DeviceProperties& p) {
            log(fmt::format("setProperties {} chunk {}", get(d).id, p.xlinkChunkSize));
        };
        hooks.setMultiDeviceCalibration = [this](Device& d, const std::optional<std::vector<zel::MultiDeviceExtrinsics>>& list) {
            auto& f = get(d);
            // The first call counts as the setting one and every later call as a restoring one,
            // whatever the argument. The call is recorded before either refusal: with
            // refuseMultiDevice set, call 1 throws but leaves one entry, so call 2 is taken as
            // restoring and passes unless refuseRestore is set.
            const bool restoring = !f.multiDeviceCalls.empty();
            f.multiDeviceCalls.push_back(list);
            if(f.refuseMultiDevice && !restoring) throw std::runtime_error("refused by " + f.id);
            if(f.refuseRestore && restoring) throw std::runtime_error("restore refused by " + f.id);
        };
        hooks.setCalibration = [this](Device& d, const std::optional<zel::EepromData>& data) {
            log(fmt::format("setCalibration {} {}", get(d).id, data ? "data" : "none"));
        };
        hooks.setXLinkChunkSize = [this](Device& d, int v) { log(fmt::format("setXLinkChunkSize {} {}", get(d).id, v)); };
        hooks.setSippBufferSize = [this](Device& d, int v) { log(fmt::format("setSippBufferSize {} {}", get(d).id, v)); };
        hooks.setSippDmaBufferSize = [this](Device& d, int v) { log(fmt::format("setSippDmaBufferSize {} {}", get(d).id, v)); };
        hooks.setCameraTuningBlob = [this](Device& d, const std::string& uri, std::uint32_t size) {
            log(fmt::format("setCameraTuningBlob {} {} {}", get(d).id, uri, size));
        };
        hooks.setCameraSocketTuningBlob = [this](Device& d, zel::CameraBoardSocket socket, const std::string& uri, std::uint32_t size) {
            // The socket is logged as its enum number, so an expected entry has to spell the
            // number, not the name.
            log(fmt::format("setCameraSocketTuningBlob {} {} {} {}", get(d).id, static_cast<int>(socket), uri, size));
        };
        zel::DeviceAccess::instance().getNodeLogLevel = [](Device&, std::int64_t) { return zel::LogLevel::WARN; };
    }
    ~FakeDevices() {
        // The hooks capture `this`, so they have to be replaced before the members go; a
        // destructor's body runs ahead of that.
        zel::PipelineDevices::instance() = saved_;
        zel::DeviceAccess::instance().getNodeLogLevel = savedLevel_;
    }

    std::shared_ptr<Device> make(const std::string& id) {
        // No Device is constructed: the address of a one-byte allocation is the key to the record,
        // and code under test must reach the device through the hooks alone.
        auto* raw = reinterpret_cast<Device*>(new char[1]);
        std::lock_guard<std::mutex> lock(mutex_);
        records_[raw] = std::make_unique<FakeDevice>();
        records_[raw]->id = id;
        // The deleter casts back to char to match the array allocation; the default one would run
        // Device's destructor.
        return std::shared_ptr<Device>(raw, [](Device* p) { delete[] reinterpret_cast<char*>(p); });
    }
    // Throws std::out_of_range for a device that make() did not create. The lock covers the
    // look-up only. The returned reference stays valid when make() adds other devices, because the
    // map holds its records by pointer.
    FakeDevice& get(Device& d) {
        std::lock_guard<std::mutex> lock(mutex_);
        return *records_.at(&d);
    }
    FakeDevice& get(const std::shared_ptr<Device>& d) {
        return get(*d);
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    // Empties the log only: the counters and multiDeviceCalls keep their state, so an earlier
    // multi-device call still makes the next one a restoring one.
    void clearCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

   private:
    // Takes mutex_, which is not recursive, so no caller may hold it. The hooks keep to this
    // because get() has released the lock before it returns, even when it is called inside the
    // argument.
    void log(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    // Guards the map and the log, not the fields of the records.
    std::mutex mutex_;
    std::map<Device*, std::unique_ptr<FakeDevice>> records_;
    std::vector<std::string> calls_;
    zel::PipelineDevices saved_;
    std::function<zel::LogLevel(Device&, std::int64_t)> savedLevel_;
};

}  // namespace pipetest
