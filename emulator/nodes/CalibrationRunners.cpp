// DynamicCalibration and AutoCalibration placed on the emulated device: each runner feeds its queues
// to the library's recalibration session or auto-calibration loop, the engines the host nodes run,
// and reaches the device's calibration directly, as the firmware's own nodes do. An AutoCalibration
// whose DynamicCalibration runs here too hears from it as the host node hears from its own.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "device/StereoPairCalculator.hpp"
#include "nodes/Runners.hpp"
#include "pipeline/node/loops/AutoCalibrationCycle.hpp"
#include "pipeline/node/loops/CalibrationChildReport.hpp"
#include "pipeline/node/loops/DynamicCalibrationSession.hpp"
#include "zelvio/properties/AutoCalibrationProperties.hpp"
#include "zelvio/utility/ProductNames.hpp"

namespace zel {
namespace emulator {
namespace {

using utilities::dyncalib::CalibrationDevice;
using utilities::dyncalib::CalibrationPorts;
using utilities::dyncalib::CyclePorts;

// The device's calibration as its own nodes reach it: the areas of the description, no link between.
class EmulatedCalibrationDevice final : public CalibrationDevice {
   public:
    explicit EmulatedCalibrationDevice(const RunnerContext& context) : context_(context) {}

    std::string deviceId() override {
        return context_.deviceId;
    }
    Platform platform() override {
        switch(context_.platform) {
            case X_LINK_QEL3:
                return Platform::QEL3;
            case X_LINK_QEL4:
                return Platform::QEL4;
            default:
                return Platform::QEL2;
        }
    }
    CalibrationHandler calibration() override {
        if(!context_.calibrationAt) return context_.calibration;
        const auto now = context_.calibrationAt(std::chrono::steady_clock::now());
        if(!now.running) throw std::runtime_error("No calibration in use");
        return CalibrationHandler(*now.running);
    }
    CalibrationHandler factoryCalibration() override {
        const auto factory = area(context_.calibrationStore.factoryArea);
        if(!factory) throw std::runtime_error("Factory calibration area is empty");
        return CalibrationHandler(*factory);
    }
    // As the host asks: the calibration in use, else the factory's, against the connected cameras.
    std::vector<StereoPair> stereoPairs() override {
        std::optional<CalibrationHandler> source;
        try {
            source = calibration();
            if(source->getEepromData().cameraData.empty()) source.reset();
        } catch(const std::exception&) {
            source.reset();
        }
        try {
            if(!source) source = factoryCalibration();
            return detail::StereoPairCalculator::find(*source, context_.cameras);
        } catch(const std::exception&) {
            return {};
        }
    }
    std::string productName() override {
        return utility::parseProductName(area(context_.calibrationStore.userArea).value_or(EepromData{}),
                                         area(context_.calibrationStore.factoryArea).value_or(EepromData{}));
    }
    std::string boardName() override {
        return area(context_.calibrationStore.userArea).value_or(EepromData{}).boardName;
    }
    void setCalibration(const CalibrationHandler& calibration) override {
        if(!context_.calibrationStore.setRunning) throw std::runtime_error("This device cannot change its calibration");
        context_.calibrationStore.setRunning(calibration.getEepromData());
    }
    void flashCalibration(const CalibrationHandler& calibration) override {
        if(!context_.calibrationStore.storeUser) throw std::runtime_error("This device has no EEPROM");
        context_.calibrationStore.storeUser(calibration.getEepromData());
    }

   private:
    static std::optional<EepromData> area(const std::function<std::optional<EepromData>()>& read) {
        return read ? read() : std::nullopt;
    }

    const RunnerContext& context_;
};

// What an owned calibration node shares with its owner: made by whichever of the two comes first.
RunnerContext::OwnedCalibration& ownedBy(RunnerContext& context, std::int64_t owner) {
    auto& owned = context.ownedCalibrations[owner];
    if(!owned.report) owned.report = std::make_shared<node::CalibrationChildReport>();
    return owned;
}

class DynamicCalibrationRunner final : public ThreadedRunner, private CalibrationPorts {
   public:
    DynamicCalibrationRunner(const NodeSpec& spec, RunnerContext& context) : ThreadedRunner(spec), device_(context) {
        control_ = declareInput("", "inputControl", false, 5);
        images_ = declareInput("", "inSync", false, 1);
        for(const char* output : {"calibrationOutput", "qualityOutput", "metricsOutput", "coverageResult"}) declareOutput("", output);
        // A subnode works for the node that owns it: an AutoCalibration on this device.
        std::shared_ptr<node::CalibrationChildReport> owner;
        if(spec.parentId >= 0) {
            auto& owned = ownedBy(context, spec.parentId);
            owned.images = images_;
            owner = owned.report;
        }
        session_ = std::make_unique<utilities::dyncalib::DynamicCalibrationSession>(nullptr, std::move(owner));
    }

