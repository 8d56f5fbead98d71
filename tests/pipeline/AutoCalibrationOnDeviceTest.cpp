// The implicit auto-calibration step of the build against the emulated device, with the mode left
// at its default (the variable unset): a device without calibration is passed over after asking it,
// and the pipeline starts and runs without an AutoCalibration node.
#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Gate.hpp"

namespace {

void defaults() {
    setenv("ZELVIO_TELEMETRY", "0", 0);
    setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    setenv("ZELVIO_SEARCH_TIMEOUT", "3000", 0);
    setenv("ZELVIO_RPC_READ_TIMEOUT", "3000", 0);
    unsetenv("ZELVIO_AUTOCALIBRATION");
}

// Calls that ask the device for its calibration.
std::size_t calibrationQueries(const std::vector<std::string>& names) {
    return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [](const std::string& name) {
        return name == "isCalibrationAvailable" || name == "getCalibration";
    }));
}

// Builds and starts a pipeline with one device node; returns the device calls made by build and start.
std::vector<std::string> startOn(zel::test::Emulator& emu, zel::Pipeline& p) {
    emu.control().clearCalls();
    auto gate = p.create<zel::node::Gate>();
    auto output = gate->output.createOutputQueue();
    p.start();
    EXPECT_TRUE(p.isRunning());
    for(const auto& n : p.getAllNodes()) {
        EXPECT_NE(n->getName(), "AutoCalibration");
        EXPECT_NE(n->getName(), "DynamicCalibration");
    }
    const auto names = emu.control().callNames();
    p.stop();
    return names;
}

}  // namespace

TEST(AutoCalibrationOnDevice, UncalibratedDeviceIsPassedOver) {
    defaults();
    zel::test::EmulatorOptions options;
    options.description = {{"calibration", {{"running", nullptr}, {"user", nullptr}, {"factory", nullptr}}}};
    zel::test::Emulator emu(options);
    zel::Pipeline p(std::make_shared<zel::Device>(emu.deviceInfo()));
    ASSERT_EQ(p.getAutoCalibrationMode(), zel::PipelineAutoCalibrationMode::ON_START);
    const auto names = startOn(emu, p);
    EXPECT_GE(calibrationQueries(names), 1U) << "the build did not ask the device for its calibration";
}

TEST(AutoCalibrationOnDevice, SetterOffAsksNothing) {
    defaults();
    zel::test::Emulator emu;
    zel::Pipeline p(std::make_shared<zel::Device>(emu.deviceInfo()));
    p.setAutoCalibrationMode(zel::PipelineAutoCalibrationMode::OFF);
    const auto names = startOn(emu, p);
    EXPECT_EQ(calibrationQueries(names), 0U) << ::testing::PrintToString(names);
}
