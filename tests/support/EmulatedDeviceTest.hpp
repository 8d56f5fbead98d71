// A test fixture that starts an emulator of its own for each test and opens its device in the quiet
// environment; `Base` is ::testing::Test or a ::testing::TestWithParam<...>.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/Emulator.hpp"
#include "support/QuietDevice.hpp"
#include "zelvio/device/Device.hpp"

namespace zel::test {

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

}  // namespace zel::test