   private:
    void loop() override {
        session_->run(*this, device_, *spdlog::default_logger_raw());
    }

    std::shared_ptr<MessageGroup> nextGroup(bool wait) override {
        if(wait) return std::dynamic_pointer_cast<MessageGroup>(images_->get<ADatatype>());
        return std::dynamic_pointer_cast<MessageGroup>(images_->tryGet<ADatatype>());
    }
    std::shared_ptr<DynamicCalibrationControl> nextCommand() override {
        return std::dynamic_pointer_cast<DynamicCalibrationControl>(control_->tryGet<ADatatype>());
    }
    void sendCalibration(const std::shared_ptr<DynamicCalibrationResult>& result) override {
        send({"", "calibrationOutput"}, result);
    }
    void sendQuality(const std::shared_ptr<CalibrationQuality>& quality) override {
        send({"", "qualityOutput"}, quality);
    }
    void sendMetrics(const std::shared_ptr<CalibrationMetrics>& metrics) override {
        send({"", "metricsOutput"}, metrics);
    }
    void sendCoverage(const std::shared_ptr<CoverageData>& coverage) override {
        send({"", "coverageResult"}, coverage);
    }
    bool running() override {
        return ThreadedRunner::running();
    }

    EmulatedCalibrationDevice device_;
    std::shared_ptr<MessageQueue> control_;
    std::shared_ptr<MessageQueue> images_;
    std::unique_ptr<utilities::dyncalib::DynamicCalibrationSession> session_;
};

class AutoCalibrationRunner final : public ThreadedRunner, private CyclePorts {
   public:
    AutoCalibrationRunner(const NodeSpec& spec, RunnerContext& context)
        : ThreadedRunner(spec), context_(context), device_(context), config_(decodeProperties<AutoCalibrationProperties>(spec).initialConfig) {
        inputs_[Input::Calibration] = declareInput("", "dynamicCalibrationQueue", false, 1);
        inputs_[Input::Metrics] = declareInput("", "metricsQueue", false, 1);
        inputs_[Input::Coverage] = declareInput("", "coverageQueue", false, 1);
        inputs_[Input::Gate] = declareInput("", "gateOutput", false, 1);
        for(const char* output : {"output", "gateControlQueue", "dynamicCalibrationCommandQueue"}) declareOutput("", output);
    }

    void prepare() override {
        // Its DynamicCalibration runs here too when it made its image input known by now.
        const auto owned = context_.ownedCalibrations.find(spec_.id);
        if(owned != context_.ownedCalibrations.end() && owned->second.images) {
            child_ = owned->second.report;
            childImages_ = owned->second.images;
        }
    }

   private:
    void loop() override {
        // The gate opens at the rate of the setup's default, the one the host node's build gives it:
        // the gate's own settings are not this node's to read.
        utilities::dyncalib::CycleSetup setup;
        setup.config = config_;
        setup.place = "device";
        setup.child = child_;
        utilities::dyncalib::runAutoCalibration(*this, setup, *spdlog::default_logger_raw());
    }

    bool running() override {
        return ThreadedRunner::running();
    }
    void sendGate(const std::shared_ptr<GateControl>& control) override {
        send({"", "gateControlQueue"}, control);
    }
    void sendCommand(const std::shared_ptr<DynamicCalibrationControl>& control) override {
        send({"", "dynamicCalibrationCommandQueue"}, control);
    }
    void sendResult(const std::shared_ptr<AutoCalibrationResult>& result) override {
        send({"", "output"}, result);
    }
    std::shared_ptr<ADatatype> next(Input input, std::chrono::milliseconds timeout, bool& timedOut) override {
        return inputs_.at(input)->get<ADatatype>(timeout, timedOut);
    }
    void drain(Input input) override {
        inputs_.at(input)->tryGetAll<ADatatype>();
    }
    void drainCalibrationImages() override {
        if(childImages_) childImages_->tryGetAll<ADatatype>();
    }
    CalibrationHandler deviceCalibration() override {
        return device_.calibration();
    }
    // A group waiting here would hold a frame of each camera's pool for good: the cameras would run
    // out of frames while the gate is open.
    void validated() override {
        inputs_.at(Input::Gate)->close();
    }

    RunnerContext& context_;
    EmulatedCalibrationDevice device_;
    const AutoCalibrationConfig config_;
    std::map<Input, std::shared_ptr<MessageQueue>> inputs_;
    std::shared_ptr<node::CalibrationChildReport> child_;
    std::shared_ptr<MessageQueue> childImages_;
};

}  // namespace

void addCalibrationRunners(std::map<std::string, RunnerFactory>& factories) {
    factories["DynamicCalibration"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<DynamicCalibrationRunner>(spec, context); };
    factories["AutoCalibration"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<AutoCalibrationRunner>(spec, context); };
}

}  // namespace emulator
}  // namespace zel
