// Test fixtures that open emulated devices in the quiet environment: an emulator of its own for each
// test, or one of several described devices at a time for a table of cases.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/Emulator.hpp"
#include "support/QuietDevice.hpp"
#include "zelvio/device/Device.hpp"

namespace zel::test {

/// An emulator of its own for each test; `Base` is ::testing::Test or a ::testing::TestWithParam<...>.
template <typename Base = ::testing::Test>
class OnEmulatedDevice : public Base {
   protected:
    void SetUp() override {
        quietDevice();
        emulator = std::make_unique<Emulator>();
        device = std::make_shared<Device>(emulator->deviceInfo());
    }
    // The device closes before its emulator ends.
    void TearDown() override {
        device.reset();
        emulator.reset();
    }

    std::unique_ptr<Emulator> emulator;
    std::shared_ptr<Device> device;
};

/// Several emulated devices, one at a time (they share the link port): `use` opens the device a case
/// names, and starts the emulator again only when the case names another device than the last one.
/// A stopped pipeline closes its device, so each case opens it anew.
class OnEmulatedDevices : public ::testing::Test {
   protected:
    void SetUp() override {
        quietDevice();
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }
    /// Opens the device called `name`, described by `description` should its emulator start.
    void use(const std::string& name, const nlohmann::json& description) {
        device.reset();
        if(name != running) {
            emulator.reset();
            EmulatorOptions options;
            options.description = description;
            emulator = std::make_unique<Emulator>(options);
            running = name;
        }
        ASSERT_TRUE(emulator->waitListening()) << emulator->log();
        device = std::make_shared<Device>(emulator->deviceInfo());
    }

    std::string running;
    std::unique_ptr<Emulator> emulator;
    std::shared_ptr<Device> device;
};

}  // namespace zel::test
